#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The README's examples as a user builds them: against the libraries installed into a
# scratch prefix, with pkg-config's flags only; the network one run on loopback, the disk
# one (root only) on a loop device over a sparse image this script makes, attaches,
# checks with sfdisk, detaches and deletes.
#   examples.sh BUILD-DIR SOURCE-DIR C-COMPILER CXX-COMPILER "C-FLAGS" "CXX-FLAGS"
build=$1 source=$2 cc=$3 cxx=$4 cflags=$5 cxxflags=$6
work=$(mktemp -d) || exit 1
loop=
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.out" || { cat "$work/install.out"; fail "install"; }
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig" LD_LIBRARY_PATH="$prefix/lib"

# shellcheck disable=SC2086
"$cc" $cflags -std=c99 -Wall -Wextra -Werror "$source/examples/network.c" $(pkg-config --cflags --libs quenlink) \
  -lpthread -o "$work/network" || fail "building examples/network.c"
# shellcheck disable=SC2086
"$cxx" $cxxflags -std=c++17 -Wall -Wextra -Werror "$source/examples/disk.cpp" $(pkg-config --cflags --libs tivolan) \
  -o "$work/disk" || fail "building examples/disk.cpp"

ran=
for port in $((20000 + $$ % 20000)) $((20001 + $$ % 20000)) $((20002 + $$ % 20000)); do
  timeout 30 "$work/network" $port >"$work/network.out" 2>&1 && { ran=1; break; }
done
[ -n "$ran" ] || { cat "$work/network.out"; fail "examples/network"; }
grep -q '^sent "hello, quenlink", got back "HELLO, QUENLINK"$' "$work/network.out" ||
  { cat "$work/network.out"; fail "the network example's reply"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "examples: the disk example skipped (it needs root for a loop device)"
  echo "passed"
  exit 0
fi
truncate -s 64M "$work/disk.img" || fail "making the image"
loop=$(losetup --find --show "$work/disk.img") || fail "attaching the image"
timeout 60 "$work/disk" "$loop" >"$work/disk.out" 2>&1 || { cat "$work/disk.out"; fail "examples/disk on $loop"; }
grep -q "^8 MiB basic data partition at 1 MiB on .*: \\\\\\\\?\\\\Volume{" "$work/disk.out" ||
  { cat "$work/disk.out"; fail "the disk example's volume path"; }
sfdisk --dump "$loop" >"$work/dump" 2>&1 || { cat "$work/dump"; fail "sfdisk --dump"; }
grep -q "start= *2048, size= *16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" "$work/dump" ||
  { cat "$work/dump"; fail "the partition sfdisk sees"; }
echo "passed"
