#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The disk demo (root only), run by demo.sh with the folder of the built hosts: a 1 GiB
# sparse image attached to a loop device gets an empty GPT from the disk library, the
# disks are listed, partitions are created through the volume service, and sfdisk shows
# the result. Writes only to the image it creates and the loop device it attaches; both
# are detached and deleted on the way out.
bin=${1:-build/linux/bin}
work=$(mktemp -d) || exit 1
image=$work/disk.img
loop=
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# printf, not echo: the names hold backslashes, which the shell's echo would take as escapes.
run() {
  printf '$ tivolan_host %s\n' "$*"
  "$bin/tivolan_host" "$@"
}

# The disk library's name of a block device, \\?\PhysicalDriveN with N = major * 2^20 + minor
# (the README's disk-number rule). The list leaves the loop device out: it has no serial number.
disk_name_of() {
  IFS=: read -r major minor <"/sys/class/block/$(basename "$1")/dev"
  printf '\\\\?\\PhysicalDrive%d\n' $((major * 1048576 + minor))
}

truncate -s 1G "$image" || exit 1
loop=$(losetup --find --show "$image") || exit 1
echo "image $image attached as $loop"
status=0
run init "$loop" gpt || exit 1
run list || status=1
disk=$(disk_name_of "$loop")
printf 'the loop device is %s\n' "$disk"
run create-partition "$disk" 1M 16M gpt 2 || status=1
output=$(run create-partition "$disk" 17M 256M gpt 3) || status=1
printf '%s\n' "$output"
volume=$(printf '%s\n' "$output" | sed -n 's/^volume path: //p')
[ -n "$volume" ] && { run unique-id "$volume" || status=1; }
echo "\$ sfdisk --dump $loop"
sfdisk --dump "$loop" || status=1
exit $status
