#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The tests' catalogue of log texts (tests/common/log_texts.h) against the libraries' own
# source: each scope and message there is a string literal of the library, byte for byte,
# and no library file includes the catalogue.
#   check_log_texts.sh SOURCE-ROOT
root=$1
catalogue=$root/tests/common/log_texts.h
libraries="$root/log $root/net $root/disk $root/platform"
failures=0
texts=$(sed -n 's/^\(inline const std::string\|constexpr char\) k[A-Za-z0-9]*\(\[\]\)\? = "\(.*\)";$/\3/p' "$catalogue")
[ -n "$texts" ] || { echo "FAILED: no texts read from $catalogue"; exit 1; }
while IFS= read -r text; do
  grep -rqF -e "\"$text\"" $libraries || { echo "FAILED: \"$text\" is no literal of the libraries"; failures=$((failures + 1)); }
done <<EOT
$texts
EOT
grep -rl "log_texts.h" $libraries && { echo "FAILED: library code includes the tests' catalogue"; failures=$((failures + 1)); }
[ $failures -eq 0 ]
