// SPDX-License-Identifier: Apache-2.0
// The exports GetDiskList and InitializeDisk, loaded as a host loads the library, on image
// files, on loop devices the test attaches (Linux, root) and on this machine's own disks.
// The Windows build runs the parts Wine can answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/dynamic_library.h"
#include "tests/common/handles.h"
#include "tests/common/log_texts.h"
#include "tests/common/test_support.h"
#include "tests/disk/disk_test_support.h"
#include "tivolan.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <filesystem>
#endif

namespace {

using namespace log_texts;
using test_support::JoinPath;
using test_support::ReadFile;

typedef int (*GetDiskListFunction)(DiskMap*);
typedef int (*InitializeDiskFunction)(HANDLE, int32_t);

const std::string kPattern(64 << 10, 'x');

class TivolanExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.loaded());
    get_disk_list_ = library_.Get<GetDiskListFunction>("GetDiskList");
    initialize_disk_ = library_.Get<InitializeDiskFunction>("InitializeDisk");
    ASSERT_TRUE(get_disk_list_ && initialize_disk_);
    image_ = JoinPath(dir_.path(), "disk.img");
    test_support::WriteFile(image_, kPattern);
  }
  int Initialize(const std::string& path, int32_t style, bool writable = true) {
    disk_test::OpenedFile disk(path, writable);
    EXPECT_TRUE(disk.valid()) << path;
    return initialize_disk_(disk.handle(), style);
  }

  DynamicLibrary library_{JoinPath(test_support::ExecutableDir(), LibraryFileName("tivolan"))};
  GetDiskListFunction get_disk_list_ = nullptr;
  InitializeDiskFunction initialize_disk_ = nullptr;
  test_support::TempDir dir_;
  std::string image_;
};

TEST_F(TivolanExports, InvalidStylesAreRefusedBeforeAnythingIsSent) {
  for (int32_t style : {2, -1, 7}) {
    test_support::LogWatch log;
    EXPECT_EQ(Initialize(image_, style), 0);
    EXPECT_EQ(log.NewEntries(), std::vector<std::string>{Error(scope::kInitializeDisk, Fill(kInvalidPartitionStyle, style))});
    EXPECT_EQ(ReadFile(image_), kPattern);
  }
}

TEST_F(TivolanExports, ReadOnlyHandleFailsWithAccessDenied) {
  for (int32_t style : {0, 1}) {
    test_support::LogWatch log;
    EXPECT_EQ(Initialize(image_, style, false), 0);
    EXPECT_EQ(log.NewEntries(), std::vector<std::string>{Error(scope::kInitializeDisk, Fill(kFailedToInitializeDisk, style, 5))});
    EXPECT_EQ(ReadFile(image_), kPattern);
  }
}

TEST_F(TivolanExports, ListAddsToTheHostsMapAndLogsNoError) {
  DiskMap map = {{"\x01not a serial", "kept"}};
  test_support::LogWatch log;
  EXPECT_EQ(get_disk_list_(&map), 1);
  EXPECT_EQ(map.at("\x01not a serial"), "kept");
  for (const std::string& entry : log.NewEntries()) EXPECT_EQ(entry.rfind(Info(scope::kGetDiskList, Fill(kFindADisk)), 0), 0u) << entry;
}

// A host whose main thread loads the library, lists, initialises and (on Linux) asks the
// volume service, then frees it, 100 times over: the process holds no more handles
// (descriptors on Linux) than after the first round. Wine's COM leaks registry keys, events
// and files of its own on every lookup of a class nobody registered (a host calling
// CoCreateInstance itself does so too), so there the volume service is left out.
TEST(TivolanLoads, RoundsOnTheMainThreadLeaveNoHandles) {
  test_support::TempDir dir;
  std::string image = JoinPath(dir.path(), "disk.img");
  test_support::WriteFile(image, kPattern);
  auto round = [&image](int index) {
    DynamicLibrary library(JoinPath(test_support::ExecutableDir(), LibraryFileName("tivolan")));
    ASSERT_TRUE(library.loaded()) << library.load_error();
    auto get_disk_list = library.Get<GetDiskListFunction>("GetDiskList");
    auto initialize_disk = library.Get<InitializeDiskFunction>("InitializeDisk");
    auto unique_id = library.Get<decltype(&VDSGetVolumeUniqueIdByVolumePathName)>("VDSGetVolumeUniqueIdByVolumePathName");
    ASSERT_TRUE(get_disk_list && initialize_disk && unique_id);
    DiskMap map;
    EXPECT_EQ(get_disk_list(&map), 1) << "round " << index;
    disk_test::OpenedFile disk(image, true);
    ASSERT_TRUE(disk.valid()) << image;
    EXPECT_EQ(initialize_disk(disk.handle(), 7), 0) << "round " << index;  // refused before anything is sent
#ifndef _WIN32
    uint32_t size = TIVOLAN_MAX_UNIQUE_ID_SIZE;
    std::vector<uint8_t> id(size);
    EXPECT_LT(unique_id("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", &size, id.data()), 0)
        << "round " << index;
#endif
  };
  ASSERT_NO_FATAL_FAILURE(round(0));
  test_support::HandleCounts before = test_support::CountOwnHandles(), after;
  for (int index = 1; index <= 100; ++index) ASSERT_NO_FATAL_FAILURE(round(index));
  EXPECT_EQ(test_support::HandlesLeft(before, 8, &after), "") << before.Describe() << " -> " << after.Describe();
}

#ifdef _WIN32
// Wine has no raw disks: the request on a plain file fails in the platform.
TEST_F(TivolanExports, PlainFileIsNoDiskUnderWine) {
  test_support::LogWatch log;
  EXPECT_EQ(Initialize(image_, 0), 0);
  std::vector<std::string> entries = log.NewEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind(Error(scope::kInitializeDisk, Fill(kFailedToInitializeDisk, 0)), 0), 0u) << entries[0];
}
#else
using disk_test::RunCommand;

std::string DiskGuid(const std::string& device) {
  std::string table = RunCommand("sgdisk -p '" + device + "'").output;
  std::size_t at = table.find("Disk identifier (GUID): ");
  return at == std::string::npos ? "" : table.substr(at + 24, 36);
}

void ExpectValidGpt(const std::string& device) {
  disk_test::CommandResult verify = RunCommand("sgdisk --verify '" + device + "'");
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
  EXPECT_NE(RunCommand("sgdisk -p '" + device + "'").output.find("holds up to 128 entries"), std::string::npos);
}

TEST_F(TivolanExports, EveryGptGetsAGuidOfItsOwn) {
  std::string second = JoinPath(dir_.path(), "second.img");
  disk_test::MakeImage(image_, 32 << 20);
  disk_test::MakeImage(second, 32 << 20);
  test_support::LogWatch log;
  EXPECT_EQ(Initialize(image_, 1), 1);
  EXPECT_EQ(Initialize(second, 1), 1);
  EXPECT_TRUE(log.NewEntries().empty()) << "nothing is logged on success";
  ExpectValidGpt(image_);
  ExpectValidGpt(second);
  std::string guid = DiskGuid(image_);
  ASSERT_EQ(guid.size(), 36u);
  EXPECT_EQ(guid[14], '4') << "a random (version 4) GUID: " << guid;
  EXPECT_NE(guid, DiskGuid(second));
}

uint32_t MbrSignature(const std::string& image) {
  std::string sector = ReadFile(image).substr(0, 512);
  uint32_t signature = 0;
  for (int i = 3; i >= 0; --i) signature = (signature << 8) | static_cast<unsigned char>(sector[440 + i]);
  return signature;
}

// Two MBRs written within a second get signatures of their own (random, not the time).
TEST_F(TivolanExports, EveryMbrGetsASignatureOfItsOwn) {
  std::string second = JoinPath(dir_.path(), "second.img");
  disk_test::MakeImage(image_, 32 << 20);
  disk_test::MakeImage(second, 32 << 20);
  EXPECT_EQ(Initialize(image_, 0), 1);
  EXPECT_EQ(Initialize(second, 0), 1);
  uint32_t signature = MbrSignature(image_);
  EXPECT_NE(signature, 0u);
  EXPECT_NE(signature, MbrSignature(second));
  EXPECT_EQ(ReadFile(image_).substr(510, 2), "\x55\xAA");
  char label_id[32];
  std::snprintf(label_id, sizeof(label_id), "label-id: 0x%08x\n", signature);
  EXPECT_NE(RunCommand("sfdisk --dump '" + image_ + "'").output.find(label_id), std::string::npos);
}

class LoopDeviceExports : public TivolanExports {
 protected:
  void SetUp() override {
    if (!disk_test::IsRoot()) GTEST_SKIP() << "attaching loop devices needs root";
    TivolanExports::SetUp();
    disk_test::MakeImage(image_, 32 << 20);
  }
  // An MBR with one 16 MiB partition, its node present once the loop device is attached.
  void PartitionImage() { ASSERT_EQ(RunCommand("echo ',16M' | sfdisk -q '" + image_ + "'").exit_code, 0); }
  static std::string AddedPartition(const disk_test::LoopDevice& loop) {
    std::string partition = loop.path() + "p1";
    if (access(partition.c_str(), F_OK) != 0) RunCommand("partx -a " + loop.path());
    return partition;
  }
};

TEST_F(LoopDeviceExports, GptOnALoopDeviceAndTheKernelRereadsIt) {
  PartitionImage();
  disk_test::LoopDevice loop(image_, true);
  ASSERT_TRUE(loop.attached());
  AddedPartition(loop);
  std::string partition_dir = "/sys/block/" + loop.name() + "/" + loop.name() + "p1";
  ASSERT_TRUE(std::filesystem::exists(partition_dir));
  EXPECT_EQ(Initialize(loop.path(), 1), 1);
  ExpectValidGpt(loop.path());
  EXPECT_FALSE(std::filesystem::exists(partition_dir)) << "the old partition is gone from the kernel's view";
}

// Holds the device as a mounted file system on its partition does: unmounted in every case.
class MountedPartition {
 public:
  MountedPartition(const std::string& partition, const std::string& folder) : folder_(folder) {
    mounted_ = RunCommand("mkfs.ext4 -q " + partition).exit_code == 0 &&
               RunCommand("mount " + partition + " " + folder).exit_code == 0;
  }
  ~MountedPartition() {
    if (mounted_) RunCommand("umount " + folder_);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

TEST_F(LoopDeviceExports, DeviceInUseIsRefusedAndLeftUntouched) {
  PartitionImage();
  disk_test::LoopDevice loop(image_, true);
  ASSERT_TRUE(loop.attached());
  std::string partition = AddedPartition(loop);
  std::string folder = JoinPath(dir_.path(), "mnt");
  std::filesystem::create_directory(folder);
  {
    MountedPartition mounted(partition, folder);
    ASSERT_TRUE(mounted.mounted());
    // The mounted file system may write inside its partition (1 MiB to 17 MiB) meanwhile.
    std::string content = ReadFile(image_);
    content.replace(1 << 20, 16 << 20, "");
    test_support::LogWatch log;
    EXPECT_EQ(Initialize(loop.path(), 1), 0);
    EXPECT_EQ(log.NewEntries(), std::vector<std::string>{Error(scope::kInitializeDisk, Fill(kFailedToInitializeDisk, 1, 170))});
    EXPECT_TRUE(ReadFile(image_).replace(1 << 20, 16 << 20, "") == content) << "a mounted partition's disk is left as it was";
  }
  int holder = open(loop.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  std::string content = ReadFile(image_);
  test_support::LogWatch log;
  EXPECT_EQ(Initialize(loop.path(), 0), 0);
  close(holder);
  EXPECT_EQ(log.NewEntries(), std::vector<std::string>{Error(scope::kInitializeDisk, Fill(kFailedToInitializeDisk, 0, 170))});
  EXPECT_TRUE(ReadFile(image_) == content) << "a disk held exclusively by another user is left as it was";
}

std::string SysfsText(const std::string& path) {
  std::string text = ReadFile(path);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string ReportedSerialNumber(const std::string& dir) {
  for (const char* attribute : {"/serial", "/device/serial"}) {
    std::string serial = SysfsText(dir + attribute);
    if (!serial.empty()) return serial;
  }
  std::string page = ReadFile(dir + "/device/vpd_pg80");
  return page.size() < 4 ? "" : page.substr(4, (static_cast<unsigned char>(page[2]) << 8) | static_cast<unsigned char>(page[3]));
}

// Opening is all the list does with a disk; one this process may not open (a sandbox may
// refuse even root) is left out.
bool OpensForReadingAndWriting(std::string name) {
  std::replace(name.begin(), name.end(), '!', '/');
  int fd = open(("/dev/" + name).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// What sysfs says the list must hold: present disks that open and report a serial number,
// named by their device numbers (major * 2^20 + minor).
DiskMap DisksReportingSerialNumbers() {
  DiskMap disks;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
    std::string dir = entry.path().string();
    std::string serial = ReportedSerialNumber(dir);
    unsigned major_number = 0, minor_number = 0;
    if (SysfsText(dir + "/size") == "0" || serial.empty() || !OpensForReadingAndWriting(entry.path().filename()) ||
        std::sscanf(SysfsText(dir + "/dev").c_str(), "%u:%u", &major_number, &minor_number) != 2)
      continue;
    disks[serial] = "\\\\?\\PhysicalDrive" + std::to_string(major_number * 1048576u + minor_number);
  }
  return disks;
}

TEST_F(LoopDeviceExports, ListHoldsThisMachinesDisksWithSerialNumbersAndNoLoopDevice) {
  disk_test::LoopDevice loop(image_);
  ASSERT_TRUE(loop.attached());
  DiskMap expected = DisksReportingSerialNumbers();
  DiskMap map;
  test_support::LogWatch log;
  EXPECT_EQ(get_disk_list_(&map), 1);
  EXPECT_EQ(map, expected);
  std::vector<std::string> found;
  for (const auto& disk : expected)
    found.push_back(Info(scope::kGetDiskList, Fill(kFindADisk, disk.second, disk.first)));
  std::vector<std::string> entries = log.NewEntries();
  std::sort(entries.begin(), entries.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(entries, found);
}
#endif

#ifndef _WIN32
// A host whose first thread ended (pthread_exit) while another goes on: that thread writes an
// MBR to an image file. /proc/self names no descriptor once the first thread has ended.
TEST_F(TivolanExports, AHostWhoseFirstThreadEndedWritesAnMbrToAnImage) {
  disk_test::MakeImage(image_, 32 << 20);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string image = image_;
    InitializeDiskFunction initialize = initialize_disk_;
    std::thread([image, initialize] {
      for (int tries = 0; tries < 20000 && access("/proc/self/exe", F_OK) == 0; ++tries) usleep(1000);
      if (access("/proc/self/exe", F_OK) == 0) _exit(3);  // the first thread did not end
      disk_test::OpenedFile disk(image, true);
      if (!disk.valid()) _exit(4);
      _exit(initialize(disk.handle(), 0) == 1 ? 0 : 2);
    }).detach();
    // pthread_exit's unwind would end in the test's own catch: the thread ends without one.
    syscall(SYS_exit, 0);
  }
  int status = 0;
  pid_t ended = 0;
  for (int waited = 0; waited < 60000 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++waited) usleep(1000);
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child did not end in 60 s";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "(2: InitializeDisk failed, 3: the first thread did not end, 4: no open)";
  EXPECT_EQ(ReadFile(image_).substr(510, 2), "\x55\xAA") << "the MBR's boot signature";
  EXPECT_NE(RunCommand("sfdisk --dump '" + image_ + "'").output.find("label: dos"), std::string::npos);
}
#endif

}  // namespace
