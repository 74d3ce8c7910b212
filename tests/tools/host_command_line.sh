#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The sample hosts' command lines: help on stdout with 0; no arguments, an unknown option
# or command, a missing or bad value refused at once with 2 and one line on stderr that
# points to --help and not to the log; a library that will not load named with the loader's
# reason, and the log named only where it exists; statuses by name; output on a pipe line
# by line.
#   host_command_line.sh HOST-FOLDER EXE-SUFFIX [RUNNER...]
bin=$1 suffix=$2
shift 2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

# expect CODE STREAM TEXT HOST ARGS...: exit code CODE, TEXT on STREAM (out or err), the
# other stream empty; a refusal is one line.
expect() {
  code=$1 stream=$2 text=$3 host=$4
  shift 4
  timeout 20 "$@" >"$work/out.raw" 2>"$work/err.raw"
  actual=$?
  # Windows text mode ends lines with CR LF.
  tr -d '\r' <"$work/out.raw" >"$work/out"
  tr -d '\r' <"$work/err.raw" >"$work/err"
  other=err
  [ "$stream" = err ] && other=out
  problem=
  if [ $actual -ne "$code" ]; then problem="exit $actual, not $code"
  elif ! grep -q -e "$text" "$work/$stream"; then problem="no '$text' on std$stream"
  elif [ -s "$work/$other" ]; then problem="std$other is not empty"
  elif [ "$code" -eq 2 ] && [ "$stream" = err ] && [ "$(wc -l <"$work/err")" -ne 1 ] && ! grep -q usage: "$work/err"; then
    problem="the refusal is not one line"
  elif [ "$code" -eq 2 ] && grep -q "log" "$work/err"; then problem="a refusal mentions the log"
  fi
  if [ -n "$problem" ]; then
    echo "FAILED: $host $*: $problem"
    sed 's/^/  out: /' "$work/out"; sed 's/^/  err: /' "$work/err"
    failures=$((failures + 1))
  fi
}

# The runner goes before the host (Wine for the Windows build).
runner="$*"
run_host() {
  code=$1 stream=$2 text=$3 name=$4
  shift 4
  # shellcheck disable=SC2086
  expect "$code" "$stream" "$text" "$name" $runner "$bin/$name$suffix" "$@"
}

run_host 2 err "^usage: quenlink_host serve" quenlink_host
for name in quenlink_host tivolan_host demo_host; do
  run_host 0 out "^$name [0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*$" $name --version
done
run_host 0 out "^usage: quenlink_host serve" quenlink_host --help
run_host 0 out "^usage: quenlink_host serve" quenlink_host -h
run_host 0 out "^usage: quenlink_host serve" quenlink_host serve --help
run_host 0 out "^usage: quenlink_host serve" quenlink_host send --port 2000 --help
run_host 2 err "^quenlink_host: unknown option '--bogus' (see quenlink_host --help)$" quenlink_host serve --bogus 1
run_host 2 err "option '--port' needs a value" quenlink_host serve --port
run_host 2 err "unknown option '--size'" quenlink_host serve --size 1K
run_host 2 err "option '--invert' takes no value" quenlink_host serve --invert=yes
run_host 2 err "unexpected argument '--port'" quenlink_host serve -- --port 2000
run_host 2 err "unknown command 'frob'" quenlink_host frob
run_host 2 err "unexpected argument 'extra'" quenlink_host send extra
run_host 2 err "\-\-port needs a number 1000..65535" quenlink_host serve --port 80
run_host 2 err "\-\-size needs a byte count up to 2M" quenlink_host send --size 3M
run_host 2 err "\-\-address needs a dotted IPv4 address" quenlink_host send --address 1.2.3
run_host 2 err "^usage: tivolan_host list" tivolan_host
run_host 0 out "^usage: tivolan_host list" tivolan_host --help
run_host 0 out "^usage: tivolan_host list" tivolan_host init --help
run_host 2 err "unknown option '--bogus'" tivolan_host list --bogus
run_host 2 err "init takes DEVICE-OR-IMAGE mbr|gpt" tivolan_host init disk.img
run_host 2 err "the partition style is mbr or gpt, not 'zfs'" tivolan_host init disk.img zfs
run_host 2 err "TYPE and BOOT are numbers 0..255" tivolan_host create-partition disk 1M 1M gpt 300
run_host 2 err "TYPE and BOOT are numbers 0..255" tivolan_host create-partition disk 1M 1M mbr 0x1g
run_host 2 err "TYPE and BOOT are numbers 0..255" tivolan_host create-partition disk 1M 1M mbr 0x100
run_host 2 err "a GPT TYPE is 2 (Microsoft Reserved) or 3 (basic data), not 0x83" tivolan_host create-partition \
  disk 1M 1M gpt 0x83
run_host 2 err "a GPT TYPE is 2 (Microsoft Reserved) or 3 (basic data), not 4" tivolan_host create-partition \
  disk 1M 1M gpt 4
run_host 2 err "an MBR TYPE is a type byte 1..255" tivolan_host create-partition disk 1M 1M mbr 0
run_host 2 err "unknown option '--all'" tivolan_host init --all disk.img gpt
# A hex TYPE is taken: the call reaches the library, which knows no such disk.
run_host 1 err "VDSCreatePartition returned E_UNEXPECTED 0x8000FFFF (-2147418113): no such disk" tivolan_host \
  create-partition '\\?\PhysicalDrive4294967295' 1M 1M mbr 0x0C
run_host 1 err "cannot open $work/missing.img for reading and writing: .*(errno 2)\|(error [23])" tivolan_host \
  init "$work/missing.img" gpt
run_host 0 out "disk(s); the name is what create-partition takes" tivolan_host list --all
if [ -z "$suffix" ]; then
  # Linux refuses drive letters: the usage offers mount folders only.
  run_host 0 out "an empty mount folder (an absolute path; Linux has no drive letters)" tivolan_host --help
  grep -q '"[A-Z]:' "$work/out" && { echo "FAILED: the Linux usage offers a drive letter"; failures=$((failures + 1)); }
  # Every disk the system lists, by the name the disk-number rule gives it: those listed
  # before and after the host's listing (other programs attach and detach loop devices).
  listed_before=
  for dev in /sys/block/*; do
    [ "$(cat "$dev/size")" != 0 ] && listed_before="$listed_before $dev"
  done
  run_host 0 out "disk(s)" tivolan_host list --all
  for dev in $listed_before; do
    [ "$(cat "$dev/size" 2>/dev/null)" ] && [ "$(cat "$dev/size")" != 0 ] || continue
    IFS=: read -r major minor <"$dev/dev"
    grep -q "PhysicalDrive$((major * 1048576 + minor)) *\/dev\/${dev##*/} " "$work/out" ||
      { echo "FAILED: list --all lacks ${dev##*/}"; cat "$work/out"; failures=$((failures + 1)); }
  done
fi
run_host 2 err "unknown command 'frob'" tivolan_host frob
run_host 0 out "^usage: demo_host" demo_host --help
run_host 2 err "\-\-port needs a number 1000..65515" demo_host --port 5
run_host 2 err "option '--port' needs a value" demo_host --port
run_host 2 err "unexpected argument 'extra'" demo_host extra

# A status by name (the volume does not exist).
run_host 1 err "VDSGetVolumeUniqueIdByVolumePathName returned [A-Z_]* 0x8004" tivolan_host unique-id \
  '\\?\Volume{00000000-0000-0000-0000-000000000001}\'
# The call was logged: the refusal names the log, which exists.
log=$(sed -n 's/^  the log may say more: //p' "$work/err")
if [ -z "$log" ] || { [ -z "$suffix" ] && [ ! -f "$log" ]; }; then
  echo "FAILED: a failed call does not name its log ('$log')"
  failures=$((failures + 1))
fi

# Alone in a folder the host cannot load its library: the loader's reason, and no log
# named, as none was written.
mkdir "$work/alone" && cp "$bin/quenlink_host$suffix" "$work/alone/" || exit 1
# shellcheck disable=SC2086
expect 1 err "cannot load .*[Qq]uenlink.*: .*\(cannot open shared object file\|error 126\)" quenlink_host \
  $runner "$work/alone/quenlink_host$suffix" send
grep -q "log" "$work/err" && { echo "FAILED: a log that does not exist is named"; failures=$((failures + 1)); }

# wait_bounded PID SECONDS: the process's exit code once it has ended; 124 (and killed)
# when it still runs after SECONDS.
wait_bounded() {
  tenths=0
  while kill -0 "$1" 2>/dev/null; do
    if [ $tenths -ge $(($2 * 10)) ]; then
      kill -KILL "$1" 2>/dev/null
      wait "$1"
      return 124
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  wait "$1"
}

if [ -z "$runner" ]; then
  # Output reaches a pipe line by line: "serving on port" is there while the server runs,
  # and only once it listens. Each attempt has files of its own.
  mkfifo "$work/pipe" || exit 1
  seen=
  for port in $((30000 + $$ % 20000)) $((30001 + $$ % 20000)) $((30002 + $$ % 20000)); do
    out="$work/serve.$port.out"
    cat "$work/pipe" >"$out" &
    reader=$!
    "$bin/quenlink_host" serve --port $port >"$work/pipe" 2>"$work/serve.err" &
    server=$!
    waited=0
    while [ $waited -lt 100 ] && ! grep -q "^serving on port" "$out" 2>/dev/null; do
      kill -0 "$server" 2>/dev/null || break
      sleep 0.1
      waited=$((waited + 1))
    done
    if grep -q "^serving on port" "$out" 2>/dev/null && kill -0 "$server" 2>/dev/null; then
      seen=1
      # Listening when it says so: a connection is taken at once.
      "$bin/quenlink_host" send --port $port --count 1 >"$work/send.out" 2>&1 ||
        { echo "FAILED: 'serving on port' before the server listened"; cat "$work/send.out"; failures=$((failures + 1)); }
    fi
    kill -INT "$server" 2>/dev/null
    wait_bounded "$server" 10
    code=$?
    if [ -n "$seen" ] && [ $code -ne 0 ]; then
      echo "FAILED: serve ended with $code after SIGINT (124: still running after 10 s)"
      cat "$work/serve.err"
      failures=$((failures + 1))
    fi
    wait_bounded "$reader" 5
    [ -n "$seen" ] && break
  done
  [ -n "$seen" ] || { echo "FAILED: no 'serving on port' on a pipe while the server ran"; failures=$((failures + 1)); }

  # A stop signal soon after the start, before the server listens, still ends the server: 0
  # once stopped, 1 when it could not listen, 143 when the signal came before main. SIGTERM,
  # which the host takes as it takes Ctrl-C: a shell without job control starts background
  # jobs with SIGINT ignored, so a SIGINT that comes before the program has started (or
  # while env resets it) is lost before any program could see it.
  round=0
  for delay in 0 0.001 0.002 0.005 0.01 0.02 0.05; do
    round=$((round + 1))
    port=$((30003 + ($$ + round) % 20000))
    "$bin/quenlink_host" serve --port $port >"$work/early.out" 2>&1 &
    server=$!
    sleep $delay
    kill -TERM "$server"
    wait_bounded "$server" 10
    code=$?
    if [ $code -ne 0 ] && [ $code -ne 1 ] && [ $code -ne 143 ]; then
      echo "FAILED: serve given SIGTERM $delay s after its start ended with $code (124: it still ran after 10 s)"
      cat "$work/early.out"
      failures=$((failures + 1))
      break
    fi
  done
fi

[ $failures -eq 0 ] && echo "passed" && exit 0
echo "$failures case(s) failed"
exit 1
