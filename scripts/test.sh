#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds and runs every test on every preset: Linux, Linux with ASan+UBSan, Linux with
# TSan, Linux on 64-bit Arm under qemu-user, the Windows build under Wine, and the
# Microsoft-ABI Windows build under Wine when MSVC_STL_DIR names the Microsoft C++ library
# headers. Fails if any preset fails.
#   test.sh [CTEST-ARGUMENTS...]      e.g. sh scripts/test.sh -R Unload
cd "$(dirname "$0")/.." || exit 1
presets=${PRESETS:-"linux linux-asan linux-tsan linux-arm64 windows windows-msvc"}
jobs=test
case " $presets " in *" linux-arm64 "*) jobs="test arm64" ;; esac
# shellcheck disable=SC2086
sh scripts/setup.sh $jobs || exit 1
failed=""
skipped=""
ran=""
# The arm64 loader run directly: only qemu-user's binfmt handler makes this machine run it.
arm64_runs() { /lib/aarch64-linux-gnu/ld-linux-aarch64.so.1 --version >/dev/null 2>&1; }
for preset in $presets; do
  if [ -z "$PRESETS" ] && [ "$preset" = windows-msvc ] && [ ! -f "$MSVC_STL_DIR/stl/inc/yvals_core.h" ]; then
    echo "=== windows-msvc: skipped, no Microsoft C++ library headers (MSVC_STL_DIR, see README)"
    skipped="$skipped windows-msvc"
    continue
  fi
  if [ "$preset" = linux-arm64 ] && ! arm64_runs; then
    reason="this machine cannot run arm64 programs (no qemu-user binfmt handler for aarch64, see README)"
    if [ -n "$PRESETS" ]; then
      echo "=== linux-arm64: FAILED, $reason"
      failed="$failed linux-arm64"
    else
      echo "=== linux-arm64: skipped, $reason"
      skipped="$skipped linux-arm64"
    fi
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
[ -n "$skipped" ] && skipped="; skipped:$skipped"
if [ -n "$failed" ]; then
  echo "failed presets:$failed"
  exit 1
fi
echo "all presets passed:$ran$skipped"
