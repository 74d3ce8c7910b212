#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails when a file of the core (log/, net/, disk/) includes anything but the core's own
# headers, the shared helpers (common/), the host headers, the platform contract (the
# headers at the root of platform/) and the C++ standard library. A port header
# (platform/linux/, platform/posix/, platform/win32/) or a system or third-party header
# (<libfdisk.h>, <sys/socket.h>, <windows.h>, ...) belongs behind the contract. A port header
# stops the core's build itself (platform/port_only.h); this check also sees system headers
# and the contract headers only implementers may use.
cd "${1:-$(dirname "$0")/..}" || exit 1
allowed='^("((log|net|disk|common|platform)/[A-Za-z0-9_]+\.h|tivolan\.h|quenlink\.h)"|<[a-z_]+>)$'
port_only='^"platform/(port_only|socket_port|vds_unused|com_object)\.h"$'
violations=$(find log net disk -name '*.cpp' -o -name '*.h' | sort | while read -r file; do
  grep -n '^[[:space:]]*#[[:space:]]*include' "$file" | while IFS= read -r line; do
    name=$(printf '%s\n' "$line" |
      sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*//; s/[[:space:]]*(\/\/.*)?$//')
    if ! printf '%s\n' "$name" | grep -Eq "$allowed" || printf '%s\n' "$name" | grep -Eq "$port_only"; then
      echo "$file:${line%%:*}: includes $name"
    fi
  done
done)
if [ -n "$violations" ]; then
  echo "core files that include what only the platform layer may:"
  echo "$violations"
  exit 1
fi
echo "core includes: only the contract, the core's own headers and the standard library"
