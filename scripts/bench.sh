#!/bin/sh
# Builds and runs the benchmarks (Linux), writing bench/results/network.md, network.csv,
# network.png and disk.md. Extra arguments go to the network benchmark (--quick).
cd "$(dirname "$0")/.." || exit 1
sh scripts/setup.sh || exit 1
cmake --preset linux >/dev/null &&
  cmake --build --preset linux --target quenlink_bench tivolan_bench >/dev/null || exit 1
mkdir -p bench/results
status=0
build/linux/bin/quenlink_bench --out bench/results "$@" || status=1
# Debian's python3-matplotlib belongs to the system's interpreter, whatever else is on PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" bench/plot.py bench/results/network.csv bench/results/network.png || status=1
# The disk images are sparse files in a fresh temporary folder, removed afterwards.
build/linux/bin/tivolan_bench --out bench/results || status=1
echo "results: bench/results/network.md, bench/results/network.png, bench/results/disk.md"
exit $status
