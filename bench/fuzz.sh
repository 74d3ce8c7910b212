#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Timed libFuzzer run on the server's connection loop (tests/fuzz/): builds the target with
# clang, libFuzzer, ASan and UBSan, runs it for SECONDS (default 300) from the seed corpus in
# a scratch folder (its log and new inputs stay there), and writes executions, crashes and
# coverage to bench/results/fuzz.md; an input that crashed is kept in bench/results/fuzz-crashes/.
#   sh bench/fuzz.sh [SECONDS]
cd "$(dirname "$0")/.." || exit 1
sh scripts/setup.sh || exit 1
seconds=${1:-300}
build=build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DQUENLINK_LIBFUZZER=ON >/dev/null || exit 1
cmake --build "$build" --target server_connection_fuzzer >"$build-build.log" 2>&1 || {
  tail -20 "$build-build.log"
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/crashes"
cp tests/fuzz/corpus/* "$work/corpus/"
cp "$build/bin/server_connection_fuzzer" "$work/"
seeds=$(ls "$work/corpus" | wc -l)
echo "=== fuzzing for $seconds s"
"$work/server_connection_fuzzer" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$work/crashes/" "$work/corpus" >"$work/fuzz.log" 2>&1
rc=$?
tail -15 "$work/fuzz.log"
final_stat() { grep "^stat::$1:" "$work/fuzz.log" | awk '{print $2}'; }
crashes=$(ls "$work/crashes" | wc -l)
done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/fuzz.log" | tail -1 | tr -s '[:space:]' ' ')
run_seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/fuzz.log")
out=bench/results/fuzz.md
{
  echo "# Fuzzing the server's connection loop"
  echo
  echo "Produced by \`sh bench/fuzz.sh $seconds\` on $(date -u '+%Y-%m-%d %H:%M UTC'), one fuzzing process on"
  echo "$(nproc) shared cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'));"
  echo "$(clang --version | head -1), libFuzzer with ASan and UBSan, inputs up to 64 KiB, starting from the"
  echo "$seeds seed inputs of \`tests/fuzz/corpus/\`."
  echo
  echo "| seconds | executions | executions/s | crashes | inputs added | corpus at the end | peak memory (MB) | exit code |"
  echo "|---|---|---|---|---|---|---|---|"
  echo "| $run_seconds | $(final_stat number_of_executed_units) | $(final_stat average_exec_per_sec) | $crashes |" \
       "$(final_stat new_units_added) | $(ls "$work/corpus" | wc -l) | $(final_stat peak_rss_mb) | $rc |"
  echo
  echo "Each execution is one connection: it allocates and frees the connection's 2 MiB buffer under"
  echo "ASan, which is where most of the time goes (mapping and poisoning that memory)."
  echo
  echo "libFuzzer's last status line: \`$done_line\`"
} >"$out"
if [ "$crashes" -gt 0 ]; then
  mkdir -p bench/results/fuzz-crashes
  cp "$work/crashes/"* bench/results/fuzz-crashes/
fi
echo "written: $out"
[ $rc -eq 0 ] && [ "$crashes" -eq 0 ]
