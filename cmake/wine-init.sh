#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes the private Wine prefix once, before anything else runs in it: several executables
# racing to create it make some of them die. Safe to call again.
export WINEPREFIX="$1" WINEDEBUG=-all
test -f "$WINEPREFIX/system.reg" && exit 0
wineboot --init </dev/null >/dev/null 2>&1
wineserver --wait
test -f "$WINEPREFIX/system.reg"
