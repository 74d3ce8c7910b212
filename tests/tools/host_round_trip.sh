#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The network host end to end through the real library on loopback: `serve --invert` in
# the background, `send` of empty, small and 2 MiB frames (each reply checked by send),
# then Ctrl-C (SIGINT) must stop the server through ServerBasicNetExit and end it cleanly.
host=$1
work=$(mktemp -d) || exit 1
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  echo "-- server output:"; cat "$work/serve.out"
  exit 1
}

# Waits, at most 10 s, for the server's "serving on port" (printed once it listens): 0 when
# it serves, 2 when it has ended (it could not listen on the port) or never said so.
wait_serving() {
  for tenth in $(seq 1 100); do
    grep -q "^serving on port $port" "$work/serve.out" && return 0
    kill -0 "$server" 2>/dev/null || return 2
    sleep 0.1
  done
  return 2
}

send_frames() {
  "$host" send --port $port --size $1 --count 5 >"$work/send.out" 2>&1
}

check_replies() {
  grep -q "(0 echoed, 5 inverted)" "$work/send.out" || { cat "$work/send.out"; fail "replies of size $1"; }
}

# A port from the process id, and the next ones while the server cannot start there.
port=$((20000 + $$ % 20000))
for attempt in 1 2 3 4 5; do
  "$host" serve --port $port --invert >"$work/serve.out" 2>&1 &
  server=$!
  wait_serving && break
  kill -KILL "$server" 2>/dev/null
  wait "$server"
  server=
  port=$((port + 1))
done
[ -n "$server" ] || fail "the server did not start"
send_frames 0 || { cat "$work/send.out"; fail "send --size 0"; }
check_replies 0

for size in 1K 2M; do
  send_frames $size || { cat "$work/send.out"; fail "send --size $size"; }
  check_replies $size
done

kill -INT "$server"
for wait in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.25
done
kill -0 "$server" 2>/dev/null && fail "the server still runs 5 s after Ctrl-C"
wait "$server"
code=$?
server=
[ $code -eq 0 ] || fail "the server ended with $code after Ctrl-C"
grep -q "stopped after answering 15 frames" "$work/serve.out" || fail "the server's count of frames"
echo "passed"
