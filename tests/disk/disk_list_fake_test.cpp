// SPDX-License-Identifier: Apache-2.0
// GetDiskList against a scripted platform: every fault path of the walk, the map rules,
// and that every set and handle taken is given back.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "disk/physical_disk.h"
#include "tests/common/log_texts.h"
#include "tests/common/test_support.h"
#include "tests/fakes/fake_disk_api.h"

namespace {

using namespace log_texts;
using fakes::FakeDisk;
using Entries = std::vector<std::pair<std::string, std::string>>;

// The cast to a signed type decides the text for large numbers: 0xFFFFFFFF would come out as
// "PhysicalDrive-1", while 12 gives "PhysicalDrive12".
std::string Name(DWORD number) { return "\\\\?\\PhysicalDrive" + std::to_string(static_cast<int32_t>(number)); }

// The log entry expected for each disk that makes it into the map. A duplicate serial number still
// logs one for each disk, though only one map entry remains.
std::string Found(DWORD number, const std::string& serial) {
  return Info(scope::kGetDiskList, Fill(kFindADisk, Name(number), serial));
}

// `change` runs last, so it can override the descriptor and number set here. It is a plain
// function pointer: the lambdas passed in the cases must not capture anything.
FakeDisk Disk(const std::string& serial, DWORD number, void (*change)(FakeDisk&) = nullptr) {
  FakeDisk disk;
  disk.descriptor = fakes::Descriptor(serial);
  disk.number = number;
  if (change) change(disk);
  return disk;
}

// Descriptor("S1"): 40 fixed bytes, "VENDOR\0" at 40, "S1\0" at 47; Size 50.
std::string Malformed(std::size_t field, DWORD value) { return fakes::WithField(fakes::Descriptor("S1"), field, value); }

// Drops the serial's closing zero and lowers Size from 50 to 49 to match. The length stays
// consistent, so the missing terminator is the only fault in the descriptor.
std::string WithoutZeroByte() {
  std::string descriptor = fakes::Descriptor("S1");
  descriptor.pop_back();
  return fakes::WithField(descriptor, offsetof(STORAGE_DEVICE_DESCRIPTOR, Size), static_cast<DWORD>(descriptor.size()));
}

// The disk gets number 7, so a descriptor wrongly accepted would show up in the map and the log as
// PhysicalDrive7.
FakeDisk WithDescriptor(std::string descriptor) {
  FakeDisk disk = Disk("", 7);
  disk.descriptor = std::move(descriptor);
  return disk;
}

// One scripted walk: `before` fills the map ahead of the call, and `log` lists entries in the
// order the disks are enumerated, which can differ from the order of `expected`.
struct ListCase {
  const char* name;
  std::vector<FakeDisk> disks;
  DiskMap before;
  Entries expected;  // in the map's order
  std::vector<std::string> log;
};

const size_t kSize = offsetof(STORAGE_DEVICE_DESCRIPTOR, Size);
const size_t kSerialOffset = offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset);

// The offsets in the malformed cases follow from the 50-byte descriptor: 46 is the zero that ends
// "VENDOR", so the serial reads as empty text; 50 is the first byte past the end; a Size of 27 is
// less than the 40 fixed bytes. Cases with an empty `log` also require that nothing is logged.
std::vector<ListCase> ListCases() {
  return {
      {"no disk", {}, {}, {}, {}},
      {"entries come in byte order of the serial numbers",
       {Disk("S2", 1), Disk("S1", 12)},
       {},
       {{"S1", Name(12)}, {"S2", Name(1)}},
       {Found(1, "S2"), Found(12, "S1")}},
      {"a failing header query leaves the disk out and the walk goes on",
       {Disk("S1", 1, [](FakeDisk& d) { d.header_error = 1117; }), Disk("S2", 2)},
       {},
       {{"S2", Name(2)}},
       {Error(scope::kGetDiskSerialNumber, Fill(kFailedToGetStorageDescriptorHeader, 1117)), Found(2, "S2")}},
      {"the number query fails, also for a disk without serial number",
       {Disk("S1", 1, [](FakeDisk& d) { d.number_error = 31; }), Disk("", 2, [](FakeDisk& d) { d.number_error = 21; })},
       {},
       {},
       {Error(scope::kGetDiskNumber, Fill(kFailedToGetDeviceNumber, 31)),
        Error(scope::kGetDiskNumber, Fill(kFailedToGetDeviceNumber, 21))}},
      {"disk number 0xFFFFFFFF is -1: left out", {Disk("S1", 0xFFFFFFFF)}, {}, {}, {}},
      {"no serial number: offset 0 or 0xFFFFFFFF, empty text, failing full query",
       {Disk("", 1), WithDescriptor(Malformed(kSerialOffset, 0xFFFFFFFF)), WithDescriptor(Malformed(kSerialOffset, 46)),
        Disk("S1", 4, [](FakeDisk& d) { d.descriptor_fails = true; })},
       {},
       {},
       {}},
      {"the disk enumerated last wins a duplicate serial number",
       {Disk("SAME", 1), Disk("SAME", 2)},
       {},
       {{"SAME", Name(2)}},
       {Found(1, "SAME"), Found(2, "SAME")}},
      {"prefixes and blanks make distinct keys",
       {Disk("AB", 1), Disk("ABC", 2), Disk(" AB", 3), Disk("AB ", 4)},
       {},
       {{" AB", Name(3)}, {"AB", Name(1)}, {"AB ", Name(4)}, {"ABC", Name(2)}},
       {Found(1, "AB"), Found(2, "ABC"), Found(3, " AB"), Found(4, "AB ")}},
      {"entries already in the map stay; a serial found again gets the new name",
       {Disk("S1", 1)},
       {{"OLD", "kept"}, {"S1", Name(9)}},
       {{"OLD", "kept"}, {"S1", Name(1)}},
       {Found(1, "S1")}},
      {"malformed descriptors are disks without serial number",
       {WithDescriptor(Malformed(kSize, 27)), WithDescriptor(Malformed(kSerialOffset, 50)),
        WithDescriptor(Malformed(kSerialOffset, 4000)), WithDescriptor(WithoutZeroByte()), Disk("S2", 2)},
       {},
       {{"S2", Name(2)}},
       {Found(2, "S2")}},
      {"members whose detail or device cannot be had are skipped silently",
       {Disk("S1", 1, [](FakeDisk& d) { d.detail_size_error = ERROR_INVALID_PARAMETER; }),
        Disk("S2", 2, [](FakeDisk& d) { d.detail_fails = true; }), Disk("S3", 3, [](FakeDisk& d) { d.open_fails = true; }),
        Disk("S4", 4)},
       {},
       {{"S4", Name(4)}},
       {Found(4, "S4")}},
  };
}

TEST(GetDiskListFake, WalksEveryMemberByTheRules) {
  // The reference is not const because the loop changes each case's disk paths below.
  for (ListCase& c : ListCases()) {
    SCOPED_TRACE(c.name);
    fakes::FakeDiskApi api;
    // Gives every disk of a case its own path by appending 'a', 'b' and so on; the builder leaves
    // them all with the same default.
    for (std::size_t i = 0; i < c.disks.size(); ++i) c.disks[i].path += static_cast<WCHAR>('a' + i);
    api.disks = c.disks;
    DiskMap map = c.before;
    // Created right before the call, since it only reports lines written after its construction.
    test_support::LogWatch log;
    EXPECT_EQ(Tivolan::GetDiskList(&map), 1);
    // Copying the map into a vector of pairs makes the comparison check the iteration order as
    // well as the content.
    EXPECT_EQ(Entries(map.begin(), map.end()), c.expected);
    EXPECT_EQ(log.NewEntries(), c.log);
    // A member that fails must not end the walk early, so the count has to reach the number of
    // scripted disks.
    EXPECT_EQ(api.enumerated_indexes, static_cast<int>(c.disks.size()));
    // Checked for the fault cases too: a path that skips a disk must still release what it opened.
    EXPECT_EQ(api.open_sets, 0);
    EXPECT_EQ(api.open_handles, 0);
  }
}

// A good disk is scripted as well, so a walk that carried on after the refusal would add "S1" and
// fail the map comparison.
TEST(GetDiskListFake, RefusedListLeavesTheMapAlone) {
  fakes::FakeDiskApi api;
  api.list_error = ERROR_ACCESS_DENIED;
  api.disks = {Disk("S1", 1)};
  DiskMap map = {{"OLD", "kept"}};
  test_support::LogWatch log;
  EXPECT_EQ(Tivolan::GetDiskList(&map), 0);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(map, (DiskMap{{"OLD", "kept"}}));
  // 5 is the value of ERROR_ACCESS_DENIED, set above as the list error.
  EXPECT_EQ(log.NewEntries(), std::vector<std::string>{Error(scope::kGetDiskList, Fill(kSetupDiGetClassDevsFailed, 5))});
}

// The return value 0 is the same as for a refused list; the log entry and the untouched
// enumeration count tell the two apart.
TEST(GetDiskListFake, NullMapIsRefusedBeforeTheListIsAskedFor) {
  fakes::FakeDiskApi api;
  api.disks = {Disk("S1", 1)};
  test_support::LogWatch log;
  EXPECT_EQ(Tivolan::GetDiskList(nullptr), 0);
  EXPECT_EQ(log.NewEntries(), std::vector<std::string>{Error(scope::kGetDiskList, kNoDiskMapGiven)});
  EXPECT_EQ(api.enumerated_indexes, 0);
}

}  // namespace
