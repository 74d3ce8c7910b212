#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Configures PRESET and builds TARGETS, the output in build/PRESET-NAME-build.log; on failure
# shows its end and exits 1. Used by the long-form scripts of bench/.
#   sh bench/build_targets.sh PRESET NAME TARGET...
preset=$1
log=build/$1-$2-build.log
shift 2
mkdir -p build
cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" --target "$@" >"$log" 2>&1 || {
  tail -20 "$log"
  exit 1
}
