// An empty folder for a test to mount a volume on (Linux).
#pragma once

#include <string>

#include "tests/common/test_support.h"

namespace disk_test {

// Unmounted (lazily, if still busy) and removed when the object goes.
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
