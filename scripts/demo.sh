#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The main job: builds the libraries and the sample hosts, runs the network demo (a
# server and a client on loopback), the disk demo on a loop device where run as root,
# and shows the tail of the log. Needs nothing from the user.
cd "$(dirname "$0")/.." || exit 1
sh scripts/setup.sh || exit 1
cmake --preset linux >/dev/null &&
  cmake --build --preset linux --target demo_host quenlink_host tivolan_host >/dev/null || exit 1
bin=build/linux/bin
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
trap 'rm -f "$shown"' EXIT
for log in "$bin/log/demo_host.log" "$bin/log/tivolan_host.log"; do
  [ -f "$log" ] || continue
  echo "-- $log"
  tail -n 16 "$log" | tr -d '\r' | tee -a "$shown"
done

# What in those lines is the libraries' normal behaviour, said once for each kind shown.
legend() {
  LC_ALL=C grep -q -e "$1" "$shown" || return 0
  if [ -z "$legend_said" ]; then
    printf '\n== reading the log\n'
    legend_said=1
  fi
  shift
  printf '%s\n' "$@"
}
legend_said=
legend "recv failed with error:0" \
  '- "recv failed with error:0": a peer closed its connection (recv returned 0, no error code);' \
  '  the server ends that connection there. One such line follows every client that leaves.'
legend " error:10093" \
  '- "closesocket error:10093", "WSACleanup error:10093" (WSANOTINITIALISED): the library unloading.' \
  '  The host has already stopped the server and closed the client; the unload runs both teardowns' \
  '  once more and finds Windows Sockets no longer started. Nothing was left open.'
legend "Unable to QueryVolumes" \
  '- "Unable to QueryVolumes:-2147024891" (0x80070005, access denied as an HRESULT): a disk this' \
  '  process may not open read-write, such as the machine'"'"'s own disk in a sandbox or one in use.' \
  '  The volume service leaves it out and goes on with the others.'
legend "$(printf '\243\254')" \
  '- The two bytes A3 AC in "Get vds volume: {...}?? name :": the full-width comma (U+FF0C) of that' \
  '  fixed message text, stored in code page 936 as on the Windows original and written as it stands;' \
  '  a UTF-8 terminal shows them as one or two unknown characters.'
[ -n "$disk_demo_ran" ] && legend "" \
  '- "0 disk(s) with a serial number" above: GetDiskList lists only disks that report a serial' \
  '  number. A loop device reports none (the kernel keeps no serial number for it), so the demo names' \
  '  it by its disk number; disks of a virtual machine often report none either.'
[ $status -eq 0 ] && echo "demo finished" || echo "demo finished with failures (see above)"
exit $status
