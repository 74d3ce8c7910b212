#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the benchmarks (Linux), writing bench/results/network.md, network.csv,
# network.png, network-findings.md, network-findings.csv and disk.md. Extra arguments go
# to the network benchmark (--quick, --rounds N).
cd "$(dirname "$0")/.." || exit 1
sh scripts/setup.sh || exit 1
cmake --preset linux >/dev/null &&
  cmake --build --preset linux --target quenlink_bench tivolan_bench >/dev/null || exit 1
mkdir -p bench/results
# The system call counts need the tracepoint ids that tracefs lists; mount it where it belongs.
if [ "$(id -u)" -eq 0 ] && ! grep -q " tracefs " /proc/mounts; then
  mount -t tracefs nodev /sys/kernel/tracing || echo "tracefs not mounted: system calls will not be counted"
fi
status=0
build/linux/bin/quenlink_bench --out bench/results "$@" || status=1
build/linux/bin/quenlink_bench --suite findings --out bench/results "$@" || status=1
# Debian's python3-matplotlib belongs to the system's interpreter, whatever else is on PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" bench/plot.py bench/results/network.csv bench/results/network.png || status=1
# Sparse images in a fresh temporary folder, and as root loop devices on such images,
# detached and removed afterwards.
build/linux/bin/tivolan_bench --out bench/results || status=1
echo "results: bench/results/network.md, network-findings.md, network.png, disk.md"
exit $status
