#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Timed run of the export-sequence fuzzer (tests/fuzz/export_sequence_fuzzer.cpp) on each
# preset of PRESETS (default: linux linux-asan linux-tsan): SECONDS (default 300) of
# sequences from seed FIRST (default 1) on, each in a child process. Writes runs, steps and
# every distinct failure (the first seed that showed it, when, how often) to
# bench/results/export-fuzz.md, the first report of each failure with its steps to
# bench/results/export-fuzz-<preset>.txt; fails if any sequence failed.
#   [PRESETS="linux"] [FIRST=1] sh bench/fuzz_exports.sh [SECONDS]
cd "$(dirname "$0")/.." || exit 1
sh scripts/setup.sh || exit 1
seconds=${1:-300}
presets=${PRESETS:-"linux linux-asan linux-tsan"}
first=${FIRST:-1}
out=bench/results/export-fuzz.md
{
  echo "# Fuzzing the network library's exports in sequences"
  echo
  echo "Produced by \`PRESETS=\"$presets\" FIRST=$first sh bench/fuzz_exports.sh $seconds\` on"
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) shared cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'))."
  echo "Each run is one sequence of 40 steps made from its seed, in a child process; a run ends at its"
  echo "first failure. Seconds to find are counted from the start of the preset's run."
  echo
} >"$out"
failed=0
for preset in $presets; do
  sh bench/build_targets.sh "$preset" export-fuzz quenlink_export_fuzz quenlink || exit 1
  echo "=== $preset: $seconds s"
  report=bench/results/export-fuzz-$preset.txt
  "build/$preset/bin/quenlink_export_fuzz" --seconds "$seconds" --first "$first" >"$report.tmp"
  rc=$?
  # The reports quote sanitizer stacks and descriptor targets: no path of this machine in them.
  sed -e "s|$(pwd)/||g" -e 's|/[^ ]*/quenlink-export-fuzz-[A-Za-z0-9]*|SCRATCH|g' "$report.tmp" >"$report"
  rm -f "$report.tmp"
  grep -v '^|' "$report" | grep -v '^    ' | tail -40
  {
    echo "## $preset"
    echo
    echo "$(grep '^runs ' "$report")"
    echo
    if grep -q '^|' "$report"; then
      echo "| failure | first seed | seconds to find | runs that showed it |"
      echo "|---|---|---|---|"
      grep '^|' "$report"
    else
      echo "No failures."
    fi
    echo
  } >>"$out"
  [ $rc -eq 0 ] || failed=1
done
echo "written: $out"
exit $failed
