// SPDX-License-Identifier: Apache-2.0
// Scratch block devices and mount folders for the Linux volume service tests (root only).
#pragma once

#include <cstdint>
#include <string>

#include "tests/common/test_support.h"
#include "tests/disk/disk_test_support.h"

namespace disk_test {

// A sparse image attached as a loop device with partition scanning; detached and deleted
// when the object goes.
class ScratchDisk {
 public:
  explicit ScratchDisk(uint64_t size, unsigned sector_size = 0);
  bool attached() const { return loop_.attached(); }
  const std::string& path() const { return loop_.path(); }  // /dev/loopN
  const std::string& image() const { return image_; }
  std::string kernel_name() const { return loop_.name(); }   // loopN
  std::string PartitionPath(int number) const { return path() + "p" + std::to_string(number); }

 private:
  static std::string MakeImageIn(const test_support::TempDir& folder, uint64_t size);

  test_support::TempDir folder_;
  std::string image_;
  LoopDevice loop_;
};

// An empty folder to mount a volume on; unmounted (lazily, if still busy) and removed when
// the object goes.
class MountFolder {
 public:
  MountFolder();
  ~MountFolder();
  MountFolder(const MountFolder&) = delete;
  MountFolder& operator=(const MountFolder&) = delete;
  const std::string& path() const { return path_; }
  bool IsMounted() const;

 private:
  test_support::TempDir folder_;
  std::string path_;
};

}  // namespace disk_test
