#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails unless each named function of the library leaves it by a jump into the system
# (platform/leave.h): disassembled from its start, no instruction returns, and the first
# jump is unconditional and lands in the C library's strtol or in ReleaseSemaphore
# (ELF: their PLT entries; PE: their slots of the import address table).
# usage: [OBJDUMP=<the target's objdump>] check-leaving.sh <library> <function>...
lib=$1
shift
status=0
fail() {
  echo "$lib: $1"
  status=1
}

# The instructions of one function, one per line, up to the first return or jump.
elf_instructions() {
  "${OBJDUMP:-objdump}" -d --no-show-raw-insn --disassemble="$1" "$lib" |
    awk -F'\t' '/^ *[0-9a-f]+:\t/ {print $2 ($3 != "" ? " " $3 : "")}'
}

pe_objdump() { x86_64-w64-mingw32-objdump "$@"; }

pe_image_base=""
pe_address() {  # the function's address: an export, else a symbol of the DLL or of its debug file
  rva=$(pe_objdump -p "$lib" | awk -v name="$1" '
    /^Export Address Table -- Ordinal Base/ {table = 1; next}
    table && /Export RVA/ {gsub(/[][]/, " "); rva[$1] = $(NF-2); next}
    /^\[Ordinal\/Name Pointer\] Table/ {names = 1; table = 0; next}
    names && /^\t\[/ {gsub(/[][]/, " "); if ($2 == name) {print rva[$1]; exit}}')
  if [ -n "$rva" ]; then
    printf '%x\n' $((0x$pe_image_base + 0x$rva))
    return
  fi
  for symbols in "$lib" "$lib.debug"; do
    [ -f "$symbols" ] || continue
    address=$(x86_64-w64-mingw32-nm "$symbols" 2>/dev/null | awk -v name="$1" '$3 == name {print $1; exit}')
    if [ -n "$address" ]; then
      echo "$address"
      return
    fi
  done
}

pe_instructions() {
  start=$(pe_address "$1")
  [ -n "$start" ] || return
  pe_objdump -d --no-show-raw-insn --start-address=0x$start --stop-address=$(printf '0x%x' $((0x$start + 256))) "$lib" |
    awk -F'\t' '/^ *[0-9a-f]+:\t/ {print $2; if ($2 ~ /^(rex\.W )?(jmp|ret)/) exit}'
}

# "address dll!name" for every slot of the import address table, the address in decimal:
# each DLL's directory line gives its first slot, its members follow in slot order.
pe_import_slots() {
  pe_objdump -p "$lib" | awk -v base="$pe_image_base" '
    function hex(s,  i, n) {n = 0; s = tolower(s); for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return n}
    /^ [0-9a-f]+\t[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+$/ {first[dlls++] = $6; next}
    /DLL Name:/ {dll = $3; slot = hex(base) + hex(first[current++]); next}
    dll != "" && /^\t[0-9a-f]+\t/ {printf "%.0f %s!%s\n", slot, dll, $3; slot += 8}'
}

case "$lib" in
  *.dll)
    pe_image_base=$(pe_objdump -p "$lib" | awk '/^ImageBase/ {print $2}')
    slots=$(pe_import_slots) ;;
esac

for name in "$@"; do
  case "$lib" in
    *.dll) code=$(pe_instructions "$name") ;;
    *) code=$(elf_instructions "$name") ;;
  esac
  if [ -z "$code" ]; then
    fail "$name not found"
    continue
  fi
  if echo "$code" | grep -Eq '^(rep[a-z]* )?ret'; then
    fail "$name returns through the library's own code"
    continue
  fi
  last=$(echo "$code" | grep -E '^(rex\.W )?(jmp|b) ' | head -n 1)
  case "$lib" in
    *.dll)
      slot=$(echo "$last" | sed -n 's/^\(rex\.W \)\{0,1\}jmp \*0x[0-9a-f]*(%rip) *# *0x\([0-9a-f]*\).*/\2/p')
      target=$(echo "$slots" | awk -v slot="$((0x${slot:-0}))" '$1 == slot {print $2}')
      case "$target" in
        *[Kk][Ee][Rr][Nn][Ee][Ll]32.dll!ReleaseSemaphore | *!strtol) ;;
        *) fail "$name: its last act is not a jump into the system (${last:-no jump}${target:+ -> $target})"; continue ;;
      esac ;;
    *)
      case "$last" in
        *'<strtol@plt>' | *'<__strtol_internal@plt>') ;;
        *) fail "$name: its last act is not a jump into the C library (${last:-no jump})"; continue ;;
      esac ;;
  esac
  echo "$name leaves by: $last${target:+ -> $target}"
done
exit $status
