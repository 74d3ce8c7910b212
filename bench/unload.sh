#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The long form of the unload while serving: ROUNDS rounds (default 1000), each a fresh
# copy of the network library unloaded while it serves a live connection, run in test
# processes of PER-PROCESS rounds (default 100) so that a crash ends one process and is
# counted, on each preset of PRESETS (default: linux-arm64, whose tests run under
# qemu-user), through the preset's own test runner. Writes the figures to
# bench/results/unload.md; fails if any process crashed or failed.
#   [PRESETS="linux-arm64"] sh bench/unload.sh [ROUNDS] [PER-PROCESS]
cd "$(dirname "$0")/.." || exit 1
presets=${PRESETS:-linux-arm64}
jobs=test
case " $presets " in *" linux-arm64 "*) jobs="test arm64" ;; esac
# shellcheck disable=SC2086
sh scripts/setup.sh $jobs || exit 1
rounds=${1:-1000}
per_process=${2:-100}
out=bench/results/unload.md
{
  echo "# Unload while serving: rounds without a crash"
  echo
  echo "Produced by \`PRESETS=\"$presets\" sh bench/unload.sh $rounds $per_process\` on" \
       "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, shared with whatever else ran on the machine."
  echo "Each round loads a fresh copy of the library, serves one connection on a host thread inside"
  echo "\`ServerStartUp\` and unloads the library under it; the test fails if \`ServerStartUp\` does"
  echo "not return or the peer is not ended. A crash ends its process of $per_process rounds."
  echo
  echo "| preset | rounds | processes | crashed | failed | seconds |"
  echo "|---|---|---|---|---|---|"
} >"$out"
status=0
for preset in $presets; do
  mkdir -p build
  if ! { cmake --preset "$preset" >/dev/null &&
         cmake --build --preset "$preset" --target net_server_tests quenlink quenlink_held \
           >"build/$preset-unload-build.log" 2>&1; }; then
    echo "$preset: build failed, see build/$preset-unload-build.log"
    status=1
    continue
  fi
  done_rounds=0 processes=0 crashed=0 failed=0 started=$(date +%s)
  log=build/$preset-unload.log
  : >"$log"
  while [ "$done_rounds" -lt "$rounds" ]; do
    count=$per_process
    [ $((rounds - done_rounds)) -lt "$count" ] && count=$((rounds - done_rounds))
    QUENLINK_UNLOAD_ROUNDS=$count \
      ctest --preset "$preset" -R '^Unload\.WhileServingAConnectionEndsServerStartUpEveryRound$' >"$log.one" 2>&1
    result=$?
    cat "$log.one" >>"$log"
    processes=$((processes + 1))
    if [ "$result" -ne 0 ]; then
      if grep -q -e "SEGFAULT" -e "ILLEGAL" -e "BUS_ERROR" -e "Exception:" -e "Child aborted" "$log.one"; then
        crashed=$((crashed + 1))
      else
        failed=$((failed + 1))
      fi
    elif ! grep -q "100% tests passed" "$log.one"; then
      failed=$((failed + 1))
    fi
    done_rounds=$((done_rounds + count))
    echo "$preset: $done_rounds of $rounds rounds, $crashed crashed, $failed failed"
  done
  rm -f "$log.one"
  seconds=$(($(date +%s) - started))
  echo "| $preset | $rounds | $processes | $crashed | $failed | $seconds |" >>"$out"
  [ $((crashed + failed)) -eq 0 ] || status=1
done
cat "$out"
exit $status
