// SPDX-License-Identifier: Apache-2.0
// The volume service reads plain partition tables itself and leaves the rest to libfdisk:
// whichever path a table takes, the layout must be the one libfdisk reads. Tables are made
// by sfdisk on image files of the test's own, some then damaged as a disk may be.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/vds/layout.h"
#include "platform/linux/vds/partitions.h"
#include "tests/common/test_support.h"
#include "tests/disk/disk_test_support.h"
#include "tests/disk/scratch_disk.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

void ExpectSameLayout(const linux_vds::DiskLayout& read, const linux_vds::DiskLayout& libfdisk) {
  EXPECT_EQ(static_cast<int>(read.style), static_cast<int>(libfdisk.style));
  EXPECT_EQ(read.sector_size, libfdisk.sector_size);
  EXPECT_EQ(read.disk_size, libfdisk.disk_size);
  EXPECT_EQ(read.usable_begin, libfdisk.usable_begin);
  EXPECT_EQ(read.usable_end, libfdisk.usable_end);
  EXPECT_EQ(read.max_entries, libfdisk.max_entries);
  EXPECT_EQ(read.mbr_signature, libfdisk.mbr_signature);
  EXPECT_TRUE(SameGuid(read.gpt_disk_id, libfdisk.gpt_disk_id));
  ASSERT_EQ(read.partitions.size(), libfdisk.partitions.size());
  for (std::size_t at = 0; at < read.partitions.size(); ++at) {
    const linux_vds::PartitionEntry &mine = read.partitions[at], &theirs = libfdisk.partitions[at];
    SCOPED_TRACE("partition " + std::to_string(theirs.number));
    EXPECT_EQ(mine.number, theirs.number);
    EXPECT_EQ(mine.offset, theirs.offset);
    EXPECT_EQ(mine.size, theirs.size);
    EXPECT_EQ(mine.container, theirs.container);
    EXPECT_EQ(mine.logical, theirs.logical);
    EXPECT_EQ(mine.mbr_type, theirs.mbr_type);
    EXPECT_EQ(mine.boot, theirs.boot);
    EXPECT_TRUE(SameGuid(mine.gpt_type, theirs.gpt_type));
    EXPECT_TRUE(SameGuid(mine.gpt_id, theirs.gpt_id));
  }
}

void WriteBytes(const std::string& path, off_t offset, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

const char kGptThree[] =
    "label: gpt\\n"
    "start=2048, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=data, attrs=LegacyBIOSBootable\\n"
    "start=8192, size=2048, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\n"
    "start=20480, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=11111111-2222-3333-4444-555555555555\\n";
const char kMbrPrimaries[] =
    "label: dos\\nlabel-id: 0x1234abcd\\n"
    "start=2048, size=4096, type=7, bootable\\nstart=10240, size=8192, type=83\\n";

struct TableCase {
  const char* name;
  const char* script;                                // for sfdisk
  std::function<void(const std::string&)> damage;    // then done to the image, if set
};

TEST(PlainTableReads, LayoutIsLibfdisksWhicheverPathTheTableTakes) {
  const uint64_t size = 64 * MiB;
  const off_t last_sector = static_cast<off_t>(size - 512);
  const std::vector<TableCase> cases = {
      {"GPT with three partitions", kGptThree, nullptr},
      {"empty GPT", "label: gpt\\n", nullptr},
      {"GPT of 8 entries", "label: gpt\\ntable-length: 8\\nstart=2048, size=2048\\n", nullptr},
      {"MBR of primaries", kMbrPrimaries, nullptr},
      {"empty MBR", "label: dos\\n", nullptr},
      {"MBR with logical partitions",
       "label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, size=40960, type=5\\n"
       "start=10240, size=4096, type=83\\nstart=16384, size=4096, type=7\\n",
       nullptr},
      // libfdisk reads the backup GPT instead.
      {"GPT whose primary entries are damaged", kGptThree,
       [=](const std::string& image) { WriteBytes(image, 2 * 512 + 40, "\x7f"); }},
      {"GPT whose primary header is damaged", kGptThree,
       [=](const std::string& image) { WriteBytes(image, 512 + 60, "\x01"); }},
      {"GPT whose backup header is damaged", kGptThree,
       [=](const std::string& image) { WriteBytes(image, last_sector + 60, "\x01"); }},
      {"GPT whose backup is not at the end (the image grew)", kGptThree,
       [=](const std::string& image) { ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(size + MiB)), 0); }},
      {"GPT behind a hybrid MBR", kGptThree,
       [=](const std::string& image) {
         WriteBytes(image, 446 + 16, std::string("\0\0\0\0\x07\0\0\0\0\x08\0\0\0\x10\0\0", 16));
       }},
      {"protective MBR without a GPT", "label: gpt\\n",
       [=](const std::string& image) {
         WriteBytes(image, 512, std::string(512, '\0'));
         WriteBytes(image, last_sector, std::string(512, '\0'));
       }},
      {"MBR with a partition past the disk's end", kMbrPrimaries,
       [=](const std::string& image) { WriteBytes(image, 446 + 16 + 12, std::string("\0\0\0\x01", 4)); }},
      {"MBR entry with a start but no type", kMbrPrimaries,
       [=](const std::string& image) { WriteBytes(image, 446 + 16 + 4, std::string("\0", 1)); }},
  };
  for (const TableCase& table : cases) {
    SCOPED_TRACE(table.name);
    test_support::TempDir folder;
    std::string image = folder.path() + "/disk.img";
    test_support::WriteFile(image, "");
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(size)), 0);
    ASSERT_EQ(disk_test::RunCommand(std::string("printf '") + table.script + "' | sfdisk -q " + image).exit_code, 0);
    if (table.damage) table.damage(image);
    linux_vds::DiskLayout read, libfdisk;
    HRESULT status = linux_vds::ReadDiskLayoutWithLibfdisk(image, &libfdisk);
    EXPECT_EQ(linux_vds::ReadDiskLayout(image, &read), status);
    if (SUCCEEDED(status)) ExpectSameLayout(read, libfdisk);
  }
}

// A disk of 4096-byte sectors: its GPT's header, entries and backup lie elsewhere.
TEST(PlainTableReads, LargeSectorGptIsLibfdisks) {
  if (!disk_test::IsRoot()) GTEST_SKIP() << "needs root: attaches a loop device";
  disk_test::ScratchDisk loop(64 * MiB, 4096);
  ASSERT_TRUE(loop.attached());
  ASSERT_EQ(disk_test::RunCommand("printf 'label: gpt\\nstart=256, size=1024\\nstart=2048, size=512, "
                                  "type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\n' | sfdisk -q " + loop.path())
                .exit_code,
            0);
  linux_vds::DiskLayout read, libfdisk;
  ASSERT_EQ(linux_vds::ReadDiskLayoutWithLibfdisk(loop.path(), &libfdisk), S_OK);
  ASSERT_EQ(linux_vds::ReadDiskLayout(loop.path(), &read), S_OK);
  EXPECT_EQ(read.sector_size, 4096u);
  EXPECT_EQ(read.partitions.size(), 2u);
  ExpectSameLayout(read, libfdisk);
}

}  // namespace
