// SPDX-License-Identifier: Apache-2.0
#include "tests/disk/scratch_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace disk_test {

ScratchDisk::ScratchDisk(uint64_t size, unsigned sector_size)
    : image_(MakeImageIn(folder_, size)), loop_(image_, true, sector_size) {}

std::string ScratchDisk::MakeImageIn(const test_support::TempDir& folder, uint64_t size) {
  std::string image = folder.path() + "/disk.img";
  MakeImage(image, size);
  return image;
}

MountFolder::MountFolder() : path_(folder_.path() + "/mnt") { mkdir(path_.c_str(), 0755); }

// Unmounted before the temporary folder is removed, which would otherwise descend into
// the mounted file system.
MountFolder::~MountFolder() {
  while (IsMounted() && umount2(path_.c_str(), 0) == 0) {
  }
  if (IsMounted()) umount2(path_.c_str(), MNT_DETACH);
  rmdir(path_.c_str());
}

bool MountFolder::IsMounted() const {
  struct statx info;
  return statx(AT_FDCWD, path_.c_str(), 0, STATX_TYPE, &info) == 0 && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

}  // namespace disk_test
