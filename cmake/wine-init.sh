#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes the private Wine prefix once, before anything else runs in it (several executables
# racing to create it make some of them die), and starts its server to stay between
# executables: a server that quits as the next executable starts takes that start down
# with it ("wine client error"). The server and the prefix's own processes are started
# with no terminal or pipe of the caller's, which they would otherwise hold open. Safe to
# call again; the tests' last fixture ends the server.
export WINEPREFIX="$1" WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init </dev/null >/dev/null 2>&1
  wineserver --wait
  test -f "$WINEPREFIX/system.reg" || exit 1
fi
if wineserver -p </dev/null >/dev/null 2>&1; then
  # The 64-bit loader by name: Debian's "wine" asks for the 32-bit one for a built-in program.
  wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
  "$wine64" cmd /c exit </dev/null >/dev/null 2>&1
fi
exit 0
