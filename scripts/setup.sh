#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build, the tests, the demo and the benchmarks need,
# when any is missing. Safe to run again.
#   sh scripts/setup.sh [PRESET...]
# With linux-arm64 among the presets also the arm64 cross toolchain, Debian's arm64
# libfdisk and libblkid (multiarch) and qemu-user, whose binfmt handler lets the tests'
# arm64 programs start arm64 programs of their own.
set -e
packages="cmake ninja-build g++ make pkg-config googletest file
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  clang-14 lld-14 llvm-14 libwine-dev
  libfdisk-dev libblkid-dev util-linux mount fdisk gdisk e2fsprogs
  libzmq3-dev libnng-dev python3-matplotlib dpkg-dev clang libclang-rt-dev strace"
arm64_packages="g++-aarch64-linux-gnu qemu-user-static libfdisk-dev:arm64 libblkid-dev:arm64 libstdc++6:arm64"
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi

arm64=
for preset in "$@"; do
  [ "$preset" = linux-arm64 ] && arm64=yes
done
if [ -n "$arm64" ]; then
  # apt sees the arm64 packages only once the architecture is added (the update below).
  dpkg --print-foreign-architectures | grep -qx arm64 || $sudo dpkg --add-architecture arm64
  packages="$packages $arm64_packages"
fi

missing=""
for p in $packages; do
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
