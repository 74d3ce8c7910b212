#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The main job: builds the libraries and the sample hosts, runs the network demo (a
# server and a client on loopback), the disk demo on a loop device where run as root,
# and shows the tail of the log. Needs nothing from the user.
cd "$(dirname "$0")/.." || exit 1
sh scripts/setup.sh demo || exit 1
# A build tree of its own, with the libraries and hosts only: no test or benchmark packages needed.
build=build/demo
mkdir -p build
if ! { cmake --preset linux -B "$build" -DTIVOLAN_QUENLINK_BUILD_TESTS=OFF -DTIVOLAN_QUENLINK_BUILD_BENCHMARKS=OFF &&
       cmake --build "$build" --target demo_host quenlink_host tivolan_host; } >build/demo-build.log 2>&1; then
  tail -n 40 build/demo-build.log
  echo "demo: the build failed (the whole output: build/demo-build.log)"
  exit 1
fi
bin=$build/bin
status=0
disk_demo_ran=

echo "== network demo: frames of 0 bytes to 2 MiB over loopback"
"$bin/demo_host" "$@" 2>&1 || status=1

echo
echo "== disk demo: a sparse image on a loop device"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: attaching a loop device and writing its partition table needs root"
  echo "         (run: sudo sh scripts/demo.sh)"
else
  sh scripts/disk_demo.sh "$bin" 2>&1 || status=1
  disk_demo_ran=1
fi

echo
echo "== the log: last lines"
shown=$(mktemp) || exit 1
for log in "$bin/log/demo_host.log" "$bin/log/tivolan_host.log"; do
  [ -f "$log" ] || continue
  echo "-- $log"
  tail -n 16 "$log" | tr -d '\r' | tee -a "$shown"
done

# Every line shown, by what it means: a legend entry for each kind shown, and a word for any
# line none of them covers.
legend_said=
explained=$(mktemp) || exit 1
trap 'rm -f "$shown" "$explained"' EXIT
legend() {
  LC_ALL=C grep -e "$1" "$shown" >>"$explained" || return 0
  if [ -z "$legend_said" ]; then
    printf '\n== reading the log (README, "Log": [time]  [thread] LEVEL scope:message)\n'
    legend_said=1
  fi
  shift
  printf '%s\n' "$@"
}
legend "listen_port:\|connect_port:" \
  '- "listen_port:N", "connect_port:N": the host set the server'"'"'s and the client'"'"'s port.'
legend "InitServerSocket successful\|InitClientSocket successful\|ClientConnect successful" \
  '- "InitServerSocket successful": the server listens; "InitClientSocket successful",' \
  '  "ClientConnect successful": the client made its socket and connected.'
legend "accept successful" \
  '- "accept successful,accept_count:N": the server took a connection and gave it a thread of its own;' \
  '  N counts the rounds of its accept loop.'
legend "recv failed with error:0" \
  '- "recv failed with error:0": a peer closed its connection (recv returned 0, no error code);' \
  '  the server ends that connection there. One such line follows every client that leaves.'
legend "recv failed with error:995" \
  '- "recv failed with error:995" (WSA_OPERATION_ABORTED): the host stopped the server' \
  '  (ServerBasicNetExit) while a connection was still open; the stop ends its read. Whether it shows' \
  '  depends on whether the client'"'"'s close reached the server first (then it is error:0).'
legend " error:10093" \
  '- "closesocket error:10093", "WSACleanup error:10093" (WSANOTINITIALISED): the library unloading.' \
  '  The host has already stopped the server and closed the client; the unload runs both teardowns' \
  '  once more and finds Windows Sockets no longer started. Nothing was left open.'
legend "ServerBasicNetExit\|BasicNetServerExit\|BasicNetClientExit\|ClientBasicNetExit" \
  '- lines of ServerBasicNetExit / ClientBasicNetExit: the host stopping the server and the client.'
legend "InitializeDisk" \
  '- "InitializeDisk" lines: the empty partition table written to the loop device.'
legend "Unable to QueryVolumes" \
  '- "Unable to QueryVolumes:-2147024891" (0x80070005, access denied as an HRESULT): a disk this' \
  '  process may not open read-write, such as the machine'"'"'s own disk in a sandbox or one in use.' \
  '  The volume service leaves it out and goes on with the others.'
legend "$(printf '\243\254')" \
  '- The two bytes A3 AC in "Get vds volume: {...}?? name :": the full-width comma (U+FF0C) of that' \
  '  fixed message text, stored in code page 936 as on the Windows original and written as it stands;' \
  '  a UTF-8 terminal shows them as one or two unknown characters.'
legend "Tivolan::\|CVdsService" \
  '- the other Tivolan:: lines: the steps of each disk call (the volume service loaded, the disk found,' \
  '  the partition created, the volume'"'"'s path and unique id looked up).'
unexplained=$(LC_ALL=C grep -v -x -F -f "$explained" "$shown")
if [ -n "$unexplained" ]; then
  printf '%s\n' '- lines not covered above (README, "Log" and the libraries'"'"' sections say what each message means):'
  printf '%s\n' "$unexplained" | sed 's/^/    /'
fi
[ -n "$disk_demo_ran" ] && printf '%s\n' \
  '- "0 disk(s) with a serial number" above: GetDiskList lists only disks that report a serial' \
  '  number. A loop device reports none (the kernel keeps no serial number for it), so the demo names' \
  '  it by its disk number; disks of a virtual machine often report none either. "tivolan_host list' \
  '  --all" shows every disk with the name it has.'

echo
echo "== next"
echo "- examples/network.c and examples/disk.cpp: the smallest hosts of each library (README, \"Examples\")"
echo "- README, \"Installing and using the libraries\": packages, headers, pkg-config and CMake"
echo "- README, \"Sample hosts and demo\": quenlink_host serve/send between two machines, tivolan_host"
echo "- the hosts: $bin/quenlink_host --help, $bin/tivolan_host --help"
[ $status -eq 0 ] && echo "demo finished" || echo "demo finished with failures (see above)"
exit $status
