// SPDX-License-Identifier: Apache-2.0
// The volume service reads plain partition tables itself and leaves the rest to libfdisk:
// whichever path a table takes, the layout must be the one libfdisk reads. Tables are made
// by sfdisk on image files of the test's own, some then damaged as a disk may be.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/linux/vds/layout.h"
#include "platform/linux/vds/partitions.h"
#include "platform/linux/vds/plain_tables.h"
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

std::string ReadBytes(const std::string& path, off_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = fd < 0 ? -1 : pread(fd, &bytes[0], count, offset);
  if (fd >= 0) close(fd);
  return got == static_cast<ssize_t>(count) ? bytes : std::string();
}

// The plain reader takes an intact GPT itself (its checksums hold); were it to refuse it, the
// layout would still be libfdisk's, only dearer.
TEST(PlainTableReads, AnIntactGptIsReadWithoutLibfdisk) {
  const uint64_t size = 64 * MiB;
  test_support::TempDir folder;
  std::string image = folder.path() + "/disk.img";
  test_support::WriteFile(image, "");
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(size)), 0);
  ASSERT_EQ(disk_test::RunCommand(std::string("printf '") + kGptThree + "' | sfdisk -q " + image).exit_code, 0);
  std::string first = ReadBytes(image, 0, 512), header = ReadBytes(image, 512, 512);
  std::string backup = ReadBytes(image, static_cast<off_t>(size - 512), 512);
  ASSERT_FALSE(first.empty() || header.empty() || backup.empty());
  auto bytes = [](const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); };
  EXPECT_EQ(linux_vds::KindOfFirstSector(bytes(first)), linux_vds::FirstSectorKind::kGptCandidate);
  uint64_t entries_sector = 0, entries_sectors = 0;
  ASSERT_TRUE(linux_vds::GptEntriesOf(bytes(header), 512, size / 512, &entries_sector, &entries_sectors));
  std::string entries = ReadBytes(image, static_cast<off_t>(entries_sector * 512), entries_sectors * 512);
  ASSERT_FALSE(entries.empty());
  linux_vds::DiskLayout plain, libfdisk;
  ASSERT_TRUE(linux_vds::ReadPlainGpt(bytes(header), bytes(entries), bytes(backup), 512, size / 512, &plain));
  ASSERT_EQ(linux_vds::ReadDiskLayoutWithLibfdisk(image, &libfdisk), S_OK);
  ExpectSameLayout(plain, libfdisk);
  // The entries' checksum covers every byte, the zeros behind the last used entry included
  // (the reader takes a short way over them): one byte changed anywhere is refused.
  for (std::size_t at : {std::size_t{40}, std::size_t{3 * 128 - 1}, std::size_t{3 * 128}, std::size_t{100 * 128 + 5},
                         entries.size() / 2 + 3, entries.size() - 9, entries.size() - 1}) {
    SCOPED_TRACE("byte " + std::to_string(at) + " of the entries changed");
    std::string damaged = entries;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    EXPECT_FALSE(linux_vds::ReadPlainGpt(bytes(header), bytes(damaged), bytes(backup), 512, size / 512, &plain));
  }
}

// What a listing reads of a loop device's table must be what the device shows (libfdisk reads
// the device through its own cache), whatever the loop device's offset or sector size, and
// whether or not its file can be reached.
TEST(PlainTableReads, AListingReadsWhatTheLoopDeviceShows) {
  if (!disk_test::IsRoot()) GTEST_SKIP() << "needs root: attaches loop devices";
  struct LoopCase {
    const char* name;
    std::string losetup_options;
    unsigned sector_size;
    std::string folder_name;  // where the image lies, under the test's folder
    bool delete_image;
    const char* script;       // three partitions, for sfdisk
  };
  const char kLargeSectorGpt[] = "label: gpt\\nstart=256, size=1024\\nstart=2048, size=512\\nstart=4096, size=1024\\n";
  const std::vector<LoopCase> cases = {
      {"whole image", "", 0, "", false, kGptThree},
      {"from 1 MiB in, 48 MiB long", "--offset 1048576 --sizelimit 50331648", 0, "", false, kGptThree},
      {"sectors of 4096 bytes", "", 4096, "", false, kLargeSectorGpt},
      {"image deleted", "", 0, "", true, kGptThree},
      {"a path longer than the driver keeps", "", 0, std::string(80, 'x'), false, kGptThree},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir folder;
    std::string image_folder = folder.path() + (c.folder_name.empty() ? "" : "/" + c.folder_name);
    if (!c.folder_name.empty()) {
      ASSERT_EQ(mkdir(image_folder.c_str(), 0700), 0);
    }
    std::string image = image_folder + "/disk.img";
    test_support::WriteFile(image, "");
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(64 * MiB)), 0);
    disk_test::LoopDevice loop(image, false, c.sector_size, c.losetup_options);
    ASSERT_TRUE(loop.attached());
    ASSERT_EQ(disk_test::RunCommand(std::string("printf '") + c.script + "' | sfdisk -q " + loop.path()).exit_code, 0);
    if (c.delete_image) {
      ASSERT_EQ(unlink(image.c_str()), 0);
    }
    linux_vds::DiskLayout listed, libfdisk;
    ASSERT_EQ(linux_vds::ReadDiskLayoutWithLibfdisk(loop.path(), &libfdisk), S_OK);
    ASSERT_EQ(linux_vds::ReadDiskLayout(loop.path(), &listed), S_OK);
    EXPECT_EQ(listed.partitions.size(), 3u);
    ExpectSameLayout(listed, libfdisk);
  }
}

// A table written through a loop device and not yet flushed lies in the device's own cache,
// not yet in its file: a listing must see it all the same, as the kernel's read does.
TEST(PlainTableReads, AListingSeesATableTheLoopDeviceHoldsUnwritten) {
  if (!disk_test::IsRoot()) GTEST_SKIP() << "needs root: attaches a loop device";
  test_support::TempDir folder;
  std::string image = folder.path() + "/disk.img";
  test_support::WriteFile(image, "");
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(64 * MiB)), 0);
  disk_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.attached());
  // An MBR with one primary partition (type 0x83, 1 MiB in, 8 MiB long).
  std::string mbr(512, '\0');
  const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x40, 0, 0};
  mbr.replace(446, 16, reinterpret_cast<const char*>(entry), 16);
  mbr[440] = 0x78;
  mbr[510] = static_cast<char>(0x55);
  mbr[511] = static_cast<char>(0xAA);
  // Held open, so that closing the writer is not the device's last close (which flushes it).
  int holder = open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
  int writer = open(loop.path().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(holder >= 0 && writer >= 0);
  EXPECT_EQ(pwrite(writer, mbr.data(), mbr.size(), 0), 512);
  close(writer);
  EXPECT_EQ(ReadBytes(image, 510, 2), std::string(2, '\0')) << "the write already reached the image";
  linux_vds::DiskLayout listed, libfdisk;
  EXPECT_EQ(linux_vds::ReadDiskLayoutWithLibfdisk(loop.path(), &libfdisk), S_OK);
  EXPECT_EQ(linux_vds::ReadDiskLayout(loop.path(), &listed), S_OK);
  close(holder);
  EXPECT_EQ(static_cast<int>(listed.style), static_cast<int>(linux_vds::TableStyle::kMbr));
  EXPECT_EQ(listed.mbr_signature, 0x78u);
  EXPECT_EQ(listed.partitions.size(), 1u);
  ExpectSameLayout(listed, libfdisk);
}

// A listing must not wait on the open of a loop device's image by its path, where the device
// itself answers: the path the driver keeps may lead through a file system that stops
// answering, or past an on-access scanner that holds every open (here a fanotify listener
// that never replies, in a child of the test's own, on the test's image only).
TEST(PlainTableReads, AListingDoesNotWaitOnTheOpenOfALoopDevicesImage) {
  if (!disk_test::IsRoot()) GTEST_SKIP() << "needs root: attaches a loop device, listens to fanotify";
  test_support::TempDir folder;
  std::string image = folder.path() + "/disk.img";
  test_support::WriteFile(image, "");
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(64 * MiB)), 0);
  disk_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.attached());
  ASSERT_EQ(disk_test::RunCommand("printf 'label: dos\\nstart=2048, size=8192\\n' | sfdisk -q " + loop.path()).exit_code, 0);
  constexpr char kNoFanotify = 2;  // qemu-user answers ENOSYS
  int ready[2], release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  pid_t listener = fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    close(ready[0]);
    close(release[1]);
    int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    char marked = group >= 0 && fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, image.c_str()) == 0;
    if (group < 0 && errno == ENOSYS) marked = kNoFanotify;
    if (write(ready[1], &marked, 1) != 1) _exit(1);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);  // the group goes with the process, and every open it held is let through
  }
  close(ready[1]);
  close(release[0]);
  char marked = 0;
  bool listening = read(ready[0], &marked, 1) == 1 && marked == 1;
  close(ready[0]);
  std::future<HRESULT> listing;
  if (listening) {
    listing = std::async(std::launch::async, [&] {
      linux_vds::DiskLayout listed;
      HRESULT status = linux_vds::ReadDiskLayout(loop.path(), &listed);
      return SUCCEEDED(status) && listed.partitions.size() != 1 ? E_FAIL : status;
    });
    EXPECT_EQ(listing.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the listing still waits after 10 s on the open of the loop device's image";
  }
  close(release[1]);
  int wait_status = 0;
  waitpid(listener, &wait_status, 0);
  if (marked == kNoFanotify) GTEST_SKIP() << "no fanotify on this system (an emulator's)";
  ASSERT_TRUE(listening) << "the fanotify listener could not mark the image";
  EXPECT_EQ(listing.get(), S_OK);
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
