#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes the private Wine prefix once, before anything else runs in it: several executables
# racing to create it make some of them die. Safe to call again.
export WINEPREFIX="$1" WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init </dev/null >/dev/null 2>&1
  wineserver --wait
  test -f "$WINEPREFIX/system.reg" || exit 1
fi
# Debian's wineserver wrapper passes -p0: the server ends the moment its last program does,
# and a program that starts while it ends hangs or quits without output. One server that
# outlives the gaps between test programs; it answers 0 once it has started, anything else
# when one runs already or is still ending (then the program's own start connects or makes
# one). The first program of a new server starts the prefix's services, which keep that
# program's standard streams as long as the server lives: a program of our own whose
# streams go nowhere, so that no caller waits on them.
# The server also crashed now and then (SIGSEGV) when many programs started in the seconds
# while those services were still coming up, so nothing else starts (the caller holds the
# prefix's lock) until they have had that time.
if wineserver -p60 </dev/null >/dev/null 2>&1; then
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1
  sleep 10
fi
exit 0
