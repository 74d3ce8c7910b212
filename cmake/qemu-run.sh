#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs an arm64 Linux executable under qemu-user. Its libraries are Debian's arm64 packages
# (multiarch), so the system's own arm64 loader serves it; the programs it starts itself run
# through the binfmt handler of qemu-user-static (scripts/setup.sh).
exec qemu-aarch64-static "$@"
