// SPDX-License-Identifier: Apache-2.0
// GetDiskList across a module boundary, as a host calls it: the host owns the map, the
// library (over a scripted platform) adds entries allocated in its module, and the host
// reworks and frees them. Both modules must share one standard library and one heap; the
// Windows builds also run this with Wine's heap checks on.
#include <gtest/gtest.h>

#include <string>

#include "common/dynamic_library.h"
#include "tests/common/test_support.h"
#include "tests/disk/scripted_disks.h"
#include "tivolan.h"

namespace {

typedef int (*GetDiskListFunction)(DiskMap*);
typedef void (*ScriptDisksFunction)(int, int);

const int kDisks = 40;
const int kRounds = 25;

std::string DiskName(int index) { return "\\\\?\\PhysicalDrive" + std::to_string(scripted_disks::Number(index)); }

TEST(DiskMapAcrossModules, HostKeepsReworksAndFreesWhatTheLibraryAdded) {
  DynamicLibrary library(test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("tivolan_scripted")));
  ASSERT_TRUE(library.loaded());
  auto script_disks = library.Get<ScriptDisksFunction>("ScriptDisks");
  auto get_disk_list = library.Get<GetDiskListFunction>("GetDiskList");
  ASSERT_TRUE(script_disks && get_disk_list);

  const std::string host_key = "an entry the host made before the first call, on its own heap";
  DiskMap disks = {{host_key, std::string(100, 'h')}};
  for (int round = 0; round < kRounds; ++round) {
    script_disks(round, kDisks);
    ASSERT_EQ(get_disk_list(&disks), 1);
    for (int index = 0; index < kDisks; ++index) {
      auto entry = disks.find(scripted_disks::Serial(round, index));
      ASSERT_NE(entry, disks.end()) << round << " " << index;
      EXPECT_EQ(entry->second, DiskName(index));
      // The host frees half of the library's entries and grows the values of the rest.
      if (index % 2 == 0) {
        disks.erase(entry);
      } else {
        entry->second += std::string(200, 'x');
      }
    }
    // The host's own entry stays and is replaced by the host each round.
    ASSERT_EQ(disks.at(host_key).size(), 100u + round);
    disks[host_key] += "h";
  }
  EXPECT_EQ(disks.size(), 1u + kRounds * kDisks / 2);
  disks.clear();
}

}  // namespace
