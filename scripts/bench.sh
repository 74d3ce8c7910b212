#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the benchmarks (Linux): network.md, network.csv, network.png,
# network-findings.md, network-findings.csv and disk.md, into build/linux/bench-results, or
# with --results into bench/results (the committed reports). Other arguments go to the
# network benchmark (--quick: 9 rounds, no verdicts; --rounds N).
#   bench.sh [--results] [--quick] [--rounds N]
cd "$(dirname "$0")/.." || exit 1
out=build/linux/bench-results
for argument in "$@"; do
  [ "$argument" = --results ] && out=bench/results
done
sh scripts/setup.sh bench || exit 1
mkdir -p build
if ! { cmake --preset linux && cmake --build --preset linux --target quenlink_bench tivolan_bench; } \
     >build/bench-build.log 2>&1; then
  tail -n 40 build/bench-build.log
  echo "bench: the build failed (the whole output: build/bench-build.log)"
  exit 1
fi
mkdir -p "$out"
# The system call counts need the tracepoint ids that tracefs lists; mount it where it belongs.
if [ "$(id -u)" -eq 0 ] && ! grep -q " tracefs " /proc/mounts; then
  mount -t tracefs nodev /sys/kernel/tracing || echo "tracefs not mounted: system calls will not be counted"
fi
status=0
# The network benchmark's own arguments, without --results.
for argument in "$@"; do
  shift
  [ "$argument" = --results ] || set -- "$@" "$argument"
done
echo "== network: the library, the floor, ZeroMQ and nng (progress and time left on the way)"
build/linux/bin/quenlink_bench --out "$out" "$@" || status=1
echo "== network findings: buffer offsets and socket buffers"
build/linux/bin/quenlink_bench --suite findings --out "$out" "$@" || status=1
# Debian's python3-matplotlib belongs to the system's interpreter, whatever else is on PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" bench/plot.py "$out/network.csv" "$out/network.png" || status=1
# Sparse images in a fresh temporary folder, and as root loop devices on such images,
# detached and removed afterwards.
echo "== disk: the library beside sgdisk and sfdisk"
build/linux/bin/tivolan_bench --out "$out" || status=1
echo "results: $out/network.md, network-findings.md, network.png, disk.md"
exit $status
