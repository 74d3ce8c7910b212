#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The long form of the disk model test (root): runs of STEPS random steps (default 80), one
# seed after another from SEED (default: the time), for SECONDS (default 600) on the linux
# preset. Each run stops at its first failure. KNOWN=tolerate notes the faults listed in
# bench/disk_model_known.txt and lets the run go on, to hunt for others. Writes the figures
# (runs, steps, failures by kind, where each was first seen) to bench/results/disk-model.md
# (or OUT) and every failed run's seed and steps to build/linux-disk-model.txt (or OUT's name
# with .txt under build/); fails if a run failed.
#   [STEPS=80] [SEED=N] [KNOWN=tolerate] [FIND=KIND] [OUT=bench/results/NAME.md] sh bench/disk_model.sh [SECONDS]
cd "$(dirname "$0")/.." || exit 1
[ "$(id -u)" -eq 0 ] || { echo "disk_model.sh: needs root (attaches loop devices)"; exit 1; }
seconds=${1:-600}
steps=${STEPS:-80}
seed=${SEED:-$(date +%s)}
out=${OUT:-bench/results/disk-model.md}
log=build/linux-$(basename "$out" .md).txt
sh bench/build_targets.sh linux disk-model disk_model tivolan || exit 1
set -- --seconds "$seconds" --steps "$steps" --seed "$seed" --report "$out"
if [ "$KNOWN" = tolerate ]; then
  set -- "$@" --tolerate "$(grep -v '^#' bench/disk_model_known.txt | paste -sd, -)"
fi
[ -n "$FIND" ] && set -- "$@" --find "$FIND"
build/linux/bin/disk_model "$@" >"$log"
rc=$?
grep -E '^(FAILED|  [a-z]|[0-9]+ runs)' "$log" | grep -v 'steps (replay' | cut -c1-300 | tail -40
{
  echo
  echo "Produced by \`$(echo "${KNOWN:+KNOWN=$KNOWN }${FIND:+FIND='$FIND' }STEPS=$steps SEED=$seed") sh bench/disk_model.sh $seconds\`" \
       "on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, shared with whatever else ran on the machine."
} >>"$out"
exit $rc
