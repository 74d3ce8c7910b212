// The disk library's whole job on Linux, through the shared library as a host loads it:
// InitializeDisk and GetDiskList, then partitions, volume GUID paths, unique ids and a mount
// folder through the three volume exports and the Linux volume service, on loop devices the
// test attaches (root only). sfdisk, sgdisk, blkid and findmnt confirm what the library says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/dynamic_library.h"
#include "platform/linux/disk_number.h"
#include "tests/common/test_support.h"
#include "tests/disk/disk_test_support.h"
#include "tests/disk/scratch_disk.h"
#include "tivolan.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr int32_t kGpt = 1, kMbr = 0;
constexpr int32_t kMsr = 2, kBasicData = 3;
constexpr int32_t kExistsAtRange = static_cast<int32_t>(0x80042563);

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
  Initialize(kGpt);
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
                      "ERROR Tivolan::CVdsService::CreatePartitionEx:Unable to CreatePartitionEx:" +
                          std::to_string(kExistsAtRange)),
            entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      "INFO Tivolan::CVdsService::CreatePartitionEx:find a exist partition with volume id: {" +
                          GuidOfPath(first) + "}"),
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
  Initialize(kMbr);
  uint32_t signature = static_cast<uint32_t>(std::stoul(BlkidValue(device(), "PTUUID"), nullptr, 16));
  std::string primary, extended, logical;
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, kMbr, 7, &primary, 0x80), 0);
  ASSERT_EQ(Create(16 * MiB, 32 * MiB, kMbr, 15, &extended), 0);
  EXPECT_EQ(extended, "") << "an extended partition holds no volume: success with an empty path";
  ASSERT_EQ(Create(17 * MiB, 4 * MiB, kMbr, 263, &logical), 0) << "263: the low byte, 7";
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

}  // namespace
