#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds and runs every test on every preset: Linux, Linux with ASan+UBSan, Linux with
# TSan, the Windows build under Wine, and the Microsoft-ABI Windows build under Wine when
# MSVC_STL_DIR names the Microsoft C++ library headers. Fails if any preset fails.
#   test.sh [CTEST-ARGUMENTS...]      e.g. sh scripts/test.sh -R Unload
cd "$(dirname "$0")/.." || exit 1
sh scripts/setup.sh test || exit 1
presets=${PRESETS:-"linux linux-asan linux-tsan windows windows-msvc"}
failed=""
skipped=""
ran=""
for preset in $presets; do
  if [ -z "$PRESETS" ] && [ "$preset" = windows-msvc ] && [ ! -f "$MSVC_STL_DIR/stl/inc/yvals_core.h" ]; then
    echo "=== windows-msvc: skipped, no Microsoft C++ library headers (MSVC_STL_DIR, see README)"
    skipped="; skipped: windows-msvc"
    continue
  fi
  echo "=== $preset"
  ran="$ran $preset"
  mkdir -p build
  if { cmake --preset "$preset" >"build/$preset-configure.log" 2>&1 ||
       { tail -40 "build/$preset-configure.log"; false; }; } &&
     { cmake --build --preset "$preset" >"build/$preset-build.log" 2>&1 ||
       { tail -40 "build/$preset-build.log"; false; }; } &&
     ctest --preset "$preset" "$@"; then
    echo "=== $preset: passed"
  else
    echo "=== $preset: FAILED"
    failed="$failed $preset"
  fi
done
if [ -n "$failed" ]; then
  echo "failed presets:$failed"
  exit 1
fi
echo "all presets passed:$ran$skipped"
