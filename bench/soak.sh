#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The long soak of the network library: 16 peers for SECONDS (default 180) against its
# server, frames of 0 B to 2 MiB, every reply checked byte for byte and every request by
# its CRC-32, on each preset of PRESETS (default: linux linux-asan linux-tsan). Writes the
# figures to bench/results/soak.md; fails if any run found a fault.
#   [PRESETS="linux"] sh bench/soak.sh [SECONDS]
cd "$(dirname "$0")/.." || exit 1
sh scripts/setup.sh || exit 1
seconds=${1:-180}
presets=${PRESETS:-"linux linux-asan linux-tsan"}
out=bench/results/soak.md
{
  echo "# Soak: 16 peers, frames of 0 B to 2 MiB, every reply checked"
  echo
  echo "Produced by \`PRESETS=\"$presets\" sh bench/soak.sh $seconds\` on $(date -u '+%Y-%m-%d %H:%M UTC'),"
  echo "$(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'))," \
       "shared with whatever else ran on the machine."
  echo "Each peer sends a frame, waits for its reply and compares it byte for byte with the request"
  echo "inverted; the server's callback checks each request's CRC-32 before inverting it. Payload sizes"
  echo "are spread evenly over the powers of two up to 2 MiB, 0 B and 2 MiB first. GiB moved counts"
  echo "requests and replies."
  echo
  echo "| preset | peers | seconds | frames | GiB moved | frames/s | wrong replies | bad requests | failed peers | server errors before the stop | ServerStartUp |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
} > "$out"
failed=0
for preset in $presets; do
  sh bench/build_targets.sh "$preset" soak quenlink_soak quenlink || exit 1
  echo "=== $preset: $seconds s"
  "build/$preset/bin/quenlink_soak" --seconds "$seconds" >"build/$preset-soak.txt"
  rc=$?
  cat "build/$preset-soak.txt"
  echo "| $preset $(tail -1 "build/$preset-soak.txt")" >>"$out"
  [ $rc -eq 0 ] || failed=1
done
echo "written: $out"
exit $failed
