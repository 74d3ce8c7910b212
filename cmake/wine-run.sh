#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows executable under Wine with the build tree's private prefix.
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}"
exec wine "$@"
