#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build, the tests, the demo and the benchmarks need,
# when any is missing. Safe to run again.
set -e
packages="cmake ninja-build g++ make pkg-config googletest
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  clang-14 lld-14 llvm-14 libwine-dev
  libfdisk-dev libblkid-dev util-linux mount fdisk gdisk e2fsprogs
  libzmq3-dev libnng-dev python3-matplotlib dpkg-dev clang libclang-rt-dev strace lintian"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
fi
