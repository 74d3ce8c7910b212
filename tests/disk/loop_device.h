// Loop devices over sparse images that a test creates, for tests that partition real block
// devices (they need root). Nothing here touches a device the test did not attach.
#pragma once

#include <cstdint>
#include <string>

#include "tests/common/test_support.h"

namespace disk_test {

bool IsRoot();

// The standard output of a shell command built by the test from its own paths.
std::string Capture(const std::string& command);

// A sparse image of the given size, attached with partition scanning; detached and
// deleted when the object goes.
class LoopDevice {
 public:
  explicit LoopDevice(uint64_t size_bytes);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool attached() const { return !path_.empty(); }
  const std::string& path() const { return path_; }  // /dev/loopN
  std::string kernel_name() const;                   // loopN
  std::string PartitionPath(int number) const;       // /dev/loopNpK

 private:
  test_support::TempDir folder_;
  std::string image_;
  std::string path_;
};

// An empty folder to mount on; unmounted (lazily, if still busy) when the object goes.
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
