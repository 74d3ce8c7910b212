#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Creates the private Wine prefix once, before tests start in parallel:
# several executables racing to create it make some of them die.
export WINEPREFIX="$1" WINEDEBUG=-all
wineboot --init >/dev/null 2>&1
wineserver --wait
test -f "$WINEPREFIX/system.reg"
