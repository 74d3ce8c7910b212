#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# check-imports.sh MODULE DLL...: fails unless the module imports each named DLL (the
# Microsoft runtime a host built with Visual Studio, /MD, has loaded as well).
module=$1
shift
imports=$(llvm-objdump-14 -p "$module" | sed -n 's/^ *DLL Name: *//p' | tr 'A-Z' 'a-z')
for dll in "$@"; do
  if ! echo "$imports" | grep -qx "$(echo "$dll" | tr 'A-Z' 'a-z')"; then
    echo "$module does not import $dll; it imports:"; echo "$imports"
    exit 1
  fi
done
echo "$module imports" $imports
