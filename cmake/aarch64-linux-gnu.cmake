# SPDX-License-Identifier: Apache-2.0
# Linux on 64-bit Arm, cross-built with Debian's aarch64-linux-gnu toolchain; libfdisk and
# libblkid are Debian's arm64 packages (multiarch, /usr/lib/aarch64-linux-gnu). Programs
# run under qemu-user (cmake/qemu-run.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The Debian architecture of what is built, for the package.
set(TIVOLAN_QUENLINK_DEBIAN_ARCH arm64)
# pkg-config reads the arm64 packages' .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh)
