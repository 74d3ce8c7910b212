#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows executable under Wine with the build tree's private prefix, made and
# served first if need be (CTest asks the test executables for their cases before any
# test runs).
prefix=$1
shift
mkdir -p "$(dirname "$prefix")"
flock -o "$prefix.lock" "$(dirname "$0")/wine-init.sh" "$prefix" || exit 1
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}"
exec wine "$@"
