#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# make-import-lib.sh DLL OUT.lib: an import library for a PE DLL, made from its export table.
# Exports by ordinal only cannot be linked by name and are left out.
set -e
dll=$1
out=$2
name=$(basename "$dll")
def="${out%.lib}.def"
{
  echo "LIBRARY $name"
  echo "EXPORTS"
  llvm-readobj-14 --coff-exports "$dll" | sed -n 's/^ *Name: \(..*\)$/  \1/p'
} >"$def"
llvm-dlltool-14 -m i386:x86-64 -d "$def" -l "$out"
