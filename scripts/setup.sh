#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that a job needs, when any is missing. Safe to run again.
#   setup.sh [demo] [test] [bench]     (no argument: all three)
# demo: the Linux build and its disk demo; test: every preset (MinGW, Wine, clang, lintian,
# the disk checkers); bench: the benchmarks and their peers (libzmq, nng), the plot, strace.
set -e
build="cmake ninja-build g++ make pkg-config libfdisk-dev libblkid-dev"
disk_tools="util-linux mount fdisk"
packages=""
for job in ${*:-demo test bench}; do
  case $job in
    demo) packages="$packages $build $disk_tools" ;;
    test) packages="$packages $build $disk_tools googletest gdisk e2fsprogs dpkg-dev lintian
            g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
            clang-14 lld-14 llvm-14 libwine-dev clang libclang-rt-dev
            libzmq3-dev libnng-dev" ;;
    bench) packages="$packages $build $disk_tools gdisk libzmq3-dev libnng-dev python3-matplotlib strace" ;;
    *) echo "setup.sh: unknown job '$job' (demo, test, bench)" >&2; exit 2 ;;
  esac
done
missing=""
for p in $(printf '%s\n' $packages | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
fi
