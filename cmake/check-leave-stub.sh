#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails unless the leaving stub SYMBOL of LIBRARY ends as the unload needs it to: its last
# instruction is a branch into TARGET of the C library (through the PLT), after its one call
# of the body, so that no instruction of the library runs once the thread is counted out; a
# return there would run the library's code after the count. Also: the stub has call frame
# information of its own, and is a landing pad where the library is marked for BTI.
#   check-leave-stub.sh OBJDUMP READELF LIBRARY SYMBOL TARGET
objdump=$1 readelf=$2 library=$3 symbol=$4 target=$5
listing=
fail() {
  echo "FAILED: $symbol in $library: $*"
  [ -n "$listing" ] && echo "$listing"
  exit 1
}
tab=$(printf '\t')

# address, mnemonic and operands, one instruction a line
listing=$("$objdump" -d --no-show-raw-insn --disassemble="$symbol" "$library" | grep "^ *[0-9a-f]*:$tab") ||
  fail "no instructions (is it defined here?)"
last=$(echo "$listing" | tail -n 1)
mnemonic=$(echo "$last" | cut -f 2)
operands=$(echo "$last" | cut -f 3)
case "$mnemonic" in
  b | jmp) ;;
  *) fail "the last act is '$mnemonic${operands:+ $operands}', not a branch into $target" ;;
esac
case "$operands" in
  *"<$target@plt>"*) ;;
  *) fail "the last branch goes to '$operands', not to $target" ;;
esac
calls=$(echo "$listing" | cut -f 2 | grep -c -x -e bl -e call)
[ "$calls" -eq 1 ] || fail "$calls calls, not the one call of the body"

# An FDE covering exactly the stub: unwinders and debuggers see its frame.
entry=$("$objdump" -t "$library" | awk -v name="$symbol" '$NF == name && $3 == "F" {print $1, $(NF-1); exit}')
[ -n "$entry" ] || fail "not in the symbol table as a function"
start=$(printf '%016x' "0x${entry% *}")
end=$(printf '%016x' $((0x${entry% *} + 0x${entry#* })))
"$objdump" --dwarf=frames "$library" | grep -q "FDE .*pc=$start\.\.$end" ||
  fail "no call frame information for $start..$end"

# With branch protection the host's indirect call must land on a BTI landing pad.
if "$readelf" -n "$library" | grep -q "AArch64 feature:.*BTI"; then
  first=$(echo "$listing" | head -n 1 | cut -f 2-3 | tr '\t' ' ')
  case "$first" in
    "bti c" | "bti jc" | paciasp | pacibsp) ;;
    *) fail "marked for BTI, but the first instruction is '$first', no landing pad" ;;
  esac
fi
echo "$symbol in $library: leaves by '$mnemonic $operands' after its one call, with call frame information"
