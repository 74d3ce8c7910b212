#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails unless the library's exported symbols are exactly the names in the list file.
lib=$1
list=$2
expected=$(grep -E '^[A-Za-z_]' "$list" | sort)
case "$lib" in
  *.dll)
    actual=$(x86_64-w64-mingw32-objdump -p "$lib" |
      sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort) ;;
  *)
    actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort) ;;
esac
if [ "$expected" != "$actual" ]; then
  echo "exports of $lib differ from $list"
  echo "expected:"; echo "$expected"
  echo "actual:"; echo "$actual"
  exit 1
fi
echo "exports of $lib: $(echo $actual | wc -w) names, as listed"
