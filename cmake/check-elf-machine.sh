#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails unless `file` describes every file given as 64-bit ELF for the machine named, in
# the words `file` uses ("ARM aarch64", "x86-64").
#   check-elf-machine.sh MACHINE FILE...
machine=$1
shift
[ $# -gt 0 ] || { echo "no files given"; exit 1; }
status=0
for path in "$@"; do
  description=$(file -bL "$path") || { echo "file could not read $path"; status=1; continue; }
  case "$description" in
    "ELF 64-bit LSB "*", $machine, "*) echo "$path: $machine" ;;
    *) echo "$path is not 64-bit ELF for $machine: $description"; status=1 ;;
  esac
done
exit $status
