#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails when the MinGW-w64 library (its debug file, which keeps the symbol table) holds a
# guarded static, std::condition_variable or std::call_once: each gives every thread that
# passes it a record of the POSIX thread layer (a duplicate of its handle and an event),
# which a freed library leaves behind for every host thread that outlives it.
debug=$1
symbols=$(x86_64-w64-mingw32-nm "$debug") || { echo "cannot read the symbols of $debug"; exit 1; }
found=$(echo "$symbols" | awk '{print $NF}' |
  grep -E '^(__cxa_guard_acquire|_ZNSt18condition_variable.*|_ZSt15__once_proxyv|__once_proxy)$' | sort -u)
if [ -n "$found" ]; then
  echo "$debug holds what makes per-thread records:"
  echo "$found"
  exit 1
fi
echo "$debug: no guarded static, condition variable or call_once"
