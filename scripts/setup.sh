#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that a job needs, when any is missing. Safe to run again.
#   setup.sh [demo] [test] [bench] [arm64]     (no argument: demo, test and bench)
# demo: the Linux build and its disk demo; test: every preset (MinGW, Wine, clang, lintian,
# the disk checkers); bench: the benchmarks and their peers (libzmq, nng), the plot, strace;
# arm64: what the linux-arm64 preset adds, the arm64 cross toolchain, Debian's arm64 libfdisk
# and libblkid (multiarch) and qemu-user, whose binfmt handler lets the tests' arm64
# programs start arm64 programs of their own.
set -e
build="cmake ninja-build g++ make pkg-config libfdisk-dev libblkid-dev"
disk_tools="util-linux mount fdisk"
packages=""
arm64=
for job in ${*:-demo test bench}; do
  case $job in
    demo) packages="$packages $build $disk_tools" ;;
    test) packages="$packages $build $disk_tools googletest gdisk e2fsprogs dpkg-dev lintian file
            g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
            clang-14 lld-14 llvm-14 libwine-dev clang libclang-rt-dev
            libzmq3-dev libnng-dev" ;;
    bench) packages="$packages $build $disk_tools gdisk libzmq3-dev libnng-dev python3-matplotlib strace" ;;
    arm64) arm64=yes
           packages="$packages g++-aarch64-linux-gnu qemu-user-static libfdisk-dev:arm64 libblkid-dev:arm64
             libstdc++6:arm64" ;;
    *) echo "setup.sh: unknown job '$job' (demo, test, bench, arm64)" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
# apt sees the arm64 packages only once the architecture is added (the update below).
if [ -n "$arm64" ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
missing=""
for p in $(printf '%s\n' $packages | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
fi

# qemu-user-static ships the handler's line; systemd-binfmt registers it at boot, which
# containers and fresh machines may not have done. Where this cannot be done, the test
# command says it skipped linux-arm64.
if [ -n "$arm64" ]; then
  handlers=/proc/sys/fs/binfmt_misc
  if [ ! -e "$handlers/qemu-aarch64" ]; then
    [ -e "$handlers/register" ] || $sudo mount -t binfmt_misc binfmt_misc "$handlers" 2>/dev/null || true
    if [ -e "$handlers/register" ]; then
      $sudo sh -c "cat /usr/lib/binfmt.d/qemu-aarch64.conf >$handlers/register" 2>/dev/null || true
    fi
  fi
fi
