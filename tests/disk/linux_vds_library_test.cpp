// SPDX-License-Identifier: Apache-2.0
// The disk library's whole job on Linux, through the shared library as a host loads it:
// InitializeDisk and GetDiskList, then partitions, volume GUID paths, unique ids and a mount
// folder through the three volume exports and the Linux volume service, on loop devices the
// test attaches (root only). sfdisk, sgdisk, blkid and findmnt confirm what the library says.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/dynamic_library.h"
#include "platform/linux/disk_number.h"
#include "platform/linux/kernel_partitions.h"
#include "platform/posix/handles.h"
#include "tests/common/log_texts.h"
#include "tests/common/test_support.h"
#include "tests/disk/disk_test_support.h"
#include "tests/disk/scratch_disk.h"
#include "tivolan.h"

namespace {

using namespace log_texts;

constexpr uint64_t MiB = 1024 * 1024;
constexpr int32_t kGpt = 1, kMbr = 0;
constexpr int32_t kMsr = 2, kBasicData = 3;
constexpr int32_t kExistsAtRange = static_cast<int32_t>(0x80042563);
constexpr int32_t kUnexpected = static_cast<int32_t>(0x8000FFFF);

std::string Output(const std::string& command) { return disk_test::RunCommand(command).output; }

// The field of `sfdisk --dump` for one partition ("start", "size", "type", "uuid"), or the
// flag "bootable" as "yes".
std::string DumpField(const std::string& device, int number, const std::string& field) {
  std::string dump = Output("sfdisk --dump " + device);
  std::size_t line = dump.find(device + "p" + std::to_string(number) + " :");
  if (line == std::string::npos) return "";
  std::string text = dump.substr(line, dump.find('\n', line) - line);
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  if (field == "bootable") return text.find(",bootable") != std::string::npos ? "yes" : "no";
  std::size_t at = text.find(field + "=");
  if (at == std::string::npos) return "";
  at += field.size() + 1;
  return text.substr(at, text.find(',', at) - at);
}

std::string BlkidValue(const std::string& device, const std::string& name) {
  std::string value = Output("blkid -p -o value -s " + name + " " + device);
  return value.substr(0, value.find('\n'));
}

// The GUID text inside \\?\Volume{GUID}\, or "" when the path has another form.
std::string GuidOfPath(const std::string& path) {
  const std::string prefix = "\\\\?\\Volume{";
  if (path.size() != prefix.size() + 36 + 2 || path.compare(0, prefix.size(), prefix) != 0 ||
      path.compare(path.size() - 2, 2, "}\\") != 0) {
    return "";
  }
  return path.substr(prefix.size(), 36);
}

// Partitions as (start, size) in 512-byte units, sorted: from the table (sfdisk --dump,
// on a disk of 512-byte sectors) and from the kernel's list (sysfs).
using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

Extents TablePartitions(const std::string& device) {
  Extents found;
  std::string dump = Output("sfdisk --dump " + device);
  for (std::size_t at = dump.find(device + "p"); at != std::string::npos; at = dump.find(device + "p", at + 1)) {
    unsigned long long start = 0, size = 0;
    if (std::sscanf(dump.c_str() + dump.find(':', at), ": start= %llu, size= %llu", &start, &size) == 2)
      found.emplace_back(start, size);
  }
  std::sort(found.begin(), found.end());
  return found;
}

Extents KernelPartitions(const std::string& kernel_name) {
  Extents found;
  std::string folder = "/sys/block/" + kernel_name + "/";
  for (int number = 1; number <= 16; ++number) {
    std::string entry = folder + kernel_name + "p" + std::to_string(number) + "/";
    if (access(entry.c_str(), F_OK) != 0) continue;
    found.emplace_back(std::stoull(test_support::ReadFile(entry + "start")), std::stoull(test_support::ReadFile(entry + "size")));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The partitions libblkid reads from the table (partx), as blkid, partx and udev see them.
Extents BlkidPartitions(const std::string& device) {
  Extents found;
  std::string listing = Output("partx --noheadings --raw -o START,SECTORS " + device);
  unsigned long long start = 0, size = 0;
  for (const char* line = listing.c_str(); std::sscanf(line, "%llu %llu", &start, &size) == 2;) {
    found.emplace_back(start, size);
    const char* next = std::strchr(line, '\n');
    if (!next) break;
    line = next + 1;
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The table is sound by both checkers, and the kernel lists exactly what it holds.
void ExpectSoundTable(const std::string& device, const std::string& kernel_name, int32_t style) {
  disk_test::CommandResult verify = disk_test::RunCommand("sfdisk --verify " + device);
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  if (style == kGpt) {
    std::string checked = Output("sgdisk --verify " + device);
    EXPECT_NE(checked.find("No problems found"), std::string::npos) << checked;
  }
  EXPECT_EQ(KernelPartitions(kernel_name), TablePartitions(device));
}

// Moves the boot record of the logical partition at logical (not the first) from a MiB to
// 63 sectors in front of it, where tools of the older alignment put it: the link of the
// record before it and its own entry follow. The partitions stay where they are.
bool MoveBootRecord(const std::string& device, uint64_t container, uint64_t logical) {
  auto field = [](unsigned char* sector, int entry, int at) { return sector + 446 + 16 * entry + at; };
  auto get = [&](unsigned char* sector, int entry, int at) {
    uint32_t value;
    std::memcpy(&value, field(sector, entry, at), 4);
    return uint64_t{value} * 512;
  };
  auto set = [&](unsigned char* sector, int entry, int at, uint64_t bytes) {
    uint32_t value = static_cast<uint32_t>(bytes / 512);
    std::memcpy(field(sector, entry, at), &value, 4);
  };
  int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
  unsigned char before[512], record[512], zero[512] = {};
  uint64_t before_at = container, old_at = 0, new_at = logical - 63 * 512;
  bool found = false;
  for (int step = 0; fd >= 0 && !found && step < 16; ++step) {
    if (pread(fd, before, 512, static_cast<off_t>(before_at)) != 512 || get(before, 1, 8) == 0) break;
    old_at = container + get(before, 1, 8);
    if (pread(fd, record, 512, static_cast<off_t>(old_at)) != 512) break;
    found = old_at + get(record, 0, 8) == logical;
    if (!found) before_at = old_at;
  }
  bool done = false;
  if (found) {
    set(before, 1, 8, new_at - container);
    set(before, 1, 12, get(before, 1, 12) + (old_at - new_at));
    set(record, 0, 8, logical - new_at);
    done = pwrite(fd, record, 512, static_cast<off_t>(new_at)) == 512 && pwrite(fd, zero, 512, static_cast<off_t>(old_at)) == 512 &&
           pwrite(fd, before, 512, static_cast<off_t>(before_at)) == 512 && fsync(fd) == 0;
  }
  if (fd >= 0) close(fd);
  return done;
}

// One creation in a process of its own (disk_race_host), told when to start.
class RacingProcess {
 public:
  RacingProcess(const std::string& disk_name, uint64_t offset, uint64_t size, int32_t style, int32_t type)
      : child_({test_support::JoinPath(test_support::ExecutableDir(), "disk_race_host"), disk_name,
                std::to_string(offset), std::to_string(size), std::to_string(style), std::to_string(type)}) {}

  bool WaitReady() { return child_.started() && child_.ReadLine() == "ready"; }
  void Go() { EXPECT_TRUE(child_.Write("g")); }
  // "STATUS PATH" as the host printed it.
  std::string Result() { return child_.ReadLine(); }

 private:
  disk_test::PipedChild child_;
};

// The test's loop device over a sparse image, and the library loaded as a host loads it.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_test::IsRoot()) GTEST_SKIP() << "needs root: attaches loop devices and partitions them";
    disk_ = std::make_unique<disk_test::ScratchDisk>(64 * MiB);
    ASSERT_TRUE(disk_->attached());
    ASSERT_TRUE(library_.loaded());
    initialize_disk_ = library_.Get<decltype(&InitializeDisk)>("InitializeDisk");
    get_disk_list_ = library_.Get<decltype(&GetDiskList)>("GetDiskList");
    create_ = library_.Get<decltype(&VDSCreatePartition)>("VDSCreatePartition");
    unique_id_ = library_.Get<decltype(&VDSGetVolumeUniqueIdByVolumePathName)>("VDSGetVolumeUniqueIdByVolumePathName");
    add_access_path_ = library_.Get<decltype(&VDSAddAccessPath)>("VDSAddAccessPath");
    ASSERT_TRUE(initialize_disk_ && get_disk_list_ && create_ && unique_id_ && add_access_path_);
  }

  const std::string& device() const { return disk_->path(); }
  std::string Partition(int number) const { return disk_->PartitionPath(number); }

  // Initialises the disk as a host does (opens it, InitializeDisk, closes it) and finds its
  // name: a loop device reports no serial number, so GetDiskList leaves it out and the
  // name comes from the disk-number rule that GetDiskList and the service share.
  void Initialize(int32_t style) {
    {
      disk_test::OpenedFile disk(device(), true);
      ASSERT_TRUE(disk.valid());
      ASSERT_NE(initialize_disk_(disk.handle(), style), 0);
    }
    DiskMap disks;
    ASSERT_EQ(get_disk_list_(&disks), 1);
    struct stat node;
    ASSERT_EQ(stat(device().c_str(), &node), 0);
    disk_name_ = platform::DiskNameOfNumber(platform::DiskNumberOfDevice(node.st_rdev));
    for (const auto& entry : disks) EXPECT_NE(entry.second, disk_name_) << "a loop device has no serial number";
  }

  // VDSCreatePartition; path receives the volume GUID path.
  int32_t Create(uint64_t offset, uint64_t size, int32_t style, int32_t type, std::string* path, int32_t boot = 0) {
    char buffer[260] = "untouched";
    int32_t status = create_(disk_name_.c_str(), offset, size, style, type, boot, buffer, sizeof(buffer));
    *path = buffer;
    return status;
  }

  std::vector<uint8_t> UniqueId(const std::string& path) {
    uint8_t id[256] = {};
    uint32_t size = 0;
    EXPECT_EQ(unique_id_(path.c_str(), &size, id), 0) << path;
    return std::vector<uint8_t>(id, id + std::min<uint32_t>(size, sizeof(id)));
  }

  int32_t AddAccessPath(const std::string& volume_path, const std::string& folder) {
    std::u16string wide(folder.begin(), folder.end());
    return add_access_path_(volume_path.c_str(), wide.c_str());
  }

  // Four creations on the empty disk at one moment, 8 MiB each from 1 MiB on: two from
  // processes of their own, two from threads of this one. Each must find its own place.
  void RaceFourCreations(int32_t style, int32_t type) {
    ASSERT_NO_FATAL_FAILURE(Initialize(style));
    const uint64_t size = 8 * MiB;
    auto offset_of = [](int slot) { return (1 + 8 * static_cast<uint64_t>(slot)) * MiB; };
    RacingProcess first(disk_name_, offset_of(0), size, style, type), second(disk_name_, offset_of(1), size, style, type);
    ASSERT_TRUE(first.WaitReady() && second.WaitReady()) << "disk_race_host did not start";
    std::promise<void> start;
    std::shared_future<void> started = start.get_future().share();
    std::vector<std::future<std::string>> threads;
    for (int slot = 2; slot < 4; ++slot) {
      threads.push_back(std::async(std::launch::async, [&, slot] {
        started.wait();
        std::string path;
        int32_t status = Create(offset_of(slot), size, style, type, &path);
        return std::to_string(status) + " " + path;
      }));
    }
    start.set_value();
    first.Go();
    second.Go();
    std::vector<std::string> results = {first.Result(), second.Result(), threads[0].get(), threads[1].get()};
    Extents expected;
    for (int slot = 0; slot < 4; ++slot) {
      EXPECT_EQ(results[slot].substr(0, 2), "0 ") << "slot " << slot << ": " << results[slot];
      EXPECT_NE(GuidOfPath(results[slot].substr(results[slot].find(' ') + 1)), "") << results[slot];
      expected.emplace_back(offset_of(slot) / 512, size / 512);
    }
    EXPECT_EQ(TablePartitions(device()), expected) << "every partition in the table";
    ExpectSoundTable(device(), disk_->kernel_name(), style);
  }

  std::unique_ptr<disk_test::ScratchDisk> disk_;
  DynamicLibrary library_{test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("tivolan"))};
  decltype(&InitializeDisk) initialize_disk_ = nullptr;
  decltype(&GetDiskList) get_disk_list_ = nullptr;
  decltype(&VDSCreatePartition) create_ = nullptr;
  decltype(&VDSGetVolumeUniqueIdByVolumePathName) unique_id_ = nullptr;
  decltype(&VDSAddAccessPath) add_access_path_ = nullptr;
  std::string disk_name_;
};

TEST_F(LibraryTest, GptPartitionsPathsUniqueIdsAndAMountFolder) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string msr, first, second;
  ASSERT_EQ(Create(1 * MiB, 16 * MiB, kGpt, kMsr, &msr), 0);
  EXPECT_EQ(msr, "") << "an MSR holds no volume: success with an empty path";
  ASSERT_EQ(Create(17 * MiB, 8 * MiB, kGpt, kBasicData, &first), 0);
  ASSERT_EQ(Create(25 * MiB, 8 * MiB, kGpt, kBasicData, &second), 0);

  struct Expected {
    int number;
    const char* start;
    const char* size;
    const char* type;
    std::string path;
  } partitions[] = {
      {1, "2048", "32768", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE", ""},
      {2, "34816", "16384", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", first},
      {3, "51200", "16384", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", second},
  };
  for (const Expected& p : partitions) {
    EXPECT_EQ(DumpField(device(), p.number, "start"), p.start) << p.number;
    EXPECT_EQ(DumpField(device(), p.number, "size"), p.size) << p.number;
    EXPECT_EQ(DumpField(device(), p.number, "type"), p.type) << p.number;
    EXPECT_EQ(BlkidValue(Partition(p.number), "PART_ENTRY_OFFSET"), p.start) << "the kernel knows partition " << p.number;
    if (p.path.empty()) continue;
    // The volume GUID path names the partition's own GUID, and so does its unique id.
    std::string uuid = DumpField(device(), p.number, "uuid");
    EXPECT_EQ(GuidOfPath(p.path), uuid) << p.path;
    std::vector<uint8_t> id = UniqueId(p.path);
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(std::string(id.begin(), id.begin() + 8), "DMIO:ID:");
    char text[40];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id[11],
                  id[10], id[9], id[8], id[13], id[12], id[15], id[14], id[16], id[17], id[18], id[19], id[20], id[21],
                  id[22], id[23]);
    EXPECT_EQ(text, uuid) << "the GUID in its memory layout";
  }
  EXPECT_NE(Output("sgdisk --verify " + device()).find("No problems found"), std::string::npos);

  test_support::LogWatch log;
  std::string again;
  EXPECT_EQ(Create(17 * MiB, 8 * MiB, kGpt, kBasicData, &again), 0);
  EXPECT_EQ(again, first) << "the partition already there, found by its extent";
  std::vector<std::string> entries = log.NewEntries();
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      Error(scope::kCreatePartitionEx, Fill(kUnableToCreatePartitionEx, kExistsAtRange))),
            entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      Info(scope::kCreatePartitionEx, Fill(kFindAExistPartition, "{" + GuidOfPath(first) + "}"))),
            entries.end());
  EXPECT_EQ(Create(18 * MiB, 8 * MiB, kGpt, kBasicData, &again), kExistsAtRange) << "overlapping, not the same";
  EXPECT_EQ(again, "untouched");

  // Calls on several threads at once each build their own connection to the service.
  const std::vector<uint8_t> first_id = UniqueId(first), second_id = UniqueId(second);
  std::atomic<int> right{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; n < 3; ++n) right += UniqueId(t % 2 ? first : second) == (t % 2 ? first_id : second_id);
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(right, 12);

  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(2)).exit_code, 0);
  disk_test::MountFolder target, busy;
  test_support::WriteFile(busy.path() + "/file", "x");
  EXPECT_EQ(AddAccessPath(first, "X:\\"), static_cast<int32_t>(0x80042400)) << "no drive letters: VDS_E_NOT_SUPPORTED";
  EXPECT_EQ(AddAccessPath(first, busy.path()), static_cast<int32_t>(0x80070091)) << "not empty: ERROR_DIR_NOT_EMPTY";
  EXPECT_EQ(AddAccessPath(second, target.path()), static_cast<int32_t>(0x80042425)) << "no file system on it";
  ASSERT_EQ(AddAccessPath(first, target.path()), 0);
  EXPECT_EQ(Output("findmnt -n -o SOURCE,FSTYPE " + target.path()), Partition(2) + " ext4\n");
  EXPECT_EQ(disk_test::RunCommand("umount " + target.path()).exit_code, 0);
  EXPECT_FALSE(target.IsMounted());
}

TEST_F(LibraryTest, MbrPrimaryExtendedAndLogicalPartitions) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  uint32_t signature = static_cast<uint32_t>(std::stoul(BlkidValue(device(), "PTUUID"), nullptr, 16));
  std::string primary, extended, logical;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 7, &primary, 0x80), 0);
  ASSERT_EQ(Create(16 * MiB, 32 * MiB, kMbr, 15, &extended), 0);
  EXPECT_EQ(extended, "") << "an extended partition holds no volume: success with an empty path";
  ASSERT_EQ(Create(17 * MiB, 4 * MiB, kMbr, 7, &logical), 0);
  EXPECT_NE(GuidOfPath(primary), "");
  EXPECT_NE(GuidOfPath(logical), "");
  EXPECT_NE(primary, logical);

  struct Expected {
    int number;
    const char* start;
    const char* size;
    const char* type;
    const char* bootable;
  } partitions[] = {
      {1, "2048", "16384", "7", "yes"},
      {2, "32768", "65536", "f", "no"},
      {5, "34816", "8192", "7", "no"},
  };
  for (const Expected& p : partitions) {
    EXPECT_EQ(DumpField(device(), p.number, "start"), p.start) << p.number;
    EXPECT_EQ(DumpField(device(), p.number, "size"), p.size) << p.number;
    EXPECT_EQ(DumpField(device(), p.number, "type"), p.type) << p.number;
    EXPECT_EQ(DumpField(device(), p.number, "bootable"), p.bootable) << p.number;
  }
  EXPECT_EQ(BlkidValue(Partition(5), "PART_ENTRY_OFFSET"), "34816") << "the kernel knows the logical partition";

  const std::pair<std::string, uint64_t> volumes[] = {{primary, 1 * MiB}, {logical, 17 * MiB}};
  for (const auto& [path, offset] : volumes) {
    std::vector<uint8_t> expected;
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(signature >> (8 * i)));
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(offset >> (8 * i)));
    EXPECT_EQ(UniqueId(path), expected) << "signature and start, little-endian: " << path;
  }

  std::string again;
  EXPECT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 7, &again), 0);
  EXPECT_EQ(again, primary);
  EXPECT_EQ(Create(17 * MiB, 4 * MiB, kMbr, 7, &again), 0);
  EXPECT_EQ(again, logical) << "a logical partition is found again too";
  EXPECT_EQ(Create(16 * MiB, 32 * MiB, kMbr, 15, &again), 0);
  EXPECT_EQ(again, "") << "and the extended one, as before";
}

// Logical partitions created in any order of their offsets: each one a link of a chain of
// boot records that every reader of tables follows to its end. libblkid (blkid, partx, udev)
// stops at a link that does not lead further into the extended partition ("EBR link does
// not advance"), and every partition from there on is then missing for it.
// The ones behind a new one move up a number, in the table and in the kernel's list alike;
// while one of them is held open the kernel could not renumber it, and the request is
// refused with nothing written.
TEST_F(LibraryTest, LogicalPartitionsInAnyOrderStayInEveryReadersChain) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  std::string path, paths[3];
  ASSERT_EQ(Create(16 * MiB, 32 * MiB, kMbr, 0x05, &path), 0);
  ASSERT_EQ(Create(17 * MiB, 4 * MiB, kMbr, 0x83, &paths[0]), 0);
  ASSERT_EQ(Create(30 * MiB, 4 * MiB, kMbr, 0x83, &paths[2]), 0);
  {
    const std::string table = Output("sfdisk --dump " + device());
    disk_test::OpenedFile held(Partition(6), false);
    ASSERT_TRUE(held.valid());
    test_support::LogWatch log;
    EXPECT_EQ(Create(24 * MiB, 4 * MiB, kMbr, 0x83, &path), kUnexpected) << "the partition at 30 MiB is held open";
    std::vector<std::string> lines = log.NewEntries();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find(log_texts::Fill(log_texts::kUnableToCreatePartitionEx, -2147212269)) != std::string::npos;  // VDS_E_DEVICE_IN_USE
    }));
    EXPECT_EQ(Output("sfdisk --dump " + device()), table) << "refused, yet written";
    EXPECT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 0x83, &path), 0) << "a primary partition moves no logical one";
  }
  ASSERT_EQ(Create(24 * MiB, 4 * MiB, kMbr, 0x83, &paths[1]), 0);
  EXPECT_EQ(BlkidPartitions(device()), TablePartitions(device())) << "libblkid reads another table than libfdisk";
  disk_test::CommandResult verify = disk_test::RunCommand("sfdisk --verify " + device());
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  for (int number = 5; number <= 8; ++number) {
    SCOPED_TRACE(number);
    const std::string entry = "/sys/block/" + disk_->kernel_name() + "/" + disk_->kernel_name() + "p" +
                              std::to_string(number) + "/start";
    std::string start = DumpField(device(), number, "start");
    EXPECT_EQ(access(entry.c_str(), F_OK) == 0, !start.empty()) << "the kernel lists what the table holds";
    if (!start.empty()) {
      EXPECT_EQ(start + "\n", test_support::ReadFile(entry)) << "under the table's number";
    }
  }
  // Each path still names its own partition, wherever its number went.
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(7)).exit_code, 0);
  disk_test::MountFolder folder;
  EXPECT_EQ(AddAccessPath(paths[2], folder.path()), 0);
  EXPECT_EQ(Output("findmnt -n -o SOURCE " + folder.path()), Partition(7) + "\n");
}

// Logical partitions created in shuffled orders: after every creation the kernel lists
// what the table holds, libblkid reads the whole chain, sfdisk finds the table sound, and
// every volume made before keeps its unique id.
TEST_F(LibraryTest, LogicalPartitionsInShuffledOrdersKeepEveryVolume) {
  constexpr int kLogicals = 6;
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string path;
    ASSERT_EQ(Create(8 * MiB, 56 * MiB, kMbr, 0x05, &path), 0);
    std::vector<int> slots(kLogicals);
    for (int slot = 0; slot < kLogicals; ++slot) slots[slot] = slot;
    std::shuffle(slots.begin(), slots.end(), std::mt19937(seed));
    std::vector<std::pair<std::string, std::vector<uint8_t>>> volumes;
    for (int slot : slots) {
      SCOPED_TRACE("logical at " + std::to_string(9 + 8 * slot) + " MiB");
      ASSERT_EQ(Create((9 + 8 * static_cast<uint64_t>(slot)) * MiB, 6 * MiB, kMbr, 0x83, &path), 0);
      volumes.emplace_back(path, UniqueId(path));
      disk_test::CommandResult verify = disk_test::RunCommand("sfdisk --verify " + device());
      EXPECT_EQ(verify.exit_code, 0) << verify.output;
      Extents table = TablePartitions(device()), kernel = KernelPartitions(disk_->kernel_name());
      EXPECT_EQ(BlkidPartitions(device()), table);
      ASSERT_FALSE(table.empty());
      ASSERT_FALSE(kernel.empty());
      table.erase(table.begin());  // the extended partition, which the kernel lists 2 units long
      kernel.erase(kernel.begin());
      EXPECT_EQ(kernel, table) << "the kernel lists the logical partitions the table holds";
      for (const auto& [volume, id] : volumes) EXPECT_EQ(UniqueId(volume), id) << volume;
    }
  }
}

// A logical partition added in front of others moves them up a number, which the kernel
// will not do while one of them is held. Whatever holds it, the creation is refused with the
// disk byte for byte as it was, the kernel's list as it was and the read-only flag of a
// moved partition that is not held set again. Held: a mapping whose descriptor is closed
// (found before anything is dropped), and a descriptor of a node outside /dev (found only
// by the kernel's refusal, after the partition in front of it was dropped).
TEST_F(LibraryTest, HeldLogicalPartitionThatWouldMoveIsRefusedWithTheDiskAsItWas) {
  enum Holder { kMapping, kNodeElsewhere };
  for (Holder holder : {kMapping, kNodeElsewhere}) {
    SCOPED_TRACE(holder == kMapping ? "mapped, its descriptor closed" : "open through a node outside /dev");
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string path;
    ASSERT_EQ(Create(16 * MiB, 40 * MiB, kMbr, 0x05, &path), 0);
    for (uint64_t at : {17, 30, 40}) ASSERT_EQ(Create(at * MiB, 4 * MiB, kMbr, 0x83, &path), 0);
    const std::string moved = "/sys/block/" + disk_->kernel_name() + "/" + disk_->kernel_name() + "p6/";
    {
      disk_test::OpenedFile sixth(Partition(6), false);
      int read_only = 1;
      ASSERT_TRUE(sixth.valid() && ioctl(TivolanFdFromHandle(sixth.handle()), BLKROSET, &read_only) == 0);
    }
    test_support::TempDir folder;
    const std::string copy = test_support::JoinPath(folder.path(), "before.img");
    ASSERT_EQ(disk_test::RunCommand("cp --sparse=always " + device() + " " + copy).exit_code, 0);
    const std::string table = Output("sfdisk --dump " + device());
    const Extents kernel_before = KernelPartitions(disk_->kernel_name());
    const std::string moved_start = test_support::ReadFile(moved + "start");

    void* mapping = MAP_FAILED;
    int held = -1;
    if (holder == kMapping) {
      int fd = open(Partition(7).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      mapping = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
      close(fd);
      ASSERT_NE(mapping, MAP_FAILED);
    } else {
      struct stat seventh;
      ASSERT_EQ(stat(Partition(7).c_str(), &seventh), 0);
      const std::string node = test_support::JoinPath(folder.path(), "seventh");
      ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, seventh.st_rdev), 0);
      held = open(node.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
    }
    test_support::LogWatch log;
    EXPECT_EQ(Create(24 * MiB, 4 * MiB, kMbr, 0x83, &path), kUnexpected) << "the partition at 40 MiB is held";
    std::vector<std::string> lines = log.NewEntries();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find(log_texts::Fill(log_texts::kUnableToCreatePartitionEx, -2147212269)) != std::string::npos;  // VDS_E_DEVICE_IN_USE
    })) << "refused as a device in use: " << testing::PrintToString(lines);
    disk_test::CommandResult compared = disk_test::RunCommand("cmp " + device() + " " + copy);
    EXPECT_EQ(compared.exit_code, 0) << "refused, yet the disk changed: " << compared.output;
    EXPECT_EQ(Output("sfdisk --dump " + device()), table);
    EXPECT_EQ(disk_test::RunCommand("sfdisk --verify " + device()).exit_code, 0);
    EXPECT_EQ(KernelPartitions(disk_->kernel_name()), kernel_before);
    EXPECT_EQ(test_support::ReadFile(moved + "start"), moved_start) << "the sixth partition is listed as before";
    EXPECT_EQ(test_support::ReadFile(moved + "ro"), "1\n") << "the sixth partition lost its read-only flag";

    if (mapping != MAP_FAILED) munmap(mapping, 4096);
    if (held >= 0) close(held);
    ASSERT_EQ(Create(24 * MiB, 4 * MiB, kMbr, 0x83, &path), 0) << "nothing holds the disk now";
    EXPECT_EQ(disk_test::RunCommand("sfdisk --verify " + device()).exit_code, 0);
    Extents listed = TablePartitions(device()), kernel = KernelPartitions(disk_->kernel_name());
    ASSERT_EQ(listed.size(), 5u);
    ASSERT_EQ(kernel.size(), 5u);
    EXPECT_EQ(Extents(kernel.begin() + 1, kernel.end()), Extents(listed.begin() + 1, listed.end()))
        << "the kernel lists the logical partitions the table holds";
  }
}

// The kernel refuses a partition only after the table holding it is written; here because
// it lists one that no table holds (a stale entry, added with BLKPG, held open so that the
// call's own mending cannot drop it) over the new one's range. The creation fails and the
// disk gets back every byte the write changed: the GPT's headers and entry arrays, the MBR,
// and the extended partition's chain of boot records when a logical partition was put in
// front of others.
TEST_F(LibraryTest, KernelRefusalAfterWritingLeavesTheDiskAsItWas) {
  struct Case {
    const char* what;
    int32_t style;
    uint64_t offset;
    bool older_chain;  // the last logical partition's boot record where older tools put it
  } cases[] = {{"GPT", kGpt, 24 * MiB, false},
               {"MBR primary", kMbr, 8 * MiB, false},
               {"MBR logical in front of others", kMbr, 24 * MiB, false},
               {"MBR logical last, behind an older tool's record", kMbr, 48 * MiB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Initialize(c.style));
    std::string path;
    if (c.style == kMbr) {
      ASSERT_EQ(Create(16 * MiB, 40 * MiB, kMbr, 0x05, &path), 0);
    }
    for (uint64_t at : {17, 30, 40}) ASSERT_EQ(Create(at * MiB, 4 * MiB, c.style, c.style == kGpt ? kBasicData : 0x83, &path), 0);
    if (c.older_chain) {
      ASSERT_TRUE(MoveBootRecord(device(), 16 * MiB, 40 * MiB));
      ASSERT_EQ(disk_test::RunCommand("sfdisk --verify " + device()).exit_code, 0);
    }
    constexpr int kStale = 15;
    disk_test::OpenedFile disk(device(), false);
    ASSERT_TRUE(disk.valid());
    auto change = [&](int operation, uint64_t offset, uint64_t size) {
      return platform::ChangeKernelPartition(TivolanFdFromHandle(disk.handle()), operation, kStale, offset, size);
    };
    ASSERT_EQ(change(BLKPG_ADD_PARTITION, c.offset + MiB, MiB), 0) << "the stale entry could not be added";
    auto held = std::make_unique<disk_test::HeldKernelPartition>(disk_->kernel_name(), kStale);
    ASSERT_TRUE(held->held()) << "the stale entry could not be held open";
    test_support::TempDir folder;
    const std::string copy = test_support::JoinPath(folder.path(), "before.img");
    ASSERT_EQ(disk_test::RunCommand("cp --sparse=always " + device() + " " + copy).exit_code, 0);
    const std::string table = Output("sfdisk --dump " + device());
    const Extents kernel_before = KernelPartitions(disk_->kernel_name());

    EXPECT_EQ(Create(c.offset, 4 * MiB, c.style, c.style == kGpt ? kBasicData : 0x83, &path), kUnexpected);
    disk_test::CommandResult compared = disk_test::RunCommand("cmp " + device() + " " + copy);
    EXPECT_EQ(compared.exit_code, 0) << "failed, yet the disk changed: " << compared.output;
    EXPECT_EQ(Output("sfdisk --dump " + device()), table);
    EXPECT_EQ(KernelPartitions(disk_->kernel_name()), kernel_before) << "the kernel lists what it listed";
    held.reset();
    EXPECT_EQ(change(BLKPG_DEL_PARTITION, 0, 0), 0);
  }
}

// A logical partition's boot record goes a MiB (the alignment grain) in front of it, and
// libfdisk would put it there even inside the partition in front, overwriting a sector of
// its data. Such a creation is refused with nothing written, whether the record is the new
// partition's own or that of one behind it, chained again; the same partition asked for
// where its records have room is created.
TEST_F(LibraryTest, LogicalPartitionWithoutRoomForItsBootRecordIsRefused) {
  struct Case {
    const char* what;
    uint64_t offset, size;  // refused
    uint64_t fitting_offset, fitting_size;
  } cases[] = {
      {"its own record inside the partition in front", 34 * MiB + MiB / 2, 2 * MiB, 35 * MiB, 2 * MiB},
      {"the record of the one behind inside it", 26 * MiB, 3 * MiB + MiB / 2, 26 * MiB, 3 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string path;
    ASSERT_EQ(Create(16 * MiB, 40 * MiB, kMbr, 0x05, &path), 0);
    for (uint64_t at : {17, 30}) ASSERT_EQ(Create(at * MiB, 4 * MiB, kMbr, 0x83, &path), 0);
    test_support::TempDir folder;
    const std::string copy = test_support::JoinPath(folder.path(), "before.img");
    ASSERT_EQ(disk_test::RunCommand("cp --sparse=always " + device() + " " + copy).exit_code, 0);
    const Extents kernel_before = KernelPartitions(disk_->kernel_name());
    test_support::LogWatch log;
    EXPECT_EQ(Create(c.offset, c.size, kMbr, 0x83, &path), kUnexpected);
    std::vector<std::string> lines = log.NewEntries();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find(log_texts::Fill(log_texts::kUnableToCreatePartitionEx, -2147212282)) != std::string::npos;  // VDS_E_INVALID_SPACE
    })) << testing::PrintToString(lines);
    disk_test::CommandResult compared = disk_test::RunCommand("cmp " + device() + " " + copy);
    EXPECT_EQ(compared.exit_code, 0) << "refused, yet the disk changed: " << compared.output;
    EXPECT_EQ(KernelPartitions(disk_->kernel_name()), kernel_before);
    EXPECT_EQ(Create(c.fitting_offset, c.fitting_size, kMbr, 0x83, &path), 0);
    EXPECT_EQ(disk_test::RunCommand("sfdisk --verify " + device()).exit_code, 0);
    EXPECT_EQ(TablePartitions(device()).size(), 4u);
  }
}

// A partition that holds no volume (GPT Microsoft Reserved, MBR extended) has no volume id:
// it is never taken for a volume whose id happens to be all zeros, here a GPT partition on
// another disk whose unique GUID is zero (sfdisk and sgdisk write one when asked).
TEST_F(LibraryTest, NoVolumeIsNeverAnotherDisksVolumeOfZeroId) {
  disk_test::ScratchDisk other(64 * MiB);
  ASSERT_TRUE(other.attached());
  ASSERT_EQ(disk_test::RunCommand("printf 'label: gpt\\nstart=2048, size=16384, uuid=00000000-0000-0000-0000-000000000000\\n'"
                                  " | sfdisk -q " + other.path()).exit_code, 0);
  if (access(other.PartitionPath(1).c_str(), F_OK) != 0) disk_test::RunCommand("partx -a " + other.path());
  ASSERT_EQ(access(other.PartitionPath(1).c_str(), F_OK), 0) << "the kernel lists the other disk's partition";
  const std::pair<int32_t, int32_t> no_volume[] = {{kGpt, kMsr}, {kMbr, 0x05}, {kMbr, 0x0F}};
  for (const auto& [style, type] : no_volume) {
    SCOPED_TRACE("style " + std::to_string(style) + ", type " + std::to_string(type));
    ASSERT_NO_FATAL_FAILURE(Initialize(style));
    std::string path;
    EXPECT_EQ(Create(1 * MiB, 16 * MiB, style, type, &path), 0);
    EXPECT_EQ(path, "") << "another disk's volume handed out for a partition without one";
    EXPECT_EQ(DumpField(device(), 1, "start"), "2048");
  }
}

// Every extended type is an extended partition to the host too: success, no volume path.
// Requests the table cannot hold as asked are refused with nothing written: a type or boot
// indicator beyond a byte (never cut to another), a protective type that would make the
// disk read as a GPT without one.
TEST_F(LibraryTest, MbrExtendedTypesAndRefusedTypes) {
  constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);
  for (int32_t type : {0x05, 0x0F, 0x85}) {
    SCOPED_TRACE(type);
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string path;
    EXPECT_EQ(Create(16 * MiB, 32 * MiB, kMbr, type, &path), 0);
    EXPECT_EQ(path, "");
    char hex[8];
    std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(type));
    EXPECT_EQ(DumpField(device(), 1, "type"), hex);
  }
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  std::string before = test_support::ReadFile(disk_->image()).substr(0, 1 * MiB);
  struct Case {
    const char* what;
    int32_t type, boot;
  } refusals[] = {{"protective type", 0xEE, 0}, {"type above 255", 0x107, 0}, {"boot indicator above 255", 7, 0x100},
                  {"negative type", -249, 0}};
  for (const Case& c : refusals) {
    std::string path;
    EXPECT_EQ(Create(1 * MiB, 8 * MiB, kMbr, c.type, &path, c.boot), kInvalidArg) << c.what;
    EXPECT_EQ(path, "untouched") << c.what;
  }
  EXPECT_EQ(test_support::ReadFile(disk_->image()).substr(0, 1 * MiB), before) << "nothing written";
  EXPECT_EQ(KernelPartitions(disk_->kernel_name()), Extents{});
  std::string path;
  EXPECT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 7, &path), 0) << "the disk still counts as initialised";
  EXPECT_NE(GuidOfPath(path), "");
}

bool IsMountRoot(const std::string& path) {
  struct statx info;
  return statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) == 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// What a folder access path must be, through the host's export: refusals mount nothing
// anywhere (not at the path, not at what a conversion or a link would make of it).
TEST_F(LibraryTest, AccessPathRules) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 16 * MiB, kGpt, kBasicData, &volume), 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(1)).exit_code, 0);
  test_support::TempDir base;
  auto folder = [&](const std::string& relative) {
    std::string path = base.path() + "/" + relative;
    EXPECT_EQ(disk_test::RunCommand("mkdir -p '" + path + "'").exit_code, 0) << path;
    return path;
  };
  // 300 units: nested folders, each name within the file system's limit.
  std::string long_path = folder("");
  while (long_path.size() < 300) long_path = folder(long_path.substr(base.path().size() + 1) + "/" +
                                                    std::string(std::min<std::size_t>(100, 299 - long_path.size()), 'd'));
  ASSERT_EQ(long_path.size(), 300u);
  std::string repaired = folder("a\xEF\xBF\xBD");  // what U+D800 alone would become: U+FFFD
  std::string target = folder("target");
  ASSERT_EQ(symlink(target.c_str(), (base.path() + "/link").c_str()), 0);

  struct Case {
    const char* what;
    std::u16string path;
    int32_t expected;
    std::string not_mounted;
  } refusals[] = {
      {"longer than 259 units", std::u16string(long_path.begin(), long_path.end()),
       static_cast<int32_t>(0x80070057), long_path},
      {"a lone surrogate", std::u16string(base.path().begin(), base.path().end()) + u"/a\xD800",
       static_cast<int32_t>(0x80070057), repaired},
      {"a symbolic link as the folder", std::u16string(base.path().begin(), base.path().end()) + u"/link",
       static_cast<int32_t>(0x8007010B), target},
      // A trailing slash makes path lookup follow the last component whatever O_NOFOLLOW says.
      {"a symbolic link as the folder, with a trailing slash",
       std::u16string(base.path().begin(), base.path().end()) + u"/link/", static_cast<int32_t>(0x8007010B), target},
      {"a symbolic link as the folder, with two slashes",
       std::u16string(base.path().begin(), base.path().end()) + u"/link//", static_cast<int32_t>(0x8007010B), target},
      {"a symbolic link as the folder, with a trailing dot",
       std::u16string(base.path().begin(), base.path().end()) + u"/link/.", static_cast<int32_t>(0x8007010B), target},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(add_access_path_(volume.c_str(), c.path.c_str()), c.expected) << c.what;
    EXPECT_FALSE(IsMountRoot(c.not_mounted)) << c.what << ": mounted at " << c.not_mounted;
    if (IsMountRoot(c.not_mounted)) umount2(c.not_mounted.c_str(), MNT_DETACH);
  }

  // A link earlier in the path is followed, as in /var/run.
  disk_test::MountFolder real;
  test_support::TempDir links;
  std::string real_parent = real.path().substr(0, real.path().rfind('/'));
  ASSERT_EQ(symlink(real_parent.c_str(), (links.path() + "/parent").c_str()), 0);
  ASSERT_EQ(AddAccessPath(volume, links.path() + "/parent/mnt"), 0);
  EXPECT_EQ(Output("findmnt -n -o SOURCE,FSTYPE " + real.path()), Partition(1) + " ext4\n");

  // A folder named with a trailing separator is that folder.
  ASSERT_EQ(umount2(real.path().c_str(), 0), 0);
  EXPECT_EQ(AddAccessPath(volume, real.path() + "/"), 0);
  EXPECT_EQ(Output("findmnt -n -o SOURCE,FSTYPE " + real.path()), Partition(1) + " ext4\n");
}

// Two volumes added at one moment to one empty folder: the folder takes one of them, and
// the other call is refused as for a folder that is already a mount point. Two successes
// would stack the mounts, and the folder would show a volume other than the one its
// caller was told it holds.
TEST_F(LibraryTest, OneFolderTakesOneOfTwoVolumesAddedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string volumes[2];
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volumes[0]), 0);
  ASSERT_EQ(Create(9 * MiB, 8 * MiB, kGpt, kBasicData, &volumes[1]), 0);
  for (int number : {1, 2}) ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(number)).exit_code, 0);
  disk_test::MountFolder folder;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::promise<void> start;
    std::shared_future<void> started = start.get_future().share();
    std::future<int32_t> calls[2];
    for (int v = 0; v < 2; ++v) {
      calls[v] = std::async(std::launch::async, [&, v] {
        started.wait();
        return AddAccessPath(volumes[v], folder.path());
      });
    }
    start.set_value();
    int32_t statuses[2] = {calls[0].get(), calls[1].get()};
    std::string sources = Output("findmnt -n -o SOURCE -M " + folder.path());
    for (int stacked = 0; stacked < 4 && folder.IsMounted(); ++stacked) umount2(folder.path().c_str(), MNT_DETACH);
    EXPECT_EQ((statuses[0] == 0) + (statuses[1] == 0), 1) << statuses[0] << " " << statuses[1] << ", mounted:\n" << sources;
    if (HasFailure()) return;
    EXPECT_EQ(sources, Partition(statuses[0] == 0 ? 1 : 2) + "\n");
  }
}

// Two MBR disks initialised at once, each with a partition at the same offset: each path
// names its own disk's partition. Once both disks carry one signature (written into the
// second), the two partitions share one path, and the path is refused rather than taken to
// mean the first of them.
TEST_F(LibraryTest, SameOffsetOnTwoMbrDisks) {
  disk_test::ScratchDisk other(64 * MiB);
  ASSERT_TRUE(other.attached());
  std::string own_name, other_name, own_path, other_path;
  {
    disk_test::OpenedFile disk(other.path(), true);
    ASSERT_NE(initialize_disk_(disk.handle(), kMbr), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  own_name = disk_name_;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 0x83, &own_path), 0);
  struct stat node;
  ASSERT_EQ(stat(other.path().c_str(), &node), 0);
  disk_name_ = platform::DiskNameOfNumber(platform::DiskNumberOfDevice(node.st_rdev));
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 0x83, &other_path), 0);
  disk_name_ = own_name;
  EXPECT_NE(BlkidValue(device(), "PTUUID"), BlkidValue(other.path(), "PTUUID")) << "signatures of their own";
  EXPECT_NE(own_path, other_path);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + other.PartitionPath(1)).exit_code, 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(1)).exit_code, 0);
  {
    disk_test::MountFolder folder;
    ASSERT_EQ(AddAccessPath(other_path, folder.path()), 0);
    EXPECT_EQ(Output("findmnt -n -o SOURCE " + folder.path()), other.PartitionPath(1) + "\n") << "the disk asked for";
  }

  std::string signature = test_support::ReadFile(disk_->image()).substr(440, 4);
  ASSERT_EQ(signature.size(), 4u);
  {
    int fd = open(other.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, signature.data(), 4, 440), 4);
    close(fd);
  }
  ASSERT_EQ(BlkidValue(device(), "PTUUID"), BlkidValue(other.path(), "PTUUID"));
  disk_test::MountFolder folder;
  EXPECT_EQ(AddAccessPath(own_path, folder.path()), kUnexpected) << "one path, two volumes";
  EXPECT_FALSE(folder.IsMounted());
  uint8_t id[256];
  uint32_t size = 0;
  EXPECT_EQ(unique_id_(own_path.c_str(), &size, id), kUnexpected);
}

// The GPT InitializeDisk writes has its usable space from right after the entry array to
// right before the backup array, on 512- and 4096-byte sectors, and a partition may start
// at its first byte.
TEST_F(LibraryTest, GptUsableSpaceFromRightAfterTheEntryArray) {
  struct Case {
    unsigned sector;
    uint64_t first_usable;  // LBA; the last usable is as far from the end
  } cases[] = {{512, 34}, {4096, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sector);
    disk_ = std::make_unique<disk_test::ScratchDisk>(64 * MiB, c.sector);
    ASSERT_TRUE(disk_->attached());
    ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
    uint64_t sectors = 64 * MiB / c.sector, last_usable = sectors - c.first_usable;
    std::string table = Output("sgdisk -p " + device());
    EXPECT_NE(table.find("First usable sector is " + std::to_string(c.first_usable) + ", last usable sector is " +
                         std::to_string(last_usable)),
              std::string::npos)
        << table;
    std::string path;
    EXPECT_EQ(Create((c.first_usable - 1) * c.sector, 1 * MiB, kGpt, kBasicData, &path), kUnexpected)
        << "before the usable space: refused";
    uint64_t first_byte = c.first_usable * c.sector, end = (last_usable + 1) * c.sector;
    ASSERT_EQ(Create(first_byte, 1 * MiB - first_byte, kGpt, kBasicData, &path), 0);
    ASSERT_EQ(Create(end - 1 * MiB, 1 * MiB, kGpt, kBasicData, &path), 0) << "up to the last usable sector";
    EXPECT_EQ(DumpField(device(), 1, "start"), std::to_string(c.first_usable));
    std::string kernel_start = test_support::ReadFile("/sys/block/" + disk_->kernel_name() + "/" + disk_->kernel_name() + "p1/start");
    EXPECT_EQ(kernel_start, std::to_string(first_byte / 512) + "\n") << "the kernel knows it (in 512-byte units)";
    std::string verify = Output("sgdisk --verify " + device());
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  }
}

// Two processes and two threads creating partitions on one disk at the same moment:
// every one lands, each status is what the disk shows, the table stays sound.
TEST_F(LibraryTest, ConcurrentCreationsAllLand) {
  const std::pair<int32_t, int32_t> styles[] = {{kGpt, kBasicData}, {kMbr, 7}};
  for (const auto& [style, type] : styles) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("style " + std::to_string(style) + ", round " + std::to_string(round));
      ASSERT_NO_FATAL_FAILURE(RaceFourCreations(style, type));
      if (HasFailure()) return;
    }
  }
}

// InitializeDisk racing a creation: one runs whole before the other, or the other reports
// the disk busy; the table is sound and its partitions are the kernel's.
TEST_F(LibraryTest, InitializeDiskRacingACreation) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::promise<void> start;
    std::shared_future<void> started = start.get_future().share();
    auto initialized = std::async(std::launch::async, [&] {
      disk_test::OpenedFile disk(device(), true);
      started.wait();
      return disk.valid() ? initialize_disk_(disk.handle(), kGpt) : -1;
    });
    auto created = std::async(std::launch::async, [&] {
      started.wait();
      std::string path;
      return Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &path);
    });
    start.set_value();
    int init_result = initialized.get();
    int32_t create_status = created.get();
    EXPECT_NE(init_result, -1);
    EXPECT_TRUE(create_status == 0 || create_status == kUnexpected) << create_status;
    EXPECT_TRUE(init_result != 0 || create_status == 0) << "one of them runs";
    Extents table = TablePartitions(device());
    if (create_status != 0) {
      EXPECT_TRUE(table.empty()) << "nothing of a failed creation in the table";
    }
    if (init_result == 0) {
      EXPECT_EQ(table, (Extents{{2048, 16384}})) << "the initialisation was refused whole";
    }
    if (create_status == 0 && table.empty()) {
      EXPECT_NE(init_result, 0) << "the partition went only with a later initialisation";
    }
    ExpectSoundTable(device(), disk_->kernel_name(), kGpt);
    if (HasFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));  // an empty table for the next round
  }
}

// Another disk holds a GPT partition whose GUID is null (a table some other program
// wrote): the MSR and the extended partition, which hold no volume, still come back empty
// instead of as that partition's volume.
TEST_F(LibraryTest, NoVolumeIsNotAPartitionWithoutAGuid) {
  disk_test::ScratchDisk other(16 * MiB);
  ASSERT_TRUE(other.attached());
  ASSERT_EQ(disk_test::RunCommand("printf 'label: gpt\\nstart=2048, size=4096, "
                                  "uuid=00000000-0000-0000-0000-000000000000\\n' | sfdisk -q " + other.path())
                .exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string path;
  EXPECT_EQ(Create(1 * MiB, 16 * MiB, kGpt, kMsr, &path), 0);
  EXPECT_EQ(path, "");
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  EXPECT_EQ(Create(1 * MiB, 16 * MiB, kMbr, 15, &path), 0);
  EXPECT_EQ(path, "");
}

// A loop device whose image was truncated under it answers errors, as another program's
// disk being set up or torn down may: a creation on it fails in words, and the service
// goes on serving the other disks.
TEST_F(LibraryTest, DiskAnsweringErrorsIsPassedOver) {
  disk_test::ScratchDisk broken(64 * MiB);
  ASSERT_TRUE(broken.attached());
  ASSERT_EQ(disk_test::RunCommand("printf 'label: gpt\\n' | sfdisk -q " + broken.path()).exit_code, 0);
  ASSERT_EQ(truncate(broken.image().c_str(), 1 * MiB), 0);
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string own_disk = disk_name_, path;
  struct stat node;
  ASSERT_EQ(stat(broken.path().c_str(), &node), 0);
  disk_name_ = platform::DiskNameOfNumber(platform::DiskNumberOfDevice(node.st_rdev));
  test_support::LogWatch log;
  EXPECT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &path), kUnexpected);
  EXPECT_EQ(path, "untouched");
  std::vector<std::string> entries = log.NewEntries();
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      Error(scope::kCreatePartitionEx, Fill(kUnableToGetDiskByName, disk_name_))),
            entries.end());
  disk_name_ = own_disk;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &path), 0);
  EXPECT_NE(GuidOfPath(path), "");
  ExpectSoundTable(device(), disk_->kernel_name(), kGpt);
}

// Another program's lock on the folder's parent (any user may flock a folder he can open,
// /mnt or /tmp) must not hold the access path for ever: the call ends within a deadline
// whatever it answers, and what it answers is what the folder shows.
TEST_F(LibraryTest, AccessPathIsNotHeldForEverByALockOnTheParentFolder) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(1)).exit_code, 0);
  disk_test::MountFolder folder;
  std::string parent = folder.path().substr(0, folder.path().rfind('/'));
  int holder = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);  // a description of its own: the library's flock conflicts with it
  auto added = std::async(std::launch::async, [&] { return AddAccessPath(volume, folder.path()); });
  bool ended = added.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  close(holder);  // lets a call that still waits go on
  int32_t status = added.get();
  EXPECT_TRUE(ended) << "VDSAddAccessPath still waited for the parent folder's lock after 15 s";
  EXPECT_EQ(status == 0, folder.IsMounted()) << status;
}

// A creation the kernel refuses after the table was written (here: its partition number is
// still taken in the kernel's list by a partition another program dropped from the table
// without telling the kernel, and holds open) is taken out again; a failure must leave every byte of the
// disk as another program's tool wrote it, the protective MBR included.
TEST_F(LibraryTest, CreationRefusedByTheKernelLeavesAnotherToolsTableByteForByte) {
  ASSERT_EQ(disk_test::RunCommand("sgdisk -o -n 2:30M:+4M " + device()).exit_code, 0);
  struct stat node;
  ASSERT_EQ(stat(device().c_str(), &node), 0);
  disk_name_ = platform::DiskNameOfNumber(platform::DiskNumberOfDevice(node.st_rdev));
  {
    int fd = open(device().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    blkpg_partition stale{};
    stale.start = 1 * MiB;
    stale.length = 8 * MiB;
    stale.pno = 1;
    blkpg_ioctl_arg request{};
    request.op = BLKPG_ADD_PARTITION;
    request.datalen = sizeof(stale);
    request.data = &stale;
    EXPECT_EQ(ioctl(fd, BLKPG, &request), 0) << "a kernel partition 1 the table does not hold";
    close(fd);
  }
  disk_test::HeldKernelPartition held(disk_->kernel_name(), 1);
  ASSERT_TRUE(held.held()) << "the stale partition 1 could not be held open";
  const std::string before = test_support::ReadFile(disk_->image());
  ASSERT_EQ(before.size(), 64 * MiB);
  std::string path;
  int32_t status = Create(10 * MiB, 4 * MiB, kGpt, kBasicData, &path);
  ASSERT_NE(status, 0) << "the kernel cannot take a second partition 1";
  const std::string after = test_support::ReadFile(disk_->image());
  ASSERT_EQ(after.size(), before.size());
  std::size_t differing = 0, first = std::string::npos;
  for (std::size_t at = 0; at < before.size(); ++at) {
    if (before[at] == after[at]) continue;
    if (first == std::string::npos) first = at;
    ++differing;
  }
  EXPECT_EQ(differing, 0u) << "bytes changed by a failed creation, the first at byte " << first;
}

// An MBR whose logical partitions another tool chained with their boot records close in
// front of them (63 sectors, as tools of the DOS era did, here 50 sectors behind the end of
// the logical partition in front): a logical partition created in front of them moves
// the others up a number, and the rewritten chain must keep every boot record out of the
// other partitions' data. Either the creation is refused with nothing written, or it lands
// and every byte of the existing partitions is as it was.
TEST_F(LibraryTest, LogicalInFrontOfTightlyChainedOnesKeepsTheirData) {
  constexpr uint32_t kExtended = 2048, kFirst = 40000, kSecondRecord = 50050, kSecond = 50113, kSectors = 10000;
  auto entry = [](uint8_t type, uint32_t start, uint32_t size) {
    std::string bytes(16, '\0');
    bytes[4] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i) {
      bytes[8 + i] = static_cast<char>(start >> (8 * i));
      bytes[12 + i] = static_cast<char>(size >> (8 * i));
    }
    return bytes;
  };
  auto record = [](const std::string& entries, const std::string& signature) {
    std::string sector(512, '\0');
    sector.replace(440, signature.size(), signature);
    sector.replace(446, entries.size(), entries);
    sector[510] = '\x55';
    sector[511] = '\xAA';
    return sector;
  };
  std::random_device random;  // a signature no other disk on the machine carries
  uint32_t value = random() | 1;
  const std::string signature(reinterpret_cast<const char*>(&value), 4);
  {
    int fd = open(device().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto put = [&](uint64_t sector, const std::string& bytes) {
      EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * 512)),
                static_cast<ssize_t>(bytes.size()));
    };
    put(0, record(entry(0x05, kExtended, 100000), signature));
    put(kExtended, record(entry(0x83, kFirst - kExtended, kSectors) +
                              entry(0x05, kSecondRecord - kExtended, kSecond - kSecondRecord + kSectors), ""));
    put(kSecondRecord, record(entry(0x83, kSecond - kSecondRecord, kSectors), ""));
    put(kFirst, std::string(kSectors * 512, '\xAA'));
    put(kSecond, std::string(kSectors * 512, '\xBB'));
    close(fd);
  }
  disk_test::CommandResult verify = disk_test::RunCommand("sfdisk --verify " + device());
  ASSERT_EQ(verify.exit_code, 0) << "a sound table to begin with: " << verify.output;
  struct stat node;
  ASSERT_EQ(stat(device().c_str(), &node), 0);
  disk_name_ = platform::DiskNameOfNumber(platform::DiskNumberOfDevice(node.st_rdev));
  const std::string before = test_support::ReadFile(disk_->image());
  ASSERT_EQ(before.size(), 64 * MiB);

  std::string path;
  int32_t status = Create(10 * MiB, 4 * MiB, kMbr, 0x83, &path);
  const std::string after = test_support::ReadFile(disk_->image());
  ASSERT_EQ(after.size(), before.size());
  for (uint64_t start : {uint64_t{kFirst}, uint64_t{kSecond}}) {
    std::size_t damaged = 0, first = 0;
    for (std::size_t at = start * 512; at < (start + kSectors) * 512; ++at) {
      if (before[at] != after[at] && damaged++ == 0) first = at / 512;
    }
    EXPECT_EQ(damaged, 0u) << "bytes of the logical partition at sector " << start << " overwritten (status " << status
                           << "), the first in sector " << first;
  }
  if (status != 0) {
    EXPECT_TRUE(before == after) << "refused, yet written";
  } else {
    EXPECT_EQ(BlkidPartitions(device()), TablePartitions(device()));
  }
}

// The image file of an attached loop device, or a second loop device of the same image, is
// that disk seen through another door: while a volume of it is mounted, InitializeDisk
// through either must be refused as through the device (the system will not let a second
// writer open an attached virtual disk's file), and the file keeps every byte. Once the
// volume is gone, the table written through the file is what the device then shows.
TEST_F(LibraryTest, InitializeDiskThroughAnotherDoorOfAnAttachedDiskWithAMountedVolumeIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
  // Inode tables and journal written now: otherwise the kernel writes them once the volume is
  // mounted, and the image changes under the comparison on its own.
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 " + Partition(1)).exit_code, 0);
  {
    disk_test::MountFolder folder;
    ASSERT_EQ(AddAccessPath(volume, folder.path()), 0);
    ASSERT_TRUE(folder.IsMounted());
    disk_test::LoopDevice second(disk_->image());  // after: two doors name each volume twice
    ASSERT_TRUE(second.attached());
    const std::string before = test_support::ReadFile(disk_->image());
    ASSERT_EQ(before.size(), 64 * MiB);
    for (const std::string& door : {device(), disk_->image(), second.path()}) {
      SCOPED_TRACE(door);
      disk_test::OpenedFile handle(door, true);
      ASSERT_TRUE(handle.valid());
      EXPECT_EQ(initialize_disk_(handle.handle(), kMbr), 0) << "a table written under a mounted volume";
      EXPECT_TRUE(test_support::ReadFile(disk_->image()) == before) << "the image changed under the mounted volume";
    }
  }
  {
    disk_test::OpenedFile image(disk_->image(), true);
    ASSERT_TRUE(image.valid());
    EXPECT_NE(initialize_disk_(image.handle(), kMbr), 0) << "nothing mounted any more";
  }
  EXPECT_EQ(BlkidValue(device(), "PTTYPE"), "dos") << "the device still shows the table it cached";
  const std::string old_partition = Partition(1).substr(Partition(1).rfind('/') + 1);
  EXPECT_FALSE(test_support::FileExists("/sys/class/block/" + old_partition)) << "the kernel still lists the old partition";
}

// A logical partition created in front of the one an access path is being added to moves
// that one up a number while the call is under way. The call checked the kernel's partition
// under the old number, waits for the folder's parent (held here by another program, as
// another of the library's callers mounting under the same parent holds it), and must then
// still mount the volume it was asked for, or refuse: never the file system that lies in
// the new partition's space under the old number.
TEST_F(LibraryTest, AccessPathMountsTheVolumeAskedForWhenItsNumberMovesMidCall) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  std::string path, volume;
  ASSERT_EQ(Create(16 * MiB, 44 * MiB, kMbr, 0x05, &path), 0);
  ASSERT_EQ(Create(40 * MiB, 4 * MiB, kMbr, 0x83, &volume), 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -L asked " + Partition(5)).exit_code, 0);
  // Another file system left where the new partition will lie (30 MiB on), in no partition.
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -L other -E offset=" + std::to_string(30 * MiB) + " " + device() + " 4M")
                .exit_code, 0);
  disk_test::MountFolder folder;
  std::string parent = folder.path().substr(0, folder.path().rfind('/'));
  struct stat parent_node;
  ASSERT_EQ(stat(parent.c_str(), &parent_node), 0);
  int holder = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  auto added = std::async(std::launch::async, [&] { return AddAccessPath(volume, folder.path()); });
  // The call waits for the lock once it has looked at the kernel's partition: it then holds
  // a descriptor of the parent besides the test's own.
  auto parent_opened = [&] {
    platform::Directory fds(opendir("/proc/self/fd"));
    while (const dirent* entry = fds.valid() ? readdir(fds.get()) : nullptr) {
      struct stat opened;
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == holder ||
          stat(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), &opened) != 0)
        continue;
      if (opened.st_dev == parent_node.st_dev && opened.st_ino == parent_node.st_ino) return true;
    }
    return false;
  };
  bool waiting = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !(waiting = parent_opened()) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string created;
  int32_t create_status = waiting ? Create(30 * MiB, 4 * MiB, kMbr, 0x83, &created) : -1;
  close(holder);
  int32_t status = added.get();
  ASSERT_TRUE(waiting) << "VDSAddAccessPath never waited for the parent folder's lock";
  ASSERT_EQ(create_status, 0) << "the creation in front";
  std::string source = Output("findmnt -n -o SOURCE " + folder.path());
  source = source.substr(0, source.find('\n'));
  std::string label = source.empty() ? "" : BlkidValue(source, "LABEL");
  EXPECT_TRUE(status != 0 || label == "asked") << "status " << status << ", mounted " << source << " holding \"" << label
                                               << "\" instead of the volume asked for";
  EXPECT_EQ(status == 0, !source.empty()) << status;
}

// One image attached twice (losetup allows it) is one disk behind two devices: creations
// through the two at once must both land, or one be refused; one writer per disk holds
// only if both devices take the same lock.
TEST_F(LibraryTest, CreationsThroughTwoLoopDevicesOfOneImageBothLand) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  disk_test::LoopDevice second(disk_->image(), true);
  ASSERT_TRUE(second.attached());
  struct stat node;
  ASSERT_EQ(stat(second.path().c_str(), &node), 0);
  const std::string names[2] = {disk_name_, platform::DiskNameOfNumber(platform::DiskNumberOfDevice(node.st_rdev))};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
    std::promise<void> start;
    std::shared_future<void> started = start.get_future().share();
    std::future<int32_t> calls[2];
    for (int d = 0; d < 2; ++d) {
      calls[d] = std::async(std::launch::async, [&, d] {
        char path[260];
        started.wait();
        return create_(names[d].c_str(), (1 + 16 * static_cast<uint64_t>(d)) * MiB, 8 * MiB, kGpt, kBasicData, 0, path,
                       sizeof(path));
      });
    }
    start.set_value();
    int32_t statuses[2] = {calls[0].get(), calls[1].get()};
    // Each device caches what it wrote: read what the image holds.
    ASSERT_EQ(disk_test::RunCommand("blockdev --flushbufs " + device() + " " + second.path()).exit_code, 0);
    Extents table = TablePartitions(device());
    for (int d = 0; d < 2; ++d) {
      if (statuses[d] != 0) continue;
      uint64_t start_sector = (1 + 16 * static_cast<uint64_t>(d)) * MiB / 512;
      EXPECT_NE(std::find(table.begin(), table.end(), std::make_pair(start_sector, 8 * MiB / 512)), table.end())
          << "the creation through " << names[d] << " answered S_OK, yet the table lacks its partition";
    }
    if (HasFailure()) return;
  }
}

// A disk whose writes fail part way (its image on a file system that is full: the new
// logical partition's boot record needs a block the others do not): the creation fails,
// and a failure leaves every byte as it was, the link in the boot record in front included.
// A host thread cancelled (pthread_cancel) before it calls in: the export does its whole
// work, and the cancel acts at the thread's next cancellation point after the return, never
// part way through a table's write.
struct CancelledCall {
  std::function<int()> call;
  int result = -1;
  bool returned = false;
};

void* RunCancelledCall(void* raw) {
  auto* cancelled = static_cast<CancelledCall*>(raw);
  pthread_cancel(pthread_self());
  cancelled->result = cancelled->call();
  cancelled->returned = true;
  pthread_testcancel();
  return nullptr;
}

TEST_F(LibraryTest, ACancelPendingWhenAHostThreadCallsInActsOnlyAfterTheExportReturns) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  auto disk = std::make_unique<disk_test::OpenedFile>(device(), true);
  ASSERT_TRUE(disk->valid());
  std::string volume;
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"InitializeDisk", [&] { return initialize_disk_(disk->handle(), kGpt); }},
      {"VDSCreatePartition", [&] { return Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume); }},
  };
  const int expected[] = {1, 0};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    CancelledCall cancelled{calls[i].second};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, RunCancelledCall, &cancelled), 0);
    void* thread_result = nullptr;
    ASSERT_EQ(pthread_join(thread, &thread_result), 0);
    EXPECT_EQ(thread_result, PTHREAD_CANCELED) << "the cancel was lost";
    EXPECT_TRUE(cancelled.returned) << "the cancel acted inside the export";
    EXPECT_EQ(cancelled.result, expected[i]);
  }
  disk.reset();
  std::string dump = disk_test::RunCommand("sfdisk --dump " + device()).output;
  EXPECT_NE(dump.find("label: gpt"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=        2048, size=       16384"), std::string::npos) << dump;
}

TEST_F(LibraryTest, CreationOnADiskThatCannotTakeTheWriteLeavesItUnchanged) {
  test_support::TempDir place;
  ASSERT_EQ(mount("tmpfs", place.path().c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{place.path()};
  const std::string image = place.path() + "/disk.img";
  disk_test::MakeImage(image, 64 * MiB);
  std::string path;
  {
    disk_test::LoopDevice loop(image, true);
    ASSERT_TRUE(loop.attached());
    struct stat node;
    ASSERT_EQ(stat(loop.path().c_str(), &node), 0);
    disk_name_ = platform::DiskNameOfNumber(platform::DiskNumberOfDevice(node.st_rdev));
    {
      disk_test::OpenedFile disk(loop.path(), true);
      ASSERT_TRUE(disk.valid());
      ASSERT_NE(initialize_disk_(disk.handle(), kMbr), 0);
    }
    ASSERT_EQ(Create(16 * MiB, 44 * MiB, kMbr, 0x05, &path), 0);
    ASSERT_EQ(Create(17 * MiB, 4 * MiB, kMbr, 0x83, &path), 0);
    ASSERT_NE(disk_test::RunCommand("sync; dd if=/dev/zero of=" + place.path() + "/filler bs=4k").exit_code, 0)
        << "dd ends when the file system is full";
    const std::string before = test_support::ReadFile(image);
    int32_t status = Create(30 * MiB, 4 * MiB, kMbr, 0x83, &path);
    ASSERT_EQ(disk_test::RunCommand("blockdev --flushbufs " + loop.path()).exit_code, 0);
    const std::string after = test_support::ReadFile(image);
    ASSERT_EQ(after.size(), before.size());
    std::size_t differing = 0, first = 0;
    for (std::size_t at = 0; at < before.size(); ++at) {
      if (before[at] != after[at] && differing++ == 0) first = at;
    }
    if (status != 0) {
      EXPECT_EQ(differing, 0u) << "refused (" << status << "), yet written from byte " << first;
    }
  }
}

}  // namespace

// Attacks on the doors of a disk and on the access path's pinned partition.
namespace attack {

struct Mounted {
  std::string folder;
  bool done = false;
  // The mount's own writes (its superblock, through the journal) are made before it is done,
  // and no thread of the file system zeroes its inode tables later (noinit_itable), so that
  // the image's bytes change afterwards only by someone else's write.
  Mounted(const std::string& device, const std::string& on) : folder(on) {
    done = mount(device.c_str(), on.c_str(), "ext4", 0, "noinit_itable") == 0;
    int fd = done ? open(on.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd >= 0) {
      syncfs(fd);
      close(fd);
    }
  }
  ~Mounted() {
    if (done) umount2(folder.c_str(), MNT_DETACH);
  }
};

// The first MiB of a block device as the device holds it (its cache dropped first).
std::string DeviceHead(const std::string& device) {
  disk_test::RunCommand("blockdev --flushbufs " + device);
  std::string bytes(MiB, '\0');
  int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = fd < 0 ? -1 : pread(fd, &bytes[0], bytes.size(), 0);
  if (fd >= 0) close(fd);
  return got == static_cast<ssize_t>(MiB) ? bytes : std::string();
}

// Waits up to 20 s until this process holds a descriptor of the folder besides `mine`: a
// call of the library that opened it (and then waits for its lock).
bool WaitForAnotherDescriptorOf(const std::string& folder, int mine) {
  struct stat node;
  if (stat(folder.c_str(), &node) != 0) return false;
  auto opened_elsewhere = [&] {
    platform::Directory fds(opendir("/proc/self/fd"));
    while (const dirent* entry = fds.valid() ? readdir(fds.get()) : nullptr) {
      struct stat opened;
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == mine ||
          stat(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), &opened) != 0)
        continue;
      if (opened.st_dev == node.st_dev && opened.st_ino == node.st_ino) return true;
    }
    return false;
  };
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline;) {
    if (opened_elsewhere()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace attack

// A loop device stacked on the disk (or on one of its partitions) is a holder the exclusive
// claim does not see (the loop driver claims nothing below it): a file system mounted
// through it lives on the disk's bytes all the same, so InitializeDisk must refuse.
TEST_F(LibraryTest, InitializeDiskUnderALoopDeviceStackedOnItWithAMountedFileSystemIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
  const std::string partition = Partition(1);
  for (const std::string& lower : {partition, device()}) {
    SCOPED_TRACE("a loop device over " + lower);
    disk_test::LoopDevice upper(lower);
    ASSERT_TRUE(upper.attached());
    ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -F " + upper.path()).exit_code, 0);
    disk_test::MountFolder folder;
    attack::Mounted mounted(upper.path(), folder.path());
    ASSERT_TRUE(mounted.done) << std::strerror(errno);
    const std::string before = test_support::ReadFile(disk_->image());
    disk_test::OpenedFile handle(device(), true);
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(initialize_disk_(handle.handle(), kMbr), 0) << "a table written under a mounted file system";
    EXPECT_TRUE(test_support::ReadFile(disk_->image()) == before) << "the image changed under the mounted file system";
  }
}

// The same holder before a creation: a loop device over the disk's node keeps its own view
// of the disk's bytes, idle or with a file system mounted through it in what the table shows
// as free space. The creation there is refused with nothing written, as InitializeDisk is.
TEST_F(LibraryTest, CreationUnderALoopDeviceStackedOnTheDiskIsRefusedUnwritten) {
  for (bool mount_through_it : {false, true}) {
    SCOPED_TRACE(mount_through_it ? "a file system mounted through it over 40-48 MiB" : "idle, over the whole disk");
    ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
    disk_test::LoopDevice upper(device(), false, 0,
                                mount_through_it ? "--offset " + std::to_string(40 * MiB) + " --sizelimit " +
                                                       std::to_string(8 * MiB)
                                                 : "");
    ASSERT_TRUE(upper.attached());
    disk_test::MountFolder folder;
    std::unique_ptr<attack::Mounted> mounted;
    if (mount_through_it) {
      ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -F " + upper.path()).exit_code, 0);
      mounted = std::make_unique<attack::Mounted>(upper.path(), folder.path());
      ASSERT_TRUE(mounted->done) << std::strerror(errno);
    }
    ASSERT_EQ(BlkidValue(device(), "PTTYPE"), "gpt") << "a creation there would be refused for no table";
    const std::string before = test_support::ReadFile(disk_->image());
    std::string volume;
    EXPECT_EQ(Create(40 * MiB, 8 * MiB, kGpt, kBasicData, &volume), kUnexpected) << "created under a stacked loop device";
    EXPECT_TRUE(test_support::ReadFile(disk_->image()) == before) << "refused, yet written";
  }
}

// The same holder seen from a loop device stacked beside it: a creation through one loop
// device stacked on the disk writes the bytes the other keeps its own view of (here with a
// file system mounted through it in what the table shows as free space), and is refused with
// nothing written as a creation through the disk itself is. The other may sit on the disk
// below or on another door of the same bytes (a second loop device of the disk's image).
TEST_F(LibraryTest, CreationThroughALoopDeviceStackedBesideAnotherIsRefusedUnwritten) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  disk_test::LoopDevice upper(device());
  ASSERT_TRUE(upper.attached());
  ASSERT_EQ(BlkidValue(upper.path(), "PTTYPE"), "gpt") << "a creation there would be refused for no table";
  struct stat node;
  ASSERT_EQ(stat(upper.path().c_str(), &node), 0);
  const std::string upper_name = platform::DiskNameOfNumber(platform::DiskNumberOfDevice(node.st_rdev));
  for (bool on_other_door : {false, true}) {
    SCOPED_TRACE(on_other_door ? "stacked on another loop device of the image" : "stacked on the disk below");
    std::unique_ptr<disk_test::LoopDevice> other_door;
    if (on_other_door) {
      other_door = std::make_unique<disk_test::LoopDevice>(disk_->image());
      ASSERT_TRUE(other_door->attached());
    }
    disk_test::LoopDevice beside(on_other_door ? other_door->path() : device(), false, 0,
                                 "--offset " + std::to_string(40 * MiB) + " --sizelimit " + std::to_string(8 * MiB));
    ASSERT_TRUE(beside.attached());
    ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + beside.path()).exit_code, 0);
    disk_test::MountFolder folder;
    attack::Mounted mounted(beside.path(), folder.path());
    ASSERT_TRUE(mounted.done) << std::strerror(errno);
    disk_test::RunCommand("blockdev --flushbufs " + device());
    const std::string before = test_support::ReadFile(disk_->image());
    char buffer[260] = "";
    EXPECT_EQ(create_(upper_name.c_str(), 40 * MiB, 8 * MiB, kGpt, kBasicData, 0, buffer, sizeof(buffer)), kUnexpected)
        << "created beside a stacked loop device with a file system mounted through it";
    EXPECT_TRUE(test_support::ReadFile(disk_->image()) == before) << "refused, yet written";
  }
}

// Two loop devices of one image file that was deleted afterwards: sysfs names the file
// "... (deleted)", a path that leads nowhere, yet both devices are still one disk. With a
// file system mounted through one, InitializeDisk through the other must refuse.
TEST_F(LibraryTest, InitializeDiskThroughOneLoopDeviceOfADeletedImageWithTheOtherMountedIsRefused) {
  test_support::TempDir place;
  const std::string image = place.path() + "/deleted.img";
  disk_test::MakeImage(image, 64 * MiB);
  disk_test::LoopDevice first(image), second(image);
  ASSERT_TRUE(first.attached() && second.attached());
  ASSERT_EQ(unlink(image.c_str()), 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -F " + second.path()).exit_code, 0);
  disk_test::MountFolder folder;
  attack::Mounted mounted(second.path(), folder.path());
  ASSERT_TRUE(mounted.done) << std::strerror(errno);
  const std::string before = attack::DeviceHead(second.path());
  ASSERT_FALSE(before.empty());
  disk_test::OpenedFile handle(first.path(), true);
  ASSERT_TRUE(handle.valid());
  EXPECT_EQ(initialize_disk_(handle.handle(), kGpt), 0) << "a table written under a mounted file system";
  EXPECT_TRUE(attack::DeviceHead(second.path()) == before) << "the mounted file system's first MiB changed";
}

// The disk is detached while VDSAddAccessPath waits for the folder's parent, and another
// image, with a partition at the very same place, is attached at the same device number.
// The call was asked for a volume of the first disk: it must refuse, never mount the file
// system of the disk now behind that number.
TEST_F(LibraryTest, AccessPathNeverMountsAVolumeOfADiskAttachedInPlaceOfItsOwnMidCall) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -L asked " + Partition(1)).exit_code, 0);
  test_support::TempDir place;
  const std::string other = place.path() + "/other.img";
  disk_test::MakeImage(other, 64 * MiB);
  ASSERT_EQ(disk_test::RunCommand("printf 'start=2048, size=16384\\n' | sfdisk -q -X gpt " + other).exit_code, 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -F -L other -E offset=" + std::to_string(MiB) + " " + other + " 8M")
                .exit_code, 0);
  disk_test::MountFolder folder;
  std::string parent = folder.path().substr(0, folder.path().rfind('/'));
  int holder = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  auto added = std::async(std::launch::async, [&] { return AddAccessPath(volume, folder.path()); });
  bool waiting = attack::WaitForAnotherDescriptorOf(parent, holder);
  bool swapped = false;
  if (waiting && disk_test::RunCommand("losetup -d " + device()).exit_code == 0) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
         !(swapped = disk_test::RunCommand("losetup -P " + device() + " " + other).exit_code == 0) &&
         std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The kernel here reads no table on its own: partx tells it.
  if (swapped && KernelPartitions(disk_->kernel_name()).empty()) disk_test::RunCommand("partx -a " + device());
  bool listed = false;  // the other disk's partition, at the place of the volume asked for
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(swapped ? 5 : 0);
       !(listed = KernelPartitions(disk_->kernel_name()) == Extents{{2048, 16384}}) &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(holder);
  int32_t status = added.get();
  ASSERT_TRUE(waiting) << "VDSAddAccessPath never waited for the parent folder's lock";
  ASSERT_TRUE(swapped) << "the other image could not be attached at " << device();
  ASSERT_TRUE(listed) << "the kernel does not list the other disk's partition";
  std::string source = Output("findmnt -n -o SOURCE " + folder.path());
  source = source.substr(0, source.find('\n'));
  std::string label = source.empty() ? "" : BlkidValue(source, "LABEL");
  EXPECT_TRUE(status != 0 || label == "asked") << "status " << status << ", mounted " << source << " holding \"" << label
                                               << "\", a volume of another disk";
}

// The folder's parent is moved away while VDSAddAccessPath waits for its lock, and a new
// parent with an empty folder of the same name takes its place (anyone who may write the
// grandparent can). The call then holds the old parent: it must refuse, or mount where it
// was asked; an S_OK with the volume mounted elsewhere leaves the asked path empty.
TEST_F(LibraryTest, AccessPathIsMountedWhereAskedWhenItsParentIsReplacedMidCall) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -L asked " + Partition(1)).exit_code, 0);
  test_support::TempDir place;
  const std::string parent = place.path() + "/parent", moved = place.path() + "/moved";
  const std::string asked = parent + "/mnt";
  struct Unmount {  // before the folders go: remove_all would descend into the volume
    std::string paths[2];
    ~Unmount() {
      for (const std::string& path : paths) umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{{asked, moved + "/mnt"}};
  ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(asked.c_str(), 0700), 0);
  int holder = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  auto added = std::async(std::launch::async, [&] { return AddAccessPath(volume, asked); });
  bool waiting = attack::WaitForAnotherDescriptorOf(parent, holder);
  bool replaced = waiting && rename(parent.c_str(), moved.c_str()) == 0 && mkdir(parent.c_str(), 0700) == 0 &&
                  mkdir(asked.c_str(), 0700) == 0;
  close(holder);
  int32_t status = added.get();
  ASSERT_TRUE(waiting) << "VDSAddAccessPath never waited for the parent folder's lock";
  ASSERT_TRUE(replaced) << std::strerror(errno);
  std::string at_asked = Output("findmnt -n -o SOURCE " + asked), elsewhere = Output("findmnt -n -o SOURCE " + moved + "/mnt");
  EXPECT_TRUE(status != 0 || !at_asked.empty()) << "S_OK, yet nothing is mounted at " << asked << "; the volume is at "
                                                << moved << "/mnt: " << elsewhere;
  EXPECT_TRUE(status == 0 || elsewhere.empty()) << "refused (" << status << "), yet mounted at " << moved << "/mnt";
}

namespace attack {

// The partitions numbered `first` on as "N:start:size" in 512-byte units: from the table
// (sfdisk --dump) and from the kernel's list (sysfs, read while it may change).
std::vector<std::string> TableEntries(const std::string& device, unsigned first) {
  std::vector<std::string> found;
  std::string dump = Output("sfdisk --dump " + device);
  for (std::size_t at = dump.find(device + "p"); at != std::string::npos; at = dump.find(device + "p", at + 1)) {
    unsigned number = 0;
    unsigned long long start = 0, size = 0;
    if (std::sscanf(dump.c_str() + at + device.size() + 1, "%u : start= %llu, size= %llu", &number, &start, &size) == 3 &&
        number >= first)
      found.push_back(std::to_string(number) + ":" + std::to_string(start) + ":" + std::to_string(size));
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> KernelEntries(const std::string& kernel_name, unsigned first) {
  std::vector<std::string> found;
  for (unsigned number = first; number <= 16; ++number) {
    std::string entry = "/sys/block/" + kernel_name + "/" + kernel_name + "p" + std::to_string(number) + "/";
    std::string start = test_support::ReadFile(entry + "start"), size = test_support::ReadFile(entry + "size");
    if (start.empty() || size.empty()) continue;  // not listed, or dropped while it was read
    found.push_back(std::to_string(number) + ":" + std::to_string(std::strtoull(start.c_str(), nullptr, 10)) + ":" +
                    std::to_string(std::strtoull(size.c_str(), nullptr, 10)));
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace attack

// The host is killed during a creation that renumbers a logical partition, the moment the
// kernel's list has lost the one behind (it is dropped before the table is written, and
// listed anew after). The table must be the old or the new one, whole, and the next call on
// the disk must leave the kernel listing every logical partition the table holds.
TEST_F(LibraryTest, HostKilledDuringARenumberingCreationLeavesADiskTheNextCallSetsRight) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string path;
    ASSERT_EQ(Create(16 * MiB, 44 * MiB, kMbr, 0x05, &path), 0);
    ASSERT_EQ(Create(40 * MiB, 4 * MiB, kMbr, 0x83, &path), 0);
    const std::vector<std::string> old_table = attack::TableEntries(device(), 5);
    ASSERT_EQ(attack::KernelEntries(disk_->kernel_name(), 5), old_table);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char buffer[260];
      _exit(create_(disk_name_.c_str(), 30 * MiB, 4 * MiB, kMbr, 0x83, 0, buffer, sizeof(buffer)) == 0 ? 0 : 1);
    }
    bool dropped = false;
    int wait_status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         waitpid(child, &wait_status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline;) {
      if ((dropped = attack::KernelEntries(disk_->kernel_name(), 5) != old_table)) break;
    }
    kill(child, SIGKILL);
    waitpid(child, &wait_status, 0);
    ASSERT_TRUE(dropped) << "the creation ended (or 20 s passed) and the kernel's list never changed";
    std::vector<std::string> table = attack::TableEntries(device(), 5);
    const std::vector<std::string> new_table = {"5:61440:8192", "6:81920:8192"};
    EXPECT_TRUE(table == old_table || table == new_table) << "a table neither old nor new: " << ::testing::PrintToString(table);
    // The next call, a primary partition: it reads the table anew under the lock.
    ASSERT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 0x83, &path), 0);
    EXPECT_EQ(attack::KernelEntries(disk_->kernel_name(), 5), attack::TableEntries(device(), 5))
        << "the kernel's logical partitions after the next call differ from the table";
    if (HasFailure()) return;
  }
}

// What a host killed mid-call leaves the kernel listing (a logical partition dropped before
// the table was written, another partition under a number and place the table lacks), made
// here with BLKPG: the next call that takes the disk's lock sets the list right, whether it
// then succeeds or is refused.
TEST_F(LibraryTest, NextLockedCallSetsTheKernelsListRightEvenWhenRefused) {
  struct Case {
    const char* what;
    uint64_t offset, size;
    int32_t status;
  } cases[] = {{"a creation refused for a range taken", 10 * MiB, 8 * MiB, kExistsAtRange},
               {"a primary partition created", 1 * MiB, 8 * MiB, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string path;
    ASSERT_EQ(Create(16 * MiB, 44 * MiB, kMbr, 0x05, &path), 0);
    ASSERT_EQ(Create(20 * MiB, 4 * MiB, kMbr, 0x83, &path), 0);
    ASSERT_EQ(Create(40 * MiB, 4 * MiB, kMbr, 0x83, &path), 0);
    {
      disk_test::OpenedFile disk(device(), false);
      ASSERT_TRUE(disk.valid());
      int fd = TivolanFdFromHandle(disk.handle());
      ASSERT_EQ(platform::ChangeKernelPartition(fd, BLKPG_DEL_PARTITION, 5, 0, 0), 0);
      ASSERT_EQ(platform::ChangeKernelPartition(fd, BLKPG_ADD_PARTITION, 9, 30 * MiB, MiB), 0);
    }
    ASSERT_NE(attack::KernelEntries(disk_->kernel_name(), 5), attack::TableEntries(device(), 5));
    EXPECT_EQ(Create(c.offset, c.size, kMbr, 0x83, &path), c.status);
    EXPECT_EQ(attack::KernelEntries(disk_->kernel_name(), 5), attack::TableEntries(device(), 5))
        << "the kernel's partitions after the next call differ from the table";
  }
}

// Only a table the service reads is the kernel's list's measure: on a disk without one, a
// partition another program told the kernel of (BLKPG) stays listed after a refused creation.
TEST_F(LibraryTest, CreationOnADiskWithoutATableLeavesTheKernelsPartitionsAlone) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  ASSERT_EQ(disk_test::RunCommand("wipefs -q -a " + device()).exit_code, 0);
  disk_test::OpenedFile disk(device(), false);
  ASSERT_TRUE(disk.valid());
  ASSERT_EQ(platform::ChangeKernelPartition(TivolanFdFromHandle(disk.handle()), BLKPG_ADD_PARTITION, 3, 8 * MiB, MiB), 0);
  const std::vector<std::string> listed = attack::KernelEntries(disk_->kernel_name(), 1);
  ASSERT_EQ(listed.size(), 1u);
  std::string path;
  EXPECT_NE(Create(20 * MiB, 4 * MiB, kMbr, 0x83, &path), 0) << "no table to create in";
  EXPECT_EQ(attack::KernelEntries(disk_->kernel_name(), 1), listed);
  platform::ChangeKernelPartition(TivolanFdFromHandle(disk.handle()), BLKPG_DEL_PARTITION, 3, 0, 0);
}

// A loop device over the logical partition that a creation in front would renumber holds it
// without a descriptor in any process: the creation must be refused with nothing written
// and the kernel's list as it was.
TEST_F(LibraryTest, RenumberingCreationUnderALoopDeviceOverThePartitionBehindIsRefusedUnwritten) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  std::string path;
  ASSERT_EQ(Create(16 * MiB, 44 * MiB, kMbr, 0x05, &path), 0);
  ASSERT_EQ(Create(40 * MiB, 4 * MiB, kMbr, 0x83, &path), 0);
  disk_test::LoopDevice over(Partition(5));
  ASSERT_TRUE(over.attached());
  const std::string before = test_support::ReadFile(disk_->image());
  const std::vector<std::string> kernel_before = attack::KernelEntries(disk_->kernel_name(), 5);
  EXPECT_EQ(Create(30 * MiB, 4 * MiB, kMbr, 0x83, &path), kUnexpected);
  EXPECT_TRUE(test_support::ReadFile(disk_->image()) == before) << "refused, yet written";
  EXPECT_EQ(attack::KernelEntries(disk_->kernel_name(), 5), kernel_before);
}

// A folder named outside the basic plane (a surrogate pair in UTF-16, four bytes in UTF-8)
// is that folder, not another spelling of it.
TEST_F(LibraryTest, AccessPathWithASurrogatePairIsMountedOnThatFolder) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(1)).exit_code, 0);
  test_support::TempDir place;
  const std::string folder = place.path() + "/\xF0\x9F\x98\x80\xE6\x9C\xA8";  // U+1F600 U+6728
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{folder};
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::u16string wide(place.path().begin(), place.path().end());
  wide += u"/\U0001F600\u6728";
  EXPECT_EQ(add_access_path_(volume.c_str(), wide.c_str()), 0);
  EXPECT_NE(Output("findmnt -n -o SOURCE '" + folder + "'"), "") << "nothing mounted at the folder";
}

// Two disks in one file: loop devices over its first and its second half (losetup --offset
// and --sizelimit), bytes that never meet. A file system mounted through the second half
// holds nothing of the first: InitializeDisk through the first must write its table, and
// leave the second half's file system as it is.
TEST_F(LibraryTest, InitializeDiskOfOneHalfOfAnImageIsNotRefusedForTheOtherHalfsMount) {
  test_support::TempDir place;
  const std::string image = place.path() + "/halves.img";
  disk_test::MakeImage(image, 64 * MiB);
  struct Halves {
    std::string first, second;
    ~Halves() {
      for (const std::string& loop : {first, second})
        if (!loop.empty()) disk_test::RunCommand("losetup -d " + loop);
    }
  } halves;
  auto attach = [&](const std::string& options) {
    std::string attached = Output("losetup -f --show " + options + " " + image);
    return attached.rfind("/dev/", 0) == 0 ? attached.substr(0, attached.find('\n')) : std::string();
  };
  halves.first = attach("--sizelimit " + std::to_string(32 * MiB));
  halves.second = attach("--offset " + std::to_string(32 * MiB));
  ASSERT_FALSE(halves.first.empty() || halves.second.empty());
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -F " + halves.second).exit_code, 0);
  disk_test::MountFolder folder;
  attack::Mounted mounted(halves.second, folder.path());
  ASSERT_TRUE(mounted.done) << std::strerror(errno);
  const std::string second_before = attack::DeviceHead(halves.second);
  {
    disk_test::OpenedFile handle(halves.first, true);
    ASSERT_TRUE(handle.valid());
    EXPECT_NE(initialize_disk_(handle.handle(), kGpt), 0) << "refused for a mount on bytes of another disk";
  }
  EXPECT_EQ(BlkidValue(halves.first, "PTTYPE"), "gpt");
  EXPECT_TRUE(attack::DeviceHead(halves.second) == second_before) << "the other half's file system changed";
}

// The host is killed during InitializeDisk the moment the kernel's list of the old
// partitions has changed (they are dropped before the table is replaced). Whichever table the
// disk then holds, the next call on it must leave the kernel listing what that table holds.
TEST_F(LibraryTest, HostKilledDuringInitializeDiskLeavesADiskTheNextCallSetsRight) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  std::string path;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 0x83, &path), 0);
  ASSERT_EQ(Create(9 * MiB, 8 * MiB, kMbr, 0x83, &path), 0);
  const std::vector<std::string> old_kernel = attack::KernelEntries(disk_->kernel_name(), 1);
  ASSERT_EQ(old_kernel, attack::TableEntries(device(), 1));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(device().c_str(), O_RDWR | O_CLOEXEC);
    _exit(fd >= 0 && initialize_disk_(TivolanHandleFromFd(fd), kMbr) != 0 ? 0 : 1);
  }
  bool dropped = false;
  int wait_status = 0;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       waitpid(child, &wait_status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline;) {
    if ((dropped = attack::KernelEntries(disk_->kernel_name(), 1) != old_kernel)) break;
  }
  kill(child, SIGKILL);
  waitpid(child, &wait_status, 0);
  ASSERT_TRUE(dropped) << "InitializeDisk ended (or 20 s passed) and the kernel's list never changed";
  // The next call: a partition in free space of either table.
  ASSERT_EQ(Create(20 * MiB, 8 * MiB, kMbr, 0x83, &path), 0);
  EXPECT_EQ(attack::KernelEntries(disk_->kernel_name(), 1), attack::TableEntries(device(), 1))
      << "the kernel's partitions after the next call differ from the table";
}

// The other way round: a loop device stacked on a disk is that disk's bytes, so InitializeDisk
// through it must be refused while a partition of the disk is mounted, or a file system
// through another loop device of the disk's image, as through the disk itself.
TEST_F(LibraryTest, InitializeDiskThroughALoopDeviceStackedOnADiskWithAMountIsRefused) {
  for (bool through_second_loop : {false, true}) {
    SCOPED_TRACE(through_second_loop ? "a file system mounted through a second loop device of the image"
                                     : "a partition of the disk mounted");
    ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
    std::string volume;
    ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
    disk_test::MountFolder folder;
    std::unique_ptr<disk_test::LoopDevice> second;
    std::unique_ptr<attack::Mounted> mounted;
    if (through_second_loop) {
      second = std::make_unique<disk_test::LoopDevice>(disk_->image());
      ASSERT_TRUE(second->attached());
      ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -F " + second->path()).exit_code, 0);
      mounted = std::make_unique<attack::Mounted>(second->path(), folder.path());
      ASSERT_TRUE(mounted->done) << std::strerror(errno);
    } else {
      ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(1)).exit_code, 0);
      ASSERT_EQ(AddAccessPath(volume, folder.path()), 0);
    }
    disk_test::LoopDevice upper(device());
    ASSERT_TRUE(upper.attached());
    const std::string before = test_support::ReadFile(disk_->image());
    disk_test::OpenedFile handle(upper.path(), true);
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(initialize_disk_(handle.handle(), kMbr), 0) << "a table written under a mounted file system";
    EXPECT_TRUE(test_support::ReadFile(disk_->image()) == before) << "the image changed under the mounted file system";
  }
}

// Two loop devices stacked on one disk are two doors to its bytes: InitializeDisk through one
// must be refused while the other holds a mounted file system (on the whole device, or on a
// partition the kernel lists for it), as it is through the disk itself.
TEST_F(LibraryTest, InitializeDiskThroughALoopDeviceStackedBesideAMountedOneIsRefused) {
  for (bool on_partition : {false, true}) {
    SCOPED_TRACE(on_partition ? "a partition of the other stacked loop device mounted"
                              : "the other stacked loop device mounted whole");
    ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
    std::string volume;
    ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);  // before the stacks, which refuse it
    disk_test::LoopDevice upper(device()), beside(device());
    ASSERT_TRUE(upper.attached() && beside.attached());
    std::string mounted_device = beside.path();
    if (on_partition) {
      disk_test::OpenedFile opened(beside.path(), false);
      ASSERT_TRUE(opened.valid());
      ASSERT_EQ(platform::ChangeKernelPartition(TivolanFdFromHandle(opened.handle()), BLKPG_ADD_PARTITION, 1, 1 * MiB,
                                                8 * MiB),
                0);
      mounted_device = beside.path() + "p1";
    }
    // No lazy initialisation: a file system that writes after its mount would change the image itself.
    ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + mounted_device).exit_code, 0);
    disk_test::MountFolder folder;
    attack::Mounted mounted(mounted_device, folder.path());
    ASSERT_TRUE(mounted.done) << std::strerror(errno);
    disk_test::RunCommand("blockdev --flushbufs " + device());
    const std::string before = test_support::ReadFile(disk_->image());
    {
      disk_test::OpenedFile handle(upper.path(), true);
      ASSERT_TRUE(handle.valid());
      EXPECT_EQ(initialize_disk_(handle.handle(), kMbr), 0) << "a table written under a mounted file system";
    }
    EXPECT_TRUE(test_support::ReadFile(disk_->image()) == before) << "the image changed under the mounted file system";
  }
}

// Through a loop device stacked on an idle disk, InitializeDisk writes the disk below, and
// the disk below drops the partitions of its old table (its kernel list follows the table).
TEST_F(LibraryTest, InitializeDiskThroughALoopDeviceStackedOnAnIdleDiskWritesTheDiskBelow) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
  ASSERT_FALSE(KernelPartitions(disk_->kernel_name()).empty());
  disk_test::LoopDevice upper(device());
  ASSERT_TRUE(upper.attached());
  {
    disk_test::OpenedFile handle(upper.path(), true);
    ASSERT_TRUE(handle.valid());
    EXPECT_NE(initialize_disk_(handle.handle(), kMbr), 0) << "refused on a disk nobody holds";
  }
  disk_test::RunCommand("blockdev --flushbufs " + device());
  EXPECT_EQ(BlkidValue(device(), "PTTYPE"), "dos");
  EXPECT_TRUE(KernelPartitions(disk_->kernel_name()).empty()) << "the disk below still lists its old partition";
}

// A creation through one loop device of an image is listed by the image's other loop device
// (attached with partition scanning) too, renumbered logical partitions included: the other
// door's list follows the table without a call through it.
TEST_F(LibraryTest, CreationThroughOneLoopDeviceIsListedByTheImagesOtherLoopDevice) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  disk_test::LoopDevice second(disk_->image(), true);
  ASSERT_TRUE(second.attached());
  const std::string second_name = second.path().substr(second.path().rfind('/') + 1);
  std::string path;
  for (uint64_t start : {1, 16, 40, 30}) {
    SCOPED_TRACE("a partition at " + std::to_string(start) + " MiB");
    ASSERT_EQ(Create(start * MiB, start == 16 ? 44 * MiB : 4 * MiB, kMbr, start == 16 ? 0x05 : 0x83, &path), 0);
    ASSERT_EQ(KernelPartitions(disk_->kernel_name()).size(), TablePartitions(device()).size());
    EXPECT_EQ(KernelPartitions(second_name), KernelPartitions(disk_->kernel_name()));
  }
}

// Two doors of one disk (a second loop device of its image, one stacked over its node) show
// each partition twice, as one volume: creation (refused under the stacked one, which holds
// the disk), unique id and access path find it, where two volumes of one path would be
// refused as ambiguous (SameOffsetOnTwoMbrDisks).
TEST_F(LibraryTest, VolumesSeenThroughTwoDoorsOfOneDiskAreOneVolume) {
  for (bool stacked : {false, true}) {
    SCOPED_TRACE(stacked ? "a loop device stacked over the disk's node" : "a second loop device of its image");
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string first;
    ASSERT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 0x83, &first), 0);
    ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(1)).exit_code, 0);
    disk_test::LoopDevice door(stacked ? device() : disk_->image(), !stacked);
    ASSERT_TRUE(door.attached());
    std::string second;
    if (!stacked) {
      EXPECT_EQ(Create(16 * MiB, 8 * MiB, kMbr, 0x83, &second), 0) << "the new volume not found";
    }
    uint8_t id[256];
    uint32_t size = 0;
    EXPECT_EQ(unique_id_(first.c_str(), &size, id), 0);
    EXPECT_GT(size, 0u);
    disk_test::MountFolder folder;
    EXPECT_EQ(AddAccessPath(first, folder.path()), 0);
    EXPECT_TRUE(folder.IsMounted());
  }
}

// A new extended partition's first boot record fills its whole sector: on 4096-byte sectors
// the bytes past its first 512 are zeros (they held whatever memory the writer had there).
TEST_F(LibraryTest, ExtendedPartitionsBootRecordIsZeroPastItsFirst512Bytes) {
  for (unsigned sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    disk_ = std::make_unique<disk_test::ScratchDisk>(64 * MiB, sector);
    ASSERT_TRUE(disk_->attached());
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string path;
    ASSERT_EQ(Create(14 * MiB, 2 * MiB, kMbr, 0x0F, &path), 0);
    disk_test::RunCommand("blockdev --flushbufs " + device());
    std::string record = test_support::ReadFile(disk_->image()).substr(14 * MiB, sector);
    ASSERT_EQ(record.size(), sector);
    EXPECT_EQ(record.substr(510, 2), "\x55\xAA");
    EXPECT_EQ(record.find_first_not_of('\0', 512), std::string::npos) << "bytes past 512 are not zeros";
  }
}

namespace attack {

// A file system mounted over a folder for the object's life (unmounted, lazily, when it goes).
struct MountedOver {
  std::string folder;
  bool done = false;
  explicit MountedOver(const std::string& on) : folder(on) { done = mount("none", on.c_str(), "tmpfs", 0, nullptr) == 0; }
  ~MountedOver() {
    if (done) umount2(folder.c_str(), MNT_DETACH);
  }
};

}  // namespace attack

// Two loop devices of one image whose folder has another file system mounted over it since
// they were attached (or whose path is not this process's: another mount namespace, a
// chroot): the path sysfs names leads nowhere, yet both devices are still one disk, as the
// loop driver's device and inode of the file tell. With a file system mounted through one,
// InitializeDisk through the other must refuse.
TEST_F(LibraryTest, InitializeDiskThroughOneLoopDeviceOfAnImageWhosePathLeadsElsewhereIsRefused) {
  test_support::TempDir place;
  const std::string image = place.path() + "/hidden.img";
  disk_test::MakeImage(image, 64 * MiB);
  disk_test::LoopDevice first(image), second(image);
  ASSERT_TRUE(first.attached() && second.attached());
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -F " + second.path()).exit_code, 0);
  disk_test::MountFolder folder;
  attack::Mounted mounted(second.path(), folder.path());
  ASSERT_TRUE(mounted.done) << std::strerror(errno);
  attack::MountedOver hidden(place.path());
  ASSERT_TRUE(hidden.done) << std::strerror(errno);
  ASSERT_NE(access(image.c_str(), F_OK), 0) << "the image's path still leads to it";
  const std::string before = attack::DeviceHead(second.path());
  ASSERT_FALSE(before.empty());
  disk_test::OpenedFile handle(first.path(), true);
  ASSERT_TRUE(handle.valid());
  EXPECT_EQ(initialize_disk_(handle.handle(), kGpt), 0) << "a table written under a mounted file system";
  EXPECT_TRUE(attack::DeviceHead(second.path()) == before) << "the mounted file system's first MiB changed";
}

// The host is killed during a creation that renumbers a logical partition, the moment the
// kernel's list has lost the one behind (dropped before the table is written). Whichever
// table the disk then holds, that partition's volume is still listed by the volume exports,
// and the next call on it, an access path, must mount it rather than answer that it is not
// ready. On 512- and 4096-byte sectors.
TEST_F(LibraryTest, HostKilledDuringARenumberingCreationLeavesThePartitionBehindMountable) {
  for (unsigned sector : {512u, 4096u}) {
    SCOPED_TRACE(std::to_string(sector) + "-byte sectors");
    disk_ = std::make_unique<disk_test::ScratchDisk>(64 * MiB, sector);
    ASSERT_TRUE(disk_->attached());
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string path, behind;
    ASSERT_EQ(Create(16 * MiB, 44 * MiB, kMbr, 0x05, &path), 0);
    ASSERT_EQ(Create(40 * MiB, 4 * MiB, kMbr, 0x83, &behind), 0);
    ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(5)).exit_code, 0);
    const std::vector<std::string> old_kernel = attack::KernelEntries(disk_->kernel_name(), 5);
    ASSERT_EQ(old_kernel, std::vector<std::string>{"5:81920:8192"});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char buffer[260];
      _exit(create_(disk_name_.c_str(), 30 * MiB, 4 * MiB, kMbr, 0x83, 0, buffer, sizeof(buffer)) == 0 ? 0 : 1);
    }
    bool dropped = false;
    int wait_status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         waitpid(child, &wait_status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline;) {
      if ((dropped = attack::KernelEntries(disk_->kernel_name(), 5) != old_kernel)) break;
    }
    kill(child, SIGKILL);
    waitpid(child, &wait_status, 0);
    ASSERT_TRUE(dropped) << "the creation ended (or 20 s passed) and the kernel's list never changed";
    disk_test::MountFolder folder;
    EXPECT_EQ(AddAccessPath(behind, folder.path()), 0) << "the volume behind, in the table, not mounted";
    EXPECT_TRUE(folder.IsMounted());
  }
}

// A loop device stacked over a disk of 4096-byte sectors, or a second loop device of its
// image, has 512-byte sectors unless told otherwise: it reads the disk's MBR in other units,
// so its entries land at an eighth of their offsets, with the disk's signature. Those are no
// volumes to collide with the disk's: a creation at 8 MiB (where the 512-byte view puts the
// partition at 64 MiB) either reports the partition it wrote or is refused with the table
// unchanged, never a failure behind a write. Under the stacked loop, the disk's own reading
// is the real one: its partition is still found by its path.
TEST_F(LibraryTest, VolumesOfA4096ByteSectorDiskWithA512ByteDoorAreNotAmbiguous) {
  for (bool stacked : {true, false}) {
    SCOPED_TRACE(stacked ? "a 512-byte loop device stacked on the disk" : "a second loop device of the image at 512");
    disk_ = std::make_unique<disk_test::ScratchDisk>(128 * MiB, 4096);
    ASSERT_TRUE(disk_->attached());
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string far, near;
    ASSERT_EQ(Create(64 * MiB, 8 * MiB, kMbr, 0x83, &far), 0);
    disk_test::LoopDevice door(stacked ? device() : disk_->image());
    ASSERT_TRUE(door.attached());
    ASSERT_EQ(test_support::ReadFile("/sys/block/" + door.name() + "/queue/logical_block_size"), "512\n");
    const std::vector<std::string> before = attack::TableEntries(device(), 1);
    if (Create(8 * MiB, 4 * MiB, kMbr, 0x83, &near) == 0) {
      EXPECT_EQ(attack::TableEntries(device(), 1), (std::vector<std::string>{"1:16384:2048", "2:2048:1024"}));
      EXPECT_NE(GuidOfPath(near), "") << near;
    } else {
      EXPECT_EQ(attack::TableEntries(device(), 1), before) << "a failure reported for a partition written";
    }
    uint8_t id[256];
    uint32_t size = 0;
    if (stacked) {
      EXPECT_EQ(unique_id_(far.c_str(), &size, id), 0) << "the partition at 64 MiB's id";
    }
  }
}

// A loop device stacked on the disk (or on one of its partitions) through a device node
// outside /dev (one a host made with mknod, as a container's tools do) is the same holder
// as one stacked through /dev: the loop driver knows the device it reads whatever node
// named it. InitializeDisk must refuse while a file system is mounted through it.
TEST_F(LibraryTest, InitializeDiskUnderALoopDeviceStackedThroughANodeOutsideDevIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
  test_support::TempDir nodes;
  for (const std::string& lower : {Partition(1), device()}) {
    SCOPED_TRACE("a loop device over a node of " + lower);
    struct stat real;
    ASSERT_EQ(stat(lower.c_str(), &real), 0);
    const std::string node = nodes.path() + "/node";
    unlink(node.c_str());
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, real.st_rdev), 0) << std::strerror(errno);
    disk_test::LoopDevice upper(node);
    ASSERT_TRUE(upper.attached());
    ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -F " + upper.path()).exit_code, 0);
    disk_test::MountFolder folder;
    attack::Mounted mounted(upper.path(), folder.path());
    ASSERT_TRUE(mounted.done) << std::strerror(errno);
    const std::string before = test_support::ReadFile(disk_->image());
    disk_test::OpenedFile handle(device(), true);
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(initialize_disk_(handle.handle(), kMbr), 0) << "a table written under a mounted file system";
    EXPECT_TRUE(test_support::ReadFile(disk_->image()) == before) << "the image changed under the mounted file system";
  }
}

// The other way round, through a node deleted once the loop device was stacked on it: the
// loop device still writes the disk's bytes, so InitializeDisk through it must be refused
// while a partition of the disk below is mounted.
TEST_F(LibraryTest, InitializeDiskThroughALoopDeviceStackedThroughADeletedNodeOnADiskWithAMountedPartitionIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(1)).exit_code, 0);
  disk_test::MountFolder folder;
  ASSERT_EQ(AddAccessPath(volume, folder.path()), 0);
  test_support::TempDir nodes;
  const std::string node = nodes.path() + "/node";
  struct stat real;
  ASSERT_EQ(stat(device().c_str(), &real), 0);
  ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, real.st_rdev), 0) << std::strerror(errno);
  disk_test::LoopDevice upper(node);
  ASSERT_TRUE(upper.attached());
  ASSERT_EQ(unlink(node.c_str()), 0);
  const std::string before = test_support::ReadFile(disk_->image());
  disk_test::OpenedFile handle(upper.path(), true);
  ASSERT_TRUE(handle.valid());
  EXPECT_EQ(initialize_disk_(handle.handle(), kMbr), 0) << "a table written under a mounted volume";
  EXPECT_TRUE(test_support::ReadFile(disk_->image()) == before) << "the image changed under the mounted volume";
}

// The disk's loop device is moved to another part of its image (LOOP_SET_STATUS64, which
// keeps its media sequence number) while VDSAddAccessPath waits for the folder's parent:
// the bytes there are a copy of the disk, its table and partition ids included, with another
// file system in the partition. The call was asked for the volume at the bytes the disk
// showed when it was listed: it must refuse, never mount the copy's file system.
TEST_F(LibraryTest, AccessPathNeverMountsTheCopyALoopDeviceMovedToMidCallShows) {
  test_support::TempDir place;
  const std::string image = place.path() + "/two-copies.img";
  disk_test::MakeImage(image, 128 * MiB);
  disk_test::LoopDevice door(image, true, 0, "--sizelimit " + std::to_string(64 * MiB));
  ASSERT_TRUE(door.attached());
  struct stat node;
  ASSERT_EQ(stat(door.path().c_str(), &node), 0);
  disk_name_ = platform::DiskNameOfNumber(platform::DiskNumberOfDevice(node.st_rdev));
  {
    disk_test::OpenedFile handle(door.path(), true);
    ASSERT_TRUE(handle.valid());
    ASSERT_NE(initialize_disk_(handle.handle(), kGpt), 0);
  }
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -L asked " + door.path() + "p1").exit_code, 0);
  ASSERT_EQ(disk_test::RunCommand("blockdev --flushbufs " + door.path() + " && dd if=" + image + " of=" + image +
                                  " bs=1M count=64 seek=64 conv=notrunc status=none").exit_code, 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q -F -L copy -E offset=" + std::to_string(65 * MiB) + " " + image + " 8M")
                .exit_code, 0);
  disk_test::MountFolder folder;
  std::string parent = folder.path().substr(0, folder.path().rfind('/'));
  int holder = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  auto added = std::async(std::launch::async, [&] { return AddAccessPath(volume, folder.path()); });
  bool waiting = attack::WaitForAnotherDescriptorOf(parent, holder);
  bool moved = false;
  if (waiting) {
    int fd = open(door.path().c_str(), O_RDONLY | O_CLOEXEC);
    loop_info64 info{};
    moved = fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    info.lo_offset = 64 * MiB;
    moved = moved && ioctl(fd, LOOP_SET_STATUS64, &info) == 0;
    if (fd >= 0) close(fd);
  }
  disk_test::RunCommand("blockdev --flushbufs " + door.path() + "p1");
  std::string now = moved ? BlkidValue(door.path() + "p1", "LABEL") : "";
  close(holder);
  int32_t status = added.get();
  ASSERT_TRUE(waiting) << "VDSAddAccessPath never waited for the parent folder's lock";
  ASSERT_TRUE(moved) << "the loop device could not be moved: " << std::strerror(errno);
  ASSERT_EQ(now, "copy") << "the partition does not show the copy's file system";
  std::string source = Output("findmnt -n -o SOURCE " + folder.path());
  source = source.substr(0, source.find('\n'));
  std::string label = source.empty() ? "" : BlkidValue(source, "LABEL");
  EXPECT_TRUE(status != 0 || label == "asked") << "status " << status << ", mounted " << source << " holding \"" << label
                                               << "\", the copy's file system";
}

// A logical partition mounted through the image's other loop device is the partition a
// creation in front would renumber on both doors: the kernel cannot renumber it on the door
// it is mounted through, so that door would list it under its old number and leave the new
// partition out. As through the disk's own node, the creation must be refused, unwritten.
TEST_F(LibraryTest, RenumberingCreationUnderAMountOnTheImagesOtherLoopDeviceIsRefusedUnwritten) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  disk_test::LoopDevice second(disk_->image(), true);
  ASSERT_TRUE(second.attached());
  std::string path;
  ASSERT_EQ(Create(16 * MiB, 44 * MiB, kMbr, 0x05, &path), 0);
  ASSERT_EQ(Create(40 * MiB, 4 * MiB, kMbr, 0x83, &path), 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(5)).exit_code, 0);
  ASSERT_EQ(KernelPartitions(second.name()), KernelPartitions(disk_->kernel_name()));
  disk_test::MountFolder folder;
  attack::Mounted mounted(second.path() + "p5", folder.path());
  ASSERT_TRUE(mounted.done) << std::strerror(errno);
  const std::vector<std::string> before = attack::TableEntries(device(), 1);
  int32_t status = Create(30 * MiB, 4 * MiB, kMbr, 0x83, &path);
  EXPECT_NE(status, 0) << "a partition mounted through the other door renumbered";
  EXPECT_EQ(attack::TableEntries(device(), 1), before);
  EXPECT_EQ(KernelPartitions(second.name()), KernelPartitions(disk_->kernel_name())) << "the doors list different partitions";
}

// A host may open the disk for direct I/O (O_DIRECT, as a host ported from the system opens
// its disks unbuffered): the handle is read-write and the disk idle, so InitializeDisk
// writes the table as through any other handle. On 512- and 4096-byte sectors.
TEST_F(LibraryTest, InitializeDiskThroughAHandleOpenedForDirectIoWritesTheTable) {
  for (unsigned sector : {512u, 4096u}) {
    SCOPED_TRACE(std::to_string(sector) + "-byte sectors");
    disk_ = std::make_unique<disk_test::ScratchDisk>(64 * MiB, sector);
    ASSERT_TRUE(disk_->attached());
    for (int32_t style : {kMbr, kGpt}) {
      SCOPED_TRACE(style == kMbr ? "MBR" : "GPT");
      int fd = open(device().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_NE(initialize_disk_(TivolanHandleFromFd(fd), style), 0) << "refused through a direct-I/O handle";
      close(fd);
      EXPECT_EQ(BlkidValue(device(), "PTTYPE"), style == kMbr ? "dos" : "gpt");
    }
  }
}

// The host is killed during InitializeDisk the moment either end of the disk, where the
// tables lie, first changes (a wipe of the old signatures or the first write of the new
// table). The new table is written over the old one's sectors: whenever the host dies, the
// disk must hold the old table or the new one, never none (the old partitions unreachable
// and no new table either).
TEST_F(LibraryTest, HostKilledDuringInitializeDiskLeavesTheOldOrTheNewTable) {
  constexpr off_t kEnd = 64 * 1024;  // an MBR, a GPT and its backup lie in the first and last 64 KiB
  auto ends = [](int image, off_t size) {
    std::string bytes(2 * kEnd, '\0');
    bool read = pread(image, &bytes[0], kEnd, 0) == kEnd && pread(image, &bytes[kEnd], kEnd, size - kEnd) == kEnd;
    return read ? bytes : std::string();
  };
  int caught = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string path;
    ASSERT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 0x83, &path), 0);
    disk_test::RunCommand("blockdev --flushbufs " + device());
    int image = open(disk_->image().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(image, 0);
    struct stat image_status {};
    ASSERT_EQ(fstat(image, &image_status), 0);
    const std::string before = ends(image, image_status.st_size);
    ASSERT_FALSE(before.empty());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = open(device().c_str(), O_RDWR | O_CLOEXEC);
      _exit(fd >= 0 && initialize_disk_(TivolanHandleFromFd(fd), kGpt) != 0 ? 0 : 1);
    }
    bool changed = false;
    int wait_status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         waitpid(child, &wait_status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline;) {
      if ((changed = ends(image, image_status.st_size) != before)) break;
    }
    kill(child, SIGKILL);
    waitpid(child, &wait_status, 0);
    close(image);
    if (!changed) continue;  // the call ended first: this round shows nothing
    ++caught;
    disk_test::RunCommand("blockdev --flushbufs " + device());
    std::string style = BlkidValue(device(), "PTTYPE");
    EXPECT_TRUE(style == "dos" || style == "gpt") << "no table left: \"" << style << "\"";
  }
  ASSERT_GT(caught, 0) << "InitializeDisk was never caught with the disk's ends changed";
}

// The host is killed during a GPT creation the moment the table's front (protective MBR,
// header, entries) or its back (the backup's entries and header) first changes. One copy may
// then be torn (two sectors are never written at once); the next call must leave the table
// sound by sgdisk.
TEST_F(LibraryTest, HostKilledDuringAGptCreationLeavesATableTheNextCallMakesSound) {
  int caught = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
    std::string path;
    ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &path), 0);
    disk_test::RunCommand("blockdev --flushbufs " + device());
    const uint64_t watched = round % 2 == 0 ? 0 : 64 * MiB - 33 * 512;  // the front, or the backup's entries
    const std::size_t length = round % 2 == 0 ? 34 * 512 : 33 * 512;
    int image = open(disk_->image().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(image, 0);
    std::string before(length, '\0'), now(length, '\0');
    ASSERT_EQ(pread(image, &before[0], length, static_cast<off_t>(watched)), static_cast<ssize_t>(length));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char buffer[260];
      _exit(create_(disk_name_.c_str(), 16 * MiB, 8 * MiB, kGpt, kBasicData, 0, buffer, sizeof(buffer)) == 0 ? 0 : 1);
    }
    bool changed = false;
    int wait_status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         waitpid(child, &wait_status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline;) {
      if ((changed = pread(image, &now[0], length, static_cast<off_t>(watched)) == static_cast<ssize_t>(length) &&
                     now != before))
        break;
    }
    kill(child, SIGKILL);
    waitpid(child, &wait_status, 0);
    close(image);
    if (!changed) continue;
    ++caught;
    disk_test::RunCommand("blockdev --flushbufs " + device());
    std::string after_kill = Output("sgdisk --verify " + device());
    int32_t next = Create(40 * MiB, 4 * MiB, kGpt, kBasicData, &path);
    EXPECT_EQ(next, 0) << "a creation in free space of either table";
    disk_test::RunCommand("blockdev --flushbufs " + device());
    std::string checked = Output("sgdisk --verify " + device());
    EXPECT_NE(checked.find("No problems found"), std::string::npos)
        << "next call " << next << "; right after the kill: " << after_kill << "\nwatching "
        << (watched == 0 ? "the front" : "the back") << "; now: " << checked;
  }
  ASSERT_GT(caught, 0) << "the creation was never caught part way";
}

// Through a loop device stacked on the disk, InitializeDisk writes the disk below, whose
// image has a second loop device: a partition mounted through that one lives on the same
// bytes, so the call must be refused as through the disk itself.
TEST_F(LibraryTest, InitializeDiskThroughALoopDeviceStackedOnADiskWithAMountThroughItsImagesOtherLoopDeviceIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
  disk_test::LoopDevice second(disk_->image(), true);
  ASSERT_TRUE(second.attached());
  std::string volume;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + Partition(1)).exit_code, 0);
  disk_test::MountFolder folder;
  attack::Mounted mounted(second.path() + "p1", folder.path());
  ASSERT_TRUE(mounted.done) << std::strerror(errno);
  disk_test::LoopDevice upper(device());
  ASSERT_TRUE(upper.attached());
  const std::string before = test_support::ReadFile(disk_->image());
  disk_test::OpenedFile handle(upper.path(), true);
  ASSERT_TRUE(handle.valid());
  EXPECT_EQ(initialize_disk_(handle.handle(), kMbr), 0) << "a table written under a mounted volume";
  EXPECT_TRUE(test_support::ReadFile(disk_->image()) == before) << "the image changed under the mounted volume";
}

// Two first sectors that libblkid (partx, udev) and the kernel's MBR parser refuse as a table,
// though libfdisk reads their entries: a boot indicator neither 0 nor 0x80 (their guard
// against reading a FAT boot sector as a table), and a protective entry beside others with no
// GPT behind it. Their partitions are dropped from the kernel's list here, as a re-read by a
// kernel with that parser leaves it. A refused creation must not list them again: no other
// reader takes the sector for a table, and the next re-read drops them.
TEST_F(LibraryTest, RefusedCreationListsNoPartitionOfASectorOtherReadersRefuseAsATable) {
  struct Case {
    const char* what;
    off_t at;
    unsigned char entry[16];
  } cases[] = {
      {"the second entry's boot indicator 0x01", 446 + 16, {0x01}},
      {"a protective entry at 60 MiB as the third", 446 + 32,
       {0, 0, 0, 0, 0xEE, 0, 0, 0, 0x00, 0xE0, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
    std::string path;
    ASSERT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 0x83, &path), 0);
    ASSERT_EQ(Create(20 * MiB, 8 * MiB, kMbr, 0x83, &path), 0);
    ASSERT_EQ(BlkidPartitions(device()).size(), 2u) << "libblkid reads the table as written";
    {
      int fd = open(device().c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      size_t length = c.entry[4] != 0 ? 16 : 1;  // a whole entry, or the boot indicator alone
      EXPECT_EQ(pwrite(fd, c.entry, length, c.at), static_cast<ssize_t>(length));
      EXPECT_EQ(fsync(fd), 0);
      for (int number : {1, 2}) EXPECT_EQ(platform::ChangeKernelPartition(fd, BLKPG_DEL_PARTITION, number, 0, 0), 0);
      close(fd);
    }
    ASSERT_TRUE(BlkidPartitions(device()).empty()) << "libblkid still reads a table";
    ASSERT_TRUE(attack::KernelEntries(disk_->kernel_name(), 1).empty());
    EXPECT_NE(Create(2 * MiB, 1 * MiB, kMbr, 0x83, &path), 0) << "a partition inside another";
    EXPECT_EQ(attack::KernelEntries(disk_->kernel_name(), 1), std::vector<std::string>{})
        << "the refused call listed partitions of a sector no other reader takes for a table";
  }
}

// An image with a GPT of one sector size, initialised through a loop device of it at the
// other: the old table's headers lie one old sector in and one old sector before the end. A
// new GPT writes over both (its entry arrays, or its whole first and last sectors); a new
// MBR writes neither, and they must go all the same: else the image's door of the old size
// holds an MBR and a whole GPT at once (wipefs lists both, sgdisk refuses the disk as
// "Invalid partition data!").
TEST_F(LibraryTest, InitializeDiskThroughADoorOfAnotherSectorSizeLeavesNoOldGpt) {
  for (unsigned old_sector : {4096u, 512u}) {
    const unsigned door_sector = old_sector == 4096 ? 512 : 4096;
    for (int32_t style : {kMbr, kGpt}) {
      SCOPED_TRACE(std::to_string(old_sector) + "-byte GPT, " + std::to_string(door_sector) + "-byte door, new " +
                   (style == kMbr ? "MBR" : "GPT"));
      disk_ = std::make_unique<disk_test::ScratchDisk>(64 * MiB, old_sector);
      ASSERT_TRUE(disk_->attached());
      ASSERT_NO_FATAL_FAILURE(Initialize(kGpt));
      std::string volume;
      ASSERT_EQ(Create(1 * MiB, 8 * MiB, kGpt, kBasicData, &volume), 0);
      const uint64_t image_size = 64 * MiB;
      {
        disk_test::LoopDevice door(disk_->image(), false, door_sector);
        ASSERT_TRUE(door.attached());
        ASSERT_EQ(test_support::ReadFile("/sys/block/" + door.name() + "/queue/logical_block_size"),
                  std::to_string(door_sector) + "\n");
        disk_test::OpenedFile handle(door.path(), true);
        ASSERT_TRUE(handle.valid());
        ASSERT_NE(initialize_disk_(handle.handle(), style), 0);
      }
      const std::string image = test_support::ReadFile(disk_->image());
      ASSERT_EQ(image.size(), image_size);
      EXPECT_NE(image.compare(old_sector, 8, "EFI PART"), 0) << "the old primary header is left";
      EXPECT_NE(image.compare(image_size - old_sector, 8, "EFI PART"), 0) << "the old backup header is left";
      std::string signatures = Output("wipefs --noheadings -O TYPE " + device());
      EXPECT_EQ(signatures.find("gpt"), std::string::npos) << "the old door holds a GPT besides the new table:\n"
                                                           << signatures;
    }
  }
}

// A host killed during a renumbering creation after it dropped the logical partitions on the
// image's other loop device too leaves that door's list short. The next locked call sets the
// kernel's list right whether it succeeds or is refused: on every door of the disk, as the
// writer dropped them on every door.
TEST_F(LibraryTest, NextLockedCallSetsTheKernelsListRightOnTheImagesOtherLoopDeviceEvenWhenRefused) {
  ASSERT_NO_FATAL_FAILURE(Initialize(kMbr));
  disk_test::LoopDevice second(disk_->image(), true);
  ASSERT_TRUE(second.attached());
  std::string path;
  ASSERT_EQ(Create(16 * MiB, 44 * MiB, kMbr, 0x05, &path), 0);
  ASSERT_EQ(Create(40 * MiB, 4 * MiB, kMbr, 0x83, &path), 0);
  ASSERT_EQ(attack::KernelEntries(second.name(), 5), attack::TableEntries(device(), 5));
  {
    disk_test::OpenedFile door(second.path(), false);
    ASSERT_TRUE(door.valid());
    ASSERT_EQ(platform::ChangeKernelPartition(TivolanFdFromHandle(door.handle()), BLKPG_DEL_PARTITION, 5, 0, 0), 0);
  }
  ASSERT_NE(attack::KernelEntries(second.name(), 5), attack::TableEntries(device(), 5));
  EXPECT_EQ(Create(40 * MiB, 8 * MiB, kMbr, 0x83, &path), kExistsAtRange);
  EXPECT_EQ(attack::KernelEntries(disk_->kernel_name(), 5), attack::TableEntries(device(), 5));
  EXPECT_EQ(attack::KernelEntries(second.name(), 5), attack::TableEntries(device(), 5))
      << "the other loop device still lacks the logical partition the killed writer dropped there";
}
