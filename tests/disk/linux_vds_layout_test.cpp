// SPDX-License-Identifier: Apache-2.0
// The Linux volume service's rules over a partition table: where a new partition may go,
// the extents it lists, and the ids and unique ids of volumes.
#include <gtest/gtest.h>

#include "platform/linux/vds/ids.h"
#include "platform/linux/vds/layout.h"
#include "platform/linux/vds/vds_values.h"

namespace linux_vds {
namespace {

// Exercises the volume service's rules on hand-built 64 MiB disks, with no real device involved.
// MbrDisk and GptDisk return a fresh layout by value, so a test can fill up or alter its copy
// without touching another test. Mbr and Gpt build the requests that CheckPlacement judges against
// those layouts, while ExtentsOf, IsVolume and VolumeIdOf read the same layouts back. The id tests
// need no layout and compare exact bytes and text, so a changed encoding fails there.
constexpr uint64_t MiB = 1024 * 1024;
const GUID kDataType = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
const GUID kIdA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// The container flag is derived from the type byte, so passing 0x0F yields an extended partition
// and the default 7 a plain one. Despite the name, MbrDisk also uses it for the logical partition
// and sets that flag afterwards.
PartitionEntry Primary(std::size_t number, uint64_t offset, uint64_t size, uint8_t type = 7) {
  PartitionEntry entry;
  entry.number = number;
  entry.offset = offset;
  entry.size = size;
  entry.mbr_type = type;
  entry.container = IsMbrExtendedType(type);
  return entry;
}

// 64 MiB: 7 at 1 MiB (8 MiB), extended at 16 MiB (32 MiB) holding a logical at 17 MiB (4 MiB).
DiskLayout MbrDisk() {
  DiskLayout layout;
  layout.style = TableStyle::kMbr;
  layout.disk_size = 64 * MiB;
  layout.usable_begin = 512;
  // The end is exclusive: 64 MiB is the first byte past the disk, and on this layout nothing is
  // held back at the tail.
  layout.usable_end = 64 * MiB;
  layout.mbr_signature = 0x12345678;
  PartitionEntry logical = Primary(5, 17 * MiB, 4 * MiB);
  // Must be set before the list below copies the entry. It tells this partition, which lies inside
  // the extended one, from an entry of the main table.
  logical.logical = true;
  layout.partitions = {Primary(1, 1 * MiB, 8 * MiB), Primary(2, 16 * MiB, 32 * MiB, 0x0F), logical};
  return layout;
}

// 64 MiB: MSR at 1 MiB (16 MiB), basic data at 17 MiB (8 MiB).
DiskLayout GptDisk() {
  DiskLayout layout;
  layout.style = TableStyle::kGpt;
  layout.disk_size = 64 * MiB;
  layout.usable_begin = 34 * 512;
  // LBA 131038 is the last usable one, so adding 1 makes the end exclusive. The disk has 131072
  // sectors, which leaves 33 at the tail for the backup entries and header.
  layout.usable_end = (131038 + 1) * 512;
  layout.max_entries = 128;
  // The braces fill number, offset and size by position, so the order of those fields in
  // PartitionEntry matters here.
  PartitionEntry msr{1, 1 * MiB, 16 * MiB};
  msr.gpt_type = kMsrPartitionType;
  PartitionEntry data{2, 17 * MiB, 8 * MiB};
  data.gpt_type = kDataType;
  data.gpt_id = kIdA;
  layout.partitions = {msr, data};
  return layout;
}

PartitionRequest Mbr(uint64_t offset, uint64_t size, uint8_t type = 7) {
  PartitionRequest request;
  request.style = TableStyle::kMbr;
  request.offset = offset;
  request.size = size;
  request.mbr_type = type;
  return request;
}

PartitionRequest Gpt(uint64_t offset, uint64_t size) {
  PartitionRequest request;
  request.style = TableStyle::kGpt;
  request.offset = offset;
  request.size = size;
  request.gpt_type = kDataType;
  return request;
}

// Ranges are half-open: 9 MiB + 7 MiB ends at 16 MiB, just where the extended partition starts,
// and is accepted. A range wholly inside the extended partition is judged as a logical one, but 47
// to 49 MiB crosses its end at 48 MiB and counts as an overlap. Running off the disk gives a
// different code: 60 + 8 = 68 MiB is past 64.
TEST(LinuxVdsPlacement, MbrRequests) {
  struct Case {
    const char* what;
    PartitionRequest request;
    HRESULT expected;
  } cases[] = {
      {"free primary space", Mbr(9 * MiB, 7 * MiB), S_OK},
      {"free space in the extended partition: a logical one", Mbr(22 * MiB, 4 * MiB), S_OK},
      {"a logical one in the extended partition's first KiB", Mbr(16 * MiB + 512, 512), VDS_E_INVALID_SPACE},
      {"a logical one just after it", Mbr(16 * MiB + 1024, 512), S_OK},
      {"the range of the type 7 partition", Mbr(1 * MiB, 8 * MiB), VDS_E_PARTITION_EXISTS_AT_RANGE},
      {"the range of the extended partition", Mbr(16 * MiB, 32 * MiB, 0x0F), VDS_E_PARTITION_EXISTS_AT_RANGE},
      {"overlapping the logical partition", Mbr(20 * MiB, 2 * MiB), VDS_E_PARTITION_EXISTS_AT_RANGE},
      {"across the end of the extended partition", Mbr(47 * MiB, 2 * MiB), VDS_E_PARTITION_EXISTS_AT_RANGE},
      {"into the end of the type 7 partition", Mbr(8 * MiB, 2 * MiB), VDS_E_PARTITION_EXISTS_AT_RANGE},
      {"over the MBR sector", Mbr(0, 512), VDS_E_INVALID_SPACE},
      {"past the end of the disk", Mbr(60 * MiB, 8 * MiB), VDS_E_INVALID_SPACE},
      {"an extended partition in the extended one", Mbr(22 * MiB, 4 * MiB, 0x05), VDS_E_INVALID_OPERATION},
      {"a second extended partition", Mbr(50 * MiB, 4 * MiB, 0x0F), VDS_E_INVALID_OPERATION},
      {"type 0, an unused entry", Mbr(50 * MiB, 4 * MiB, 0), E_INVALIDARG},
      {"type 0xEE, a protective entry", Mbr(50 * MiB, 4 * MiB, 0xEE), E_INVALIDARG},
      {"a Linux extended partition beside the extended one", Mbr(50 * MiB, 4 * MiB, 0x85), VDS_E_INVALID_OPERATION},
      {"an offset that is no whole sector", Mbr(50 * MiB + 100, 4 * MiB), E_INVALIDARG},
      {"size 0", Mbr(50 * MiB, 0), E_INVALIDARG},
      {"a GPT request", Gpt(50 * MiB, 4 * MiB), E_INVALIDARG},
  };
  // Each case gets a new disk, so the order of the rows does not matter.
  for (const Case& c : cases) EXPECT_EQ(CheckPlacement(MbrDisk(), c.request), c.expected) << c.what;

  // With these two, the main table holds four entries: 1, 2 (the extended one), 3 and 4. The
  // logical partition 5 does not count. The range 56 to 60 MiB is free, so only the entry limit
  // can refuse it, while 30 to 34 MiB lies in the extended partition and needs no main table
  // entry.
  DiskLayout full = MbrDisk();
  full.partitions.push_back(Primary(3, 48 * MiB, 4 * MiB));
  full.partitions.push_back(Primary(4, 52 * MiB, 4 * MiB));
  EXPECT_EQ(CheckPlacement(full, Mbr(56 * MiB, 4 * MiB)), VDS_E_PARTITION_LIMIT_REACHED);
  EXPECT_EQ(CheckPlacement(full, Mbr(30 * MiB, 4 * MiB)), S_OK) << "logical ones have no such limit";
}

// The bounds are tested to the sector: 34 * 512 is the first usable byte and passes, one sector
// lower is refused. The request at 63 MiB ends at 64 MiB, 33 sectors beyond the usable end.
TEST(LinuxVdsPlacement, GptRequests) {
  struct Case {
    const char* what;
    PartitionRequest request;
    HRESULT expected;
  } cases[] = {
      {"free space after the data partition", Gpt(25 * MiB, 8 * MiB), S_OK},
      {"the first usable sector", Gpt(34 * 512, 512), S_OK},
      {"the range of the data partition", Gpt(17 * MiB, 8 * MiB), VDS_E_PARTITION_EXISTS_AT_RANGE},
      {"inside the MSR", Gpt(2 * MiB, 1 * MiB), VDS_E_PARTITION_EXISTS_AT_RANGE},
      {"over the partition entries", Gpt(33 * 512, 512), VDS_E_INVALID_SPACE},
      {"over the backup header", Gpt(63 * MiB, 1 * MiB), VDS_E_INVALID_SPACE},
      {"an MBR request", Mbr(25 * MiB, 8 * MiB), E_INVALIDARG},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckPlacement(GptDisk(), c.request), c.expected) << c.what;

  DiskLayout full = GptDisk();
  // The layout already holds two partitions, so a limit of 2 leaves no entry for a range that was
  // accepted above.
  full.max_entries = 2;
  EXPECT_EQ(CheckPlacement(full, Gpt(25 * MiB, 8 * MiB)), VDS_E_PARTITION_LIMIT_REACHED);
  // A default layout has no partition table, and that is reported rather than a complaint about
  // the request's style.
  EXPECT_EQ(CheckPlacement(DiskLayout{}, Gpt(25 * MiB, 8 * MiB)), VDS_E_DISK_NOT_INITIALIZED);
}

// The extended partition is listed whole and then again as its contents: 1 + 4 + 27 MiB add up to
// its 32 MiB. Summing all extents would therefore count that space twice. Order matters, since the
// container comes right before what it holds.
TEST(LinuxVdsExtents, MbrListsPartitionsAndFreeSpaceOnBothLevels) {
  DiskLayout layout = MbrDisk();
  const GUID disk_id = DiskObjectId(3);
  struct Expected {
    int type;
    uint64_t offset, size;
    GUID volume_id;
  } expected[] = {
      {VDS_DET_FREE, 512, 1 * MiB - 512, GUID{}},
      {VDS_DET_DATA, 1 * MiB, 8 * MiB, MbrVolumeId(0x12345678, 1 * MiB)},
      {VDS_DET_FREE, 9 * MiB, 7 * MiB, GUID{}},
      {VDS_DET_UNKNOWN, 16 * MiB, 32 * MiB, GUID{}},  // the extended partition: no volume
      {VDS_DET_FREE, 16 * MiB, 1 * MiB, GUID{}},
      {VDS_DET_DATA, 17 * MiB, 4 * MiB, MbrVolumeId(0x12345678, 17 * MiB)},
      {VDS_DET_FREE, 21 * MiB, 27 * MiB, GUID{}},
      {VDS_DET_FREE, 48 * MiB, 16 * MiB, GUID{}},
  };
  std::vector<VDS_DISK_EXTENT> extents = ExtentsOf(layout, disk_id);
  // Fatal on purpose, because the loop indexes expected by the position in extents.
  ASSERT_EQ(extents.size(), std::size(expected));
  for (std::size_t i = 0; i < extents.size(); ++i) {
    EXPECT_EQ(extents[i].type, expected[i].type) << i;
    EXPECT_EQ(extents[i].ullOffset, expected[i].offset) << i;
    EXPECT_EQ(extents[i].ullSize, expected[i].size) << i;
    EXPECT_EQ(extents[i].volumeId, expected[i].volume_id) << i;
    EXPECT_EQ(extents[i].diskId, disk_id) << i;
  }
}

// Index 0 is the free gap between the first usable sector and 1 MiB, so the MSR is at 1, the data
// partition at 2 and the trailing free space at 3.
TEST(LinuxVdsExtents, GptMarksTheMsrAndNamesVolumesByPartitionGuid) {
  std::vector<VDS_DISK_EXTENT> extents = ExtentsOf(GptDisk(), GUID{});
  ASSERT_EQ(extents.size(), 4u);
  EXPECT_EQ(extents[1].type, VDS_DET_MSR);
  EXPECT_EQ(extents[1].volumeId, GUID{});
  EXPECT_EQ(extents[2].type, VDS_DET_DATA);
  EXPECT_EQ(extents[2].volumeId, kIdA);
  EXPECT_EQ(extents[3].ullOffset + extents[3].ullSize, (131038 + 1) * 512u) << "free space up to the last usable LBA";
}

// A partition whose GUID is null would answer a lookup of the null id, which is what an
// MSR's creation looks up to find that it made no volume.
TEST(LinuxVdsExtents, GptPartitionWithoutAGuidIsNoVolume) {
  DiskLayout layout = GptDisk();
  layout.partitions[1].gpt_id = GUID{};
  EXPECT_FALSE(IsVolume(layout, layout.partitions[1]));
  EXPECT_EQ(VolumeIdOf(layout, layout.partitions[1]), GUID{});
  // The two GptDisk calls make separate layouts, so the entry passed is not an element of the
  // layout passed with it. IsVolume has to judge it by its values, not by its address.
  EXPECT_TRUE(IsVolume(GptDisk(), GptDisk().partitions[1]));
}

TEST(LinuxVdsIds, UniqueIdsInTheWindowsForm) {
  // Twelve bytes: the signature in 4, then the partition's offset in 8, both with the low byte
  // first. The offset 0x100000 thus becomes 00 00 10 00 and four zeros.
  EXPECT_EQ(MbrUniqueId(0x12345678, 0x100000),
            (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}));
  std::vector<uint8_t> gpt = GptUniqueId(kIdA);
  EXPECT_EQ(std::string(gpt.begin(), gpt.begin() + 8), "DMIO:ID:");
  // After the 8-byte prefix come the 16 bytes of the partition GUID, 24 in all.
  EXPECT_EQ(std::vector<uint8_t>(gpt.begin() + 8, gpt.end()),
            (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55,
                                  0x55, 0x55}));
  // The signature fills the first group and the offset follows with its low half first: 0x00100000
  // reads as 0000-0010.
  EXPECT_EQ(GuidText(MbrVolumeId(0x12345678, 0x100000)), "12345678-0000-0010-0000-00004D425200");
  // The id depends on both signature and offset, so changing either one gives the volume a new id.
  EXPECT_NE(MbrVolumeId(0x12345678, 1 * MiB), MbrVolumeId(0x12345678, 17 * MiB));
  EXPECT_NE(MbrVolumeId(0x12345678, 1 * MiB), MbrVolumeId(0x12345679, 1 * MiB));
  EXPECT_EQ(VolumeGuidPath(kIdA), u"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\");
}

// Parsing accepts lower case but GuidText writes upper case, so the text need not come back letter
// for letter. The rejected forms are an empty string, a missing hyphen, surrounding braces and a
// last digit that is not hexadecimal.
TEST(LinuxVdsIds, GuidTextRoundTrip) {
  GUID parsed{};
  ASSERT_TRUE(ParseGuid("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", &parsed));
  EXPECT_EQ(parsed, kDataType);
  EXPECT_EQ(GuidText(parsed), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  for (const char* bad : {"", "ebd0a0a2b9e5-4433-87c0-68b6b72699c7", "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}",
                          "ebd0a0a2-b9e5-4433-87c0-68b6b72699cg"}) {
    EXPECT_FALSE(ParseGuid(bad, &parsed)) << bad;
  }
}

}  // namespace
}  // namespace linux_vds
