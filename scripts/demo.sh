#!/bin/sh
# The main job: builds the libraries and runs the sample host.
cd "$(dirname "$0")/.." || exit 1
sh scripts/setup.sh || exit 1
cmake --preset linux >/dev/null && cmake --build --preset linux --target demo_host >/dev/null || exit 1
exec build/linux/bin/demo_host "$@"
