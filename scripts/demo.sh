#!/bin/sh
# The main job: builds the libraries and the sample hosts, runs the network demo (a
# server and a client on loopback), the disk demo on a loop device where run as root,
# and shows the tail of the log. Needs nothing from the user.
cd "$(dirname "$0")/.." || exit 1
sh scripts/setup.sh || exit 1
cmake --preset linux >/dev/null &&
  cmake --build --preset linux --target demo_host quenlink_host tivolan_host >/dev/null || exit 1
bin=build/linux/bin
status=0

echo "== network demo: frames of 0 bytes to 2 MiB over loopback"
"$bin/demo_host" "$@" 2>&1 || status=1

echo
echo "== disk demo: a sparse image on a loop device"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: attaching a loop device and writing its partition table needs root"
  echo "         (run: sudo sh scripts/demo.sh)"
else
  sh scripts/disk_demo.sh "$bin" 2>&1 || status=1
fi

echo
echo "== the log: last lines"
for log in "$bin/log/demo_host.log" "$bin/log/tivolan_host.log"; do
  [ -f "$log" ] || continue
  echo "-- $log"
  tail -n 12 "$log" | tr -d '\r'
done
[ $status -eq 0 ] && echo "demo finished" || echo "demo finished with failures (see above)"
exit $status
