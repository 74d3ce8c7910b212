// SPDX-License-Identifier: Apache-2.0
// The Linux stand-in for the storage services: the disk-number rule, serial numbers from
// sysfs, the queries on real loop devices and image files, and IOCTL_DISK_CREATE_DISK
// carried out on image files with the GUID and the time pinned through the seam.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disk/physical_disk.h"
#include "platform/linux/disk_number.h"
#include "platform/linux/storage_calls.h"
#include "platform/linux/storage_control.h"
#include "tests/common/log_texts.h"
#include "tests/common/scoped_install.h"
#include "tests/common/test_support.h"
#include "tests/disk/disk_test_support.h"

namespace {

using namespace log_texts;
using disk_test::RunCommand;
using test_support::JoinPath;
using test_support::ReadFile;

TEST(DiskNumberRule, DeviceNumbersAndNamesMapBothWays) {
  struct Case { unsigned major_number, minor_number; uint32_t number; } cases[] = {
      {8, 0, 8388608}, {254, 0, 266338304}, {259, 0, 271581184}, {7, 1048575, 8388607}, {511, 1048575, 536870911},
  };
  for (const Case& c : cases) {
    dev_t device = makedev(c.major_number, c.minor_number);
    EXPECT_EQ(platform::DiskNumberOfDevice(device), c.number);
    EXPECT_EQ(platform::DeviceOfDiskNumber(c.number), device);
    uint32_t parsed = 0;
    EXPECT_TRUE(platform::DiskNumberOfName(platform::DiskNameOfNumber(c.number), &parsed));
    EXPECT_EQ(parsed, c.number);
  }
  EXPECT_EQ(platform::DiskNameOfNumber(8388608), "\\\\?\\PhysicalDrive8388608");
  for (const char* name : {"\\\\?\\PhysicalDrive", "\\\\?\\PhysicalDrive01", "\\\\?\\PhysicalDrive-1",
                           "\\\\?\\PhysicalDrive2147483648", "\\\\?\\PhysicalDrive1x", "\\\\.\\PhysicalDrive1"}) {
    uint32_t parsed = 0;
    EXPECT_FALSE(platform::DiskNumberOfName(name, &parsed)) << name;
  }
}

TEST(SysfsSerialNumber, FirstReportedOfThreeSourcesAsTheBytesStand) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string serial;
  } cases[] = {
      {"serial", {{"serial", "1436634619006041\n"}}, "1436634619006041"},
      {"device/serial keeps its blanks", {{"device/serial", "  S4EW 12  \n"}}, "  S4EW 12  "},
      {"unit serial number page", {{"device/vpd_pg80", std::string("\0\x80\0\x06 ZA12 ", 10)}}, " ZA12 "},
      {"page shorter than its length", {{"device/vpd_pg80", std::string("\0\x80\0\x40 ZA", 7)}}, " ZA"},
      {"serial before device/serial", {{"serial", "A\n"}, {"device/serial", "B\n"}}, "A"},
      {"an empty serial gives way", {{"serial", "\n"}, {"device/serial", "B\n"}}, "B"},
      {"none", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir sysfs;
    std::filesystem::create_directory(JoinPath(sysfs.path(), "device"));
    for (const auto& file : c.files) test_support::WriteFile(JoinPath(sysfs.path(), file.first), file.second);
    EXPECT_EQ(platform::SysfsDiskSerialNumber(sysfs.path()), c.serial);
  }
}

std::string TextAt(const std::string& descriptor, DWORD offset) {
  if (offset == 0 || offset >= descriptor.size()) return "(none)";
  std::size_t end = descriptor.find('\0', offset);
  return end == std::string::npos ? "(unterminated)" : descriptor.substr(offset, end - offset);
}

TEST(SysfsSerialNumber, DescriptorLaysOutWhatSysfsReports) {
  test_support::TempDir sysfs;
  std::filesystem::create_directory(JoinPath(sysfs.path(), "device"));
  const std::map<std::string, std::string> files = {
      {"removable", "1\n"}, {"device/vendor", "ATA     \n"}, {"device/model", "QEMU HARDDISK\n"},
      {"device/rev", "2.5+\n"}, {"device/vpd_pg80", std::string("\0\x80\0\x08 QM0001 ", 12)}};
  for (const auto& file : files) test_support::WriteFile(JoinPath(sysfs.path(), file.first), file.second);
  std::string descriptor = platform::BuildDeviceDescriptor(sysfs.path());
  STORAGE_DEVICE_DESCRIPTOR fixed;
  ASSERT_GE(descriptor.size(), sizeof(fixed));
  std::memcpy(&fixed, descriptor.data(), sizeof(fixed));
  EXPECT_EQ(fixed.Version, sizeof(fixed));
  EXPECT_EQ(fixed.Size, descriptor.size());
  EXPECT_EQ(fixed.RemovableMedia, 1);
  EXPECT_EQ(TextAt(descriptor, fixed.VendorIdOffset), "ATA     ");
  EXPECT_EQ(TextAt(descriptor, fixed.ProductIdOffset), "QEMU HARDDISK");
  EXPECT_EQ(TextAt(descriptor, fixed.ProductRevisionOffset), "2.5+");
  EXPECT_EQ(TextAt(descriptor, fixed.SerialNumberOffset), " QM0001 ");

  test_support::TempDir empty;
  descriptor = platform::BuildDeviceDescriptor(empty.path());
  std::memcpy(&fixed, descriptor.data(), sizeof(fixed));
  EXPECT_EQ(fixed.Size, sizeof(fixed));
  EXPECT_EQ(fixed.VendorIdOffset | fixed.ProductIdOffset | fixed.ProductRevisionOffset | fixed.SerialNumberOffset, 0u);
}

TEST(LinuxStorage, QueriesOnAnImageFileAreInvalidFunctions) {
  test_support::TempDir dir;
  std::string image = JoinPath(dir.path(), "disk.img");
  disk_test::MakeImage(image, 1 << 20);
  disk_test::OpenedFile file(image, true);
  STORAGE_PROPERTY_QUERY query = {};
  STORAGE_DEVICE_NUMBER number = {};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(file.handle(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &number, 8, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(DeviceIoControl(file.handle(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

std::vector<std::string> ListedDevicePaths() {
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA member = {};
  member.cbSize = sizeof(member);
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, index, &member); ++index) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &member, nullptr, 0, &size, nullptr);
    std::vector<BYTE> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(*detail);
    if (SetupDiGetDeviceInterfaceDetailW(set, &member, detail, size, nullptr, nullptr)) {
      std::u16string path = detail->DevicePath;
      paths.emplace_back(path.begin(), path.end());
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

class LoopDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_test::IsRoot()) GTEST_SKIP() << "attaching loop devices needs root";
    image_ = JoinPath(dir_.path(), "disk.img");
    disk_test::MakeImage(image_, 64 << 20);
  }
  test_support::TempDir dir_;
  std::string image_;
};

TEST_F(LoopDeviceTest, AttachedLoopIsAListedDiskWithoutSerialNumber) {
  disk_test::LoopDevice loop(image_);
  ASSERT_TRUE(loop.attached());
  // Only the test's own loop device is looked at: others come and go meanwhile.
  std::vector<std::string> listed = ListedDevicePaths();
  EXPECT_NE(std::find(listed.begin(), listed.end(), loop.path()), listed.end());
  EXPECT_EQ(ReadFile("/sys/block/" + loop.name() + "/size"), std::to_string((64 << 20) / 512) + "\n");
  disk_test::OpenedFile disk(loop.path(), false);
  STORAGE_PROPERTY_QUERY query = {};
  STORAGE_DESCRIPTOR_HEADER header = {};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(disk.handle(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &header, sizeof(header), &returned, nullptr));
  EXPECT_EQ(returned, sizeof(header));
  EXPECT_EQ(header.Version, sizeof(STORAGE_DEVICE_DESCRIPTOR));
  std::vector<BYTE> descriptor(header.Size);
  ASSERT_GE(descriptor.size(), sizeof(STORAGE_DEVICE_DESCRIPTOR));
  ASSERT_TRUE(DeviceIoControl(disk.handle(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), descriptor.data(), header.Size, &returned, nullptr));
  EXPECT_EQ(returned, header.Size);
  EXPECT_EQ(reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data())->SerialNumberOffset, 0u);
}

// A detached loop device keeps its /sys/block entry with size 0: no disk. Another program
// may attach the same device at once; then it is rightly listed again.
TEST_F(LoopDeviceTest, DetachedLoopIsNoLongerListed) {
  std::string path, name;
  {
    disk_test::LoopDevice loop(image_);
    ASSERT_TRUE(loop.attached());
    path = loop.path();
    name = loop.name();
    std::vector<std::string> listed = ListedDevicePaths();
    ASSERT_NE(std::find(listed.begin(), listed.end(), path), listed.end());
  }
  std::vector<std::string> listed = ListedDevicePaths();
  bool still_listed = std::find(listed.begin(), listed.end(), path) != listed.end();
  EXPECT_TRUE(!still_listed || ReadFile("/sys/block/" + name + "/size") != "0\n") << path << " has no medium, yet is listed";
}

TEST_F(LoopDeviceTest, DiskAndPartitionAnswerWithTheDisksNumber) {
  ASSERT_EQ(RunCommand("echo ',16M' | sfdisk -q '" + image_ + "'").exit_code, 0);
  disk_test::LoopDevice loop(image_, true);
  ASSERT_TRUE(loop.attached());
  std::string partition = loop.path() + "p1";
  if (access(partition.c_str(), F_OK) != 0) RunCommand("partx -a " + loop.path());
  struct stat status;
  ASSERT_EQ(stat(loop.path().c_str(), &status), 0);
  const std::pair<std::string, DWORD> devices[] = {{loop.path(), 0}, {partition, 1}};
  for (const auto& device : devices) {
    SCOPED_TRACE(device.first);
    disk_test::OpenedFile opened(device.first, false);
    ASSERT_TRUE(opened.valid());
    STORAGE_DEVICE_NUMBER number = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(opened.handle(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &returned, nullptr));
    EXPECT_EQ(number.DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(number.DeviceNumber, platform::DiskNumberOfDevice(status.st_rdev));
    EXPECT_EQ(number.PartitionNumber, device.second);
  }
}

// A host that may write the disk but holds no administrator rights (as a member of the disk
// group): the table can be written, the kernel cannot be told about it. The answer must be
// true to the disk: a failure leaves it without a new table, a success leaves the table.
TEST_F(LoopDeviceTest, HostWithoutAdministratorRightsGetsAnAnswerTrueToTheDisk) {
  disk_test::LoopDevice loop(image_, true);
  ASSERT_TRUE(loop.attached());
  struct stat node;
  ASSERT_EQ(stat(loop.path().c_str(), &node), 0);
  struct ModeBack {
    std::string path;
    mode_t mode;
    ~ModeBack() { chmod(path.c_str(), mode); }
  } mode_back{loop.path(), node.st_mode & 07777};
  ASSERT_EQ(chmod(loop.path().c_str(), 0666), 0);  // what the disk group may do, granted to nobody
  for (int32_t style : {0, 1}) {
    SCOPED_TRACE(style);
    ASSERT_EQ(RunCommand("wipefs -q -a " + loop.path()).exit_code, 0);
    int fd = open(loop.path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pid_t child = fork();
    if (child == 0) {
      constexpr uid_t kNobody = 65534;
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(100);
      }
      _exit(Tivolan::InitializeDisk(TivolanHandleFromFd(fd), style) != 0 ? 1 : 0);
    }
    close(fd);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "the rights could not be dropped";
    std::string table = RunCommand("blkid -p -o value -s PTTYPE " + loop.path()).output;
    if (WEXITSTATUS(status) == 0) {
      EXPECT_EQ(table, "") << "InitializeDisk failed, yet the disk holds a new table";
    } else {
      EXPECT_EQ(table, style == 0 ? "dos\n" : "gpt\n");
    }
  }
}

// The partitions the kernel lists for a loop device, as "number:start:size" (sysfs units).
std::vector<std::string> KernelPartitionList(const std::string& kernel_name) {
  std::vector<std::string> listed;
  std::string folder = "/sys/block/" + kernel_name + "/";
  for (int number = 1; number <= 16; ++number) {
    std::string entry = folder + kernel_name + "p" + std::to_string(number) + "/";
    if (access(entry.c_str(), F_OK) != 0) continue;
    std::string start = ReadFile(entry + "start"), size = ReadFile(entry + "size");
    listed.push_back(std::to_string(number) + ":" + start.substr(0, start.find('\n')) + ":" + size.substr(0, size.find('\n')));
  }
  return listed;
}

// A loop device over the fixture's image with the partitions sfdisk wrote there, each one
// known to the kernel (the kernel here reads no tables itself: partx tells it).
class PartitionedLoopTest : public LoopDeviceTest {
 protected:
  void SetUp() override {
    LoopDeviceTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(RunCommand("printf ',8M\\n,8M\\n' | sfdisk -q '" + image_ + "'").exit_code, 0);
    loop_ = std::make_unique<disk_test::LoopDevice>(image_, true);
    ASSERT_TRUE(loop_->attached());
    if (KernelPartitionList(loop_->name()).size() != 2) RunCommand("partx -a " + loop_->path());
    ASSERT_EQ(KernelPartitionList(loop_->name()).size(), 2u) << "the kernel lists both partitions";
  }
  int Initialize(const std::string& node, int32_t style) {
    disk_test::OpenedFile opened(node, true);
    return opened.valid() ? Tivolan::InitializeDisk(opened.handle(), style) : -1;
  }
  std::unique_ptr<disk_test::LoopDevice> loop_;
};

// Refusals that must leave the disk byte for byte as it was, the kernel's partitions too:
// a partition's handle (a table is the whole disk's: ERROR_INVALID_FUNCTION, as the system
// answers a disk request on a partition), and a partition someone holds open but has not
// mounted, which the exclusive claim of the disk cannot see (ERROR_BUSY).
TEST_F(PartitionedLoopTest, RefusalsLeaveTheDiskAsItWas) {
  struct Case {
    const char* what;
    std::string node;  // opened for InitializeDisk
    std::string held;  // held open meanwhile, or ""
    int error;
  } cases[] = {
      {"a partition's handle", loop_->path() + "p1", "", 1},
      {"the second partition held open", loop_->path(), loop_->path() + "p2", 170},
      {"the first partition held open", loop_->path(), loop_->path() + "p1", 170},
  };
  const std::string image_before = ReadFile(image_);
  const std::vector<std::string> kernel_before = KernelPartitionList(loop_->name());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk_test::OpenedFile held(c.held.empty() ? "/dev/null" : c.held, false);
    ASSERT_TRUE(held.valid());
    for (int32_t style : {0, 1}) {
      test_support::LogWatch log;
      EXPECT_EQ(Initialize(c.node, style), 0);
      EXPECT_EQ(log.NewEntries(), std::vector<std::string>{Error(scope::kInitializeDisk, Fill(kFailedToInitializeDisk, style, c.error))});
      EXPECT_EQ(KernelPartitionList(loop_->name()), kernel_before) << "the kernel's partitions are as they were";
      EXPECT_TRUE(ReadFile(image_) == image_before) << "the image is byte for byte as it was";
    }
  }
  EXPECT_EQ(Initialize(loop_->path(), 1), 1) << "with nothing held the disk takes a new table";
  EXPECT_EQ(KernelPartitionList(loop_->name()), std::vector<std::string>{});
}

// A refusal for a partition held open leaves the partitions that are not held as they
// were too: the same device (number) and the read-only flag an administrator set on one,
// not a new partition in its place that anyone may write.
TEST_F(PartitionedLoopTest, RefusalKeepsTheOtherPartitionsDevicesAndFlags) {
  const std::string first = loop_->path() + "p1", sysfs = "/sys/block/" + loop_->name() + "/" + loop_->name() + "p1/";
  {
    int fd = open(first.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int read_only = 1;
    ASSERT_EQ(ioctl(fd, BLKROSET, &read_only), 0);
    close(fd);
  }
  const std::string device_before = ReadFile(sysfs + "dev");
  ASSERT_EQ(ReadFile(sysfs + "ro"), "1\n");
  disk_test::OpenedFile held(loop_->path() + "p2", false);
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(Initialize(loop_->path(), 1), 0) << "the second partition is held open";
  EXPECT_EQ(ReadFile(sysfs + "ro"), "1\n") << "the first partition lost its read-only flag";
  EXPECT_EQ(ReadFile(sysfs + "dev"), device_before) << "the first partition is another device now";
}

// Holders of a partition that no descriptor in /proc/PID/fd shows: a mapping whose
// descriptor is closed, a loop device backed by the partition, a thread with a descriptor
// table of its own (unshare(CLONE_FILES): /proc/PID/fd shows the first thread's). Each is
// found before anything is dropped: the partitions that are not held stay as they were
// (same device, same read-only flag) and the disk unchanged.
TEST_F(PartitionedLoopTest, RefusalForAHolderWithoutDescriptorKeepsTheOtherPartitions) {
  const std::string first = loop_->path() + "p1", second = loop_->path() + "p2";
  const std::string sysfs = "/sys/block/" + loop_->name() + "/" + loop_->name() + "p1/";
  {
    disk_test::OpenedFile opened(first, false);
    int read_only = 1;
    ASSERT_TRUE(opened.valid() && ioctl(TivolanFdFromHandle(opened.handle()), BLKROSET, &read_only) == 0);
  }
  const std::string image_before = ReadFile(image_);
  const std::vector<std::string> kernel_before = KernelPartitionList(loop_->name());
  enum Holder { kMapping, kLoopBacking, kThreadsOwnTable };
  for (Holder holder : {kMapping, kLoopBacking, kThreadsOwnTable}) {
    SCOPED_TRACE(holder == kMapping       ? "mapped, its descriptor closed"
                 : holder == kLoopBacking ? "backing a loop device"
                                          : "a thread's own descriptor table");
    const std::string device_before = ReadFile(sysfs + "dev");
    void* mapping = MAP_FAILED;
    std::unique_ptr<disk_test::LoopDevice> backed;
    std::promise<bool> opened;
    std::promise<void> done;
    std::thread holding;
    if (holder == kThreadsOwnTable) {
      holding = std::thread([&] {
        int fd = unshare(CLONE_FILES) == 0 ? open(second.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        opened.set_value(fd >= 0);
        done.get_future().wait();
        if (fd >= 0) close(fd);
      });
    } else if (holder == kLoopBacking) {
      backed = std::make_unique<disk_test::LoopDevice>(second);
    } else {
      int fd = open(second.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) mapping = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
      if (fd >= 0) close(fd);
    }
    bool holds = holder == kThreadsOwnTable ? opened.get_future().get()
                 : holder == kLoopBacking   ? backed->attached()
                                            : mapping != MAP_FAILED;
    EXPECT_TRUE(holds) << "the second partition could not be held";
    if (holds) {
      EXPECT_EQ(Initialize(loop_->path(), 1), 0) << "the second partition is held";
      EXPECT_EQ(KernelPartitionList(loop_->name()), kernel_before);
      EXPECT_EQ(ReadFile(sysfs + "ro"), "1\n") << "the first partition lost its read-only flag";
      EXPECT_EQ(ReadFile(sysfs + "dev"), device_before) << "the first partition is another device now";
      EXPECT_TRUE(ReadFile(image_) == image_before) << "the image is byte for byte as it was";
    }
    if (holding.joinable()) {
      done.set_value();
      holding.join();
    }
    if (mapping != MAP_FAILED) munmap(mapping, 4096);
  }
}

// A holder no look finds (here a descriptor of a node outside /dev) shows only when the
// kernel will not drop its partition, after the partitions in front of it were dropped:
// those are put back where they were, read-only flag included, and the disk is byte for
// byte as it was.
TEST_F(PartitionedLoopTest, RefusalFoundOnlyByTheKernelPutsBackWhatWasDropped) {
  const std::string sysfs = "/sys/block/" + loop_->name() + "/" + loop_->name() + "p1/";
  {
    disk_test::OpenedFile opened(loop_->path() + "p1", false);
    int read_only = 1;
    ASSERT_TRUE(opened.valid() && ioctl(TivolanFdFromHandle(opened.handle()), BLKROSET, &read_only) == 0);
  }
  struct stat second;
  ASSERT_EQ(stat((loop_->path() + "p2").c_str(), &second), 0);
  const std::string node = JoinPath(dir_.path(), "second");
  ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, second.st_rdev), 0);
  disk_test::OpenedFile held(node, false);
  ASSERT_TRUE(held.valid());
  const std::string image_before = ReadFile(image_);
  const std::vector<std::string> kernel_before = KernelPartitionList(loop_->name());
  for (int32_t style : {0, 1}) {
    SCOPED_TRACE(style);
    test_support::LogWatch log;
    EXPECT_EQ(Initialize(loop_->path(), style), 0);
    EXPECT_EQ(log.NewEntries(), std::vector<std::string>{"ERROR Tivolan::InitializeDisk:Failed to initialize disk to style " +
                                                         std::to_string(style) + ":170"});
    EXPECT_EQ(KernelPartitionList(loop_->name()), kernel_before) << "the kernel's partitions are as they were";
    EXPECT_EQ(ReadFile(sysfs + "ro"), "1\n") << "the first partition came back writable";
    EXPECT_TRUE(ReadFile(image_) == image_before) << "the image is byte for byte as it was";
  }
}

// A file system in user space that answers until a file on it is open, then lets every
// request for the file's attributes wait (as a server that hangs or a network that is gone
// does); the connection is cut when it ends, which fails the waiting requests.
class StuckUserFileSystem {
 public:
  explicit StuckUserFileSystem(const std::string& folder) : folder_(folder) {
    device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0) return;
    std::string options = "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0";
    if (mount("stuckfs", folder.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
    mounted_ = true;
    server_ = std::thread([this] { Serve(); });
  }
  ~StuckUserFileSystem() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (device_ >= 0) close(device_);  // cuts the connection: waiting requests fail
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void StickAfterOpen() { stick_after_open_ = true; }

 private:
  static fuse_attr Attributes(uint64_t node) {
    fuse_attr attributes{};
    attributes.ino = node;
    attributes.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    attributes.nlink = 1;
    return attributes;
  }
  void Reply(const fuse_in_header& request, int error, const void* body, std::size_t size) {
    std::vector<char> reply(sizeof(fuse_out_header) + size);
    fuse_out_header header{static_cast<uint32_t>(reply.size()), -error, request.unique};
    std::memcpy(reply.data(), &header, sizeof(header));
    if (size) std::memcpy(reply.data() + sizeof(header), body, size);
    if (write(device_, reply.data(), reply.size()) < 0) stop_ = true;
  }
  void Serve() {
    std::vector<char> buffer(1 << 20 | 1 << 16);
    while (!stop_) {
      pollfd ready{device_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      ssize_t got = read(device_, buffer.data(), buffer.size());
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
      fuse_in_header request;
      std::memcpy(&request, buffer.data(), sizeof(request));
      const char* body = buffer.data() + sizeof(request);
      switch (request.opcode) {
        case FUSE_INIT: {
          fuse_init_in in;
          std::memcpy(&in, body, sizeof(in) < static_cast<std::size_t>(got) - sizeof(request) ? sizeof(in) : got - sizeof(request));
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = std::min<uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
          out.max_write = 4096;
          out.max_background = 4;
          out.congestion_threshold = 4;
          out.time_gran = 1;
          Reply(request, 0, &out, sizeof(out));
          break;
        }
        case FUSE_LOOKUP: {
          fuse_entry_out out{};
          out.nodeid = 2;
          out.attr = Attributes(2);
          Reply(request, 0, &out, sizeof(out));
          break;
        }
        case FUSE_GETATTR: {
          if (opened_ && stick_after_open_) break;  // never answered
          fuse_attr_out out{};
          out.attr = Attributes(request.nodeid);
          Reply(request, 0, &out, sizeof(out));
          break;
        }
        case FUSE_OPEN: {
          fuse_open_out out{};
          out.fh = 1;
          Reply(request, 0, &out, sizeof(out));
          opened_ = true;
          break;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
          break;
        default:
          Reply(request, ENOSYS, nullptr, 0);
      }
    }
  }
  std::string folder_;
  int device_ = -1;
  bool mounted_ = false;
  std::atomic<bool> stop_{false}, opened_{false}, stick_after_open_{false};
  std::thread server_;
};

// Looking for holders of the disk's partitions must not wait on files that have nothing to
// do with the disk: another program's open file on a file system whose server does not answer
// (a hung user space file system, a lost network share) must not hold up the request.
TEST_F(PartitionedLoopTest, OpenFileOnAStuckFileSystemDoesNotHoldUpTheRequest) {
  const std::string folder = JoinPath(dir_.path(), "stuck");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  auto file_system = std::make_unique<StuckUserFileSystem>(folder);
  ASSERT_TRUE(file_system->mounted()) << "could not mount a user space file system";
  int unrelated = open(JoinPath(folder, "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(unrelated, 0) << "could not open the file on it";
  file_system->StickAfterOpen();
  auto request = std::async(std::launch::async, [this] { return Initialize(loop_->path(), 1); });
  bool answered = request.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "InitializeDisk had not returned 10 s later: it waits on an unrelated file's attributes";
  file_system.reset();  // the connection is cut: a waiting request fails and the call goes on
  EXPECT_EQ(request.get(), 1) << "nothing holds the disk";
  close(unrelated);
}

// A disk set read-only (BLKROSET on the whole disk, as "blockdev --setro" does) refuses the
// table's write: the refusal must come before the partitions are dropped, so that each one
// keeps its device and the disk its bytes.
TEST_F(PartitionedLoopTest, ReadOnlyDiskKeepsItsPartitionsDevices) {
  const std::string sysfs = "/sys/block/" + loop_->name() + "/" + loop_->name();
  const std::string devices_before = ReadFile(sysfs + "p1/dev") + ReadFile(sysfs + "p2/dev");
  const std::string image_before = ReadFile(image_);
  disk_test::OpenedFile disk(loop_->path(), true);
  ASSERT_TRUE(disk.valid());
  int read_only = 1;
  ASSERT_EQ(ioctl(TivolanFdFromHandle(disk.handle()), BLKROSET, &read_only), 0);
  for (int32_t style : {0, 1}) {
    SCOPED_TRACE(style);
    EXPECT_EQ(Tivolan::InitializeDisk(disk.handle(), style), 0) << "the disk is read-only";
    EXPECT_EQ(ReadFile(sysfs + "p1/dev") + ReadFile(sysfs + "p2/dev"), devices_before)
        << "the partitions are other devices now";
    EXPECT_TRUE(ReadFile(image_) == image_before) << "the image is byte for byte as it was";
  }
  read_only = 0;
  EXPECT_EQ(ioctl(TivolanFdFromHandle(disk.handle()), BLKROSET, &read_only), 0);
}

// The write lock is the disk's, not the node's: a writer that opened a second node of the
// same device (mknod) still waits for the holder of the lock on the disk's own node.
TEST_F(PartitionedLoopTest, LockIsTheDisksWhicheverNodeIsOpened) {
  struct stat disk;
  ASSERT_EQ(stat(loop_->path().c_str(), &disk), 0);
  std::string other_node = JoinPath(dir_.path(), "other-node");
  ASSERT_EQ(mknod(other_node.c_str(), S_IFBLK | 0600, disk.st_rdev), 0);
  int held = open(loop_->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const std::string before = ReadFile(image_).substr(0, 1 << 20);
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string seen = ReadFile(image_).substr(0, 1 << 20);
    close(held);
    return seen;
  });
  EXPECT_EQ(Initialize(other_node, 1), 1);
  EXPECT_TRUE(release.get() == before) << "nothing written while the disk's lock was held";
  EXPECT_NE(RunCommand("sgdisk --verify " + loop_->path()).output.find("No problems found"), std::string::npos);
}

// The seam with the GUID pinned, the rest the system's: an MBR signature is its first 32
// bits, unless a disk of the machine carries that one.
const GUID kPinnedGuid = {0x5EED1234, 0x2345, 0x4678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
const char kPinnedGuidText[] = "5EED1234-2345-4678-9ABC-DEF012345678";

DiskApi PinnedDiskApi() {
  DiskApi api = SystemDiskApi();
  api.CoCreateGuid = [](GUID* guid) -> HRESULT { *guid = kPinnedGuid; return S_OK; };
  return api;
}

std::string SignatureOf(const std::string& image) { return ReadFile(image).substr(440, 4); }

// Twenty MBR disks initialised within a second get twenty signatures, none of them 0.
TEST(MbrSignature, DisksInitialisedAtOnceGetSignaturesOfTheirOwn) {
  test_support::TempDir dir;
  std::vector<std::string> signatures;
  for (int n = 0; n < 20; ++n) {
    std::string image = JoinPath(dir.path(), "disk" + std::to_string(n) + ".img");
    disk_test::MakeImage(image, 1 << 20);
    disk_test::OpenedFile file(image, true);
    ASSERT_EQ(Tivolan::InitializeDisk(file.handle(), 0), 1);
    signatures.push_back(SignatureOf(image));
    EXPECT_NE(signatures.back(), std::string(4, '\0'));
  }
  std::sort(signatures.begin(), signatures.end());
  EXPECT_EQ(std::unique(signatures.begin(), signatures.end()), signatures.end()) << "a signature came twice";
}

// The random draw that a disk of the machine already carries (here the test's own loop
// device) is drawn again.
TEST(MbrSignature, OneThatADiskCarriesIsDrawnAgain) {
  if (!disk_test::IsRoot()) GTEST_SKIP() << "attaching loop devices needs root";
  test_support::TempDir dir;
  std::string taken = JoinPath(dir.path(), "taken.img"), image = JoinPath(dir.path(), "new.img");
  disk_test::MakeImage(taken, 1 << 20);
  disk_test::MakeImage(image, 1 << 20);
  ASSERT_EQ(RunCommand("printf 'label: dos\\nlabel-id: 0x7ae17ae1\\n' | sfdisk -q '" + taken + "'").exit_code, 0);
  disk_test::LoopDevice loop(taken);
  ASSERT_TRUE(loop.attached());
  static int draws;
  draws = 0;
  DiskApi api = SystemDiskApi();
  api.CoCreateGuid = [](GUID* guid) -> HRESULT {
    *guid = kPinnedGuid;
    guid->Data1 = draws++ == 0 ? 0x7AE17AE1 : 0x5EED5678;
    return S_OK;
  };
  test_support::ScopedInstall<DiskApi> pinned(api);
  disk_test::OpenedFile file(image, true);
  ASSERT_EQ(Tivolan::InitializeDisk(file.handle(), 0), 1);
  EXPECT_EQ(SignatureOf(image), std::string("\x78\x56\xed\x5e", 4));
  EXPECT_EQ(draws, 2);
}

class CreateDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = JoinPath(dir_.path(), "disk.img");
    disk_test::MakeImage(image_, 64 << 20);
  }
  int Initialize(int32_t style) {
    disk_test::OpenedFile file(image_, true);
    return Tivolan::InitializeDisk(file.handle(), style);
  }
  test_support::TempDir dir_;
  std::string image_;
  test_support::ScopedInstall<DiskApi> pinned_{PinnedDiskApi()};
};

TEST_F(CreateDiskTest, GptCarriesTheRecordsGuidAnd128Entries) {
  disk_test::OpenedFile file(image_, true);
  int fd = TivolanFdFromHandle(file.handle());
  ASSERT_EQ(lseek(fd, 12345, SEEK_SET), 12345);
  test_support::LogWatch log;
  EXPECT_EQ(Tivolan::InitializeDisk(file.handle(), 1), 1);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 12345) << "the host's file offset is the host's";
  EXPECT_TRUE(log.NewEntries().empty());
  disk_test::CommandResult verify = RunCommand("sgdisk --verify '" + image_ + "'");
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
  std::string table = RunCommand("sgdisk -p '" + image_ + "'").output;
  EXPECT_NE(table.find(std::string("Disk identifier (GUID): ") + kPinnedGuidText), std::string::npos) << table;
  EXPECT_NE(table.find("Partition table holds up to 128 entries"), std::string::npos) << table;
}

TEST_F(CreateDiskTest, MbrCarriesTheDrawnSignature) {
  EXPECT_EQ(Initialize(0), 1);
  std::string dump = RunCommand("sfdisk --dump '" + image_ + "'").output;
  EXPECT_NE(dump.find("label: dos\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("label-id: 0x5eed1234\n"), std::string::npos) << dump;
  std::string sector = ReadFile(image_).substr(0, 512);
  EXPECT_EQ(sector.substr(440, 4), std::string("\x34\x12\xed\x5e", 4));
  EXPECT_EQ(sector.substr(510), "\x55\xAA");
}

TEST_F(CreateDiskTest, OldSignaturesAreWiped) {
  struct Case { const char* name; std::string prepare; int32_t style; std::vector<std::string> gone; } cases[] = {
      {"a GPT and its backup under a new MBR", "sgdisk -o", 0, {"gpt", "PMBR"}},
      {"an ext4 file system under a new MBR", "mkfs.ext4 -q -F", 0, {"ext4"}},
      {"an MBR with a partition under a new GPT", "echo ',8M' | sfdisk -q", 1, {"dos"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_test::MakeImage(image_, 64 << 20);
    ASSERT_EQ(RunCommand(c.prepare + " '" + image_ + "'").exit_code, 0);
    EXPECT_EQ(Initialize(c.style), 1);
    std::string signatures = RunCommand("wipefs '" + image_ + "'").output;
    for (const std::string& type : c.gone) EXPECT_EQ(signatures.find(" " + type + " "), std::string::npos) << signatures;
    std::string dump = RunCommand("sfdisk --dump '" + image_ + "'").output;
    EXPECT_EQ(dump.find(image_ + "1 :"), std::string::npos) << "no partition left: " << dump;
  }
}

// InitializeDisk in a child traced with ptrace and killed as it enters its k-th write (of
// any descriptor), for every k until one run finishes: whatever moment the host dies, the
// image reads (sfdisk, which takes a GPT's primary while its checksums hold, else the backup)
// as the old table or the new one, never as none or as a protective MBR without its GPT.
class KilledAtEachWrite {
 public:
  // -1 when the child could not be traced, kNoTracing where the system has no ptrace at all
  // (qemu-user answers ENOSYS); else whether it was killed (not finished).
  static constexpr int kNoTracing = -2;
  static int Run(const std::string& image, int32_t style, int kill_at) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(errno == ENOSYS ? 3 : 2);
      raise(SIGSTOP);
      disk_test::OpenedFile file(image, true);
      _exit(Tivolan::InitializeDisk(file.handle(), style) == 1 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return kNoTracing;
    if (!WIFSTOPPED(status)) return -1;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int writes = 0;
    for (;;) {
      if (ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0 || waitpid(child, &status, 0) != child) return -1;
      if (WIFEXITED(status) || WIFSIGNALED(status)) return 0;
      if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof(info), &info) <= 0) return -1;
      if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !IsWrite(info.entry.nr)) continue;
      if (writes++ == kill_at) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return 1;
      }
    }
  }

 private:
  static bool IsWrite(uint64_t nr) {
    return nr == SYS_write || nr == SYS_pwrite64 || nr == SYS_writev || nr == SYS_pwritev || nr == SYS_pwritev2;
  }
};

// The label, its id and the partitions of sfdisk's dump (a warning about one GPT copy aside).
std::string TableLines(const std::string& image) {
  std::istringstream dump(RunCommand("sfdisk --dump '" + image + "'").output);
  std::string kept;
  for (std::string line; std::getline(dump, line);)
    if (line.rfind("label", 0) == 0 || line.find(" : start=") != std::string::npos) kept += line + "\n";
  return kept;
}

TEST_F(CreateDiskTest, HostKilledAtAnyWriteLeavesTheOldTableOrTheNew) {
  struct Case {
    const char* what;
    const char* prepare;
    int32_t style;
  } cases[] = {{"a GPT with a partition under a new MBR", "sgdisk -n 1:1M:+2M", 0},
               {"an MBR with a partition under a new GPT", "echo ',2M' | sfdisk -q", 1},
               {"a GPT with a partition under a new GPT", "sgdisk -n 1:1M:+2M", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk_test::MakeImage(image_, 8 << 20);
    ASSERT_EQ(RunCommand(std::string(c.prepare) + " '" + image_ + "'").exit_code, 0);
    const std::string old_image = ReadFile(image_);
    const std::string old_dump = TableLines(image_);
    ASSERT_NE(old_dump.find(image_ + "1 :"), std::string::npos) << old_dump;
    const std::string new_label = c.style == 0 ? "label: dos\n" : "label: gpt\n";
    int killed = 1;
    for (int k = 0; killed == 1 && k < 200; ++k) {
      test_support::WriteFile(image_, old_image);
      killed = KilledAtEachWrite::Run(image_, c.style, k);
      if (killed == KilledAtEachWrite::kNoTracing) GTEST_SKIP() << "no ptrace on this system (an emulator's)";
      ASSERT_GE(killed, 0) << "the child could not be traced";
      std::string dump = TableLines(image_);
      bool old_table = dump == old_dump;
      bool new_table = dump.find(new_label) != std::string::npos && dump.find(image_ + "1 :") == std::string::npos;
      EXPECT_TRUE(old_table || new_table) << "killed at write " << k << ": " << dump;
      if (killed == 0) {
        EXPECT_TRUE(new_table) << "finished, yet " << dump;
      }
      if (HasFailure()) return;
    }
    EXPECT_EQ(killed, 0) << "200 writes and InitializeDisk still not done";
  }
}

TEST_F(CreateDiskTest, DeviceTooSmallForGptIsLeftAsItWas) {
  disk_test::MakeImage(image_, 16 << 10);
  test_support::WriteFile(image_, std::string(16 << 10, 'x'));
  test_support::LogWatch log;
  EXPECT_EQ(Initialize(1), 0);
  EXPECT_EQ(ReadFile(image_), std::string(16 << 10, 'x'));
  std::vector<std::string> entries = log.NewEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind(Error(scope::kInitializeDisk, Fill(kFailedToInitializeDisk, 1)), 0), 0u) << entries[0];
}

// A host descriptor opened for appending: every write(2) and pwrite(2) through it lands at
// the end of the file whatever the offset asked. The request must not report a table it
// did not write where a table goes: either it is refused with the file as it was, or the
// table stands at the start of the file and the file keeps its size.
TEST_F(CreateDiskTest, AppendingDescriptorNeverGetsATableAtItsEnd) {
  for (int32_t style : {0, 1}) {
    SCOPED_TRACE(style);
    disk_test::MakeImage(image_, 64 << 20);
    int fd = open(image_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int result = Tivolan::InitializeDisk(TivolanHandleFromFd(fd), style);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0) << "the host's descriptor is the host's";
    close(fd);
    EXPECT_EQ(result, 1) << "a descriptor that may write the file gets its table";
    EXPECT_EQ(std::filesystem::file_size(image_), 64u << 20) << "the image grew: the table went to its end";
    if (result == 0) {
      EXPECT_EQ(ReadFile(image_).find_first_not_of('\0'), std::string::npos) << "refused, yet written";
      continue;
    }
    std::string dump = RunCommand("sfdisk --dump '" + image_ + "'").output;
    EXPECT_NE(dump.find(style == 0 ? "label: dos\n" : "label: gpt\n"), std::string::npos)
        << "success, but no table where a table goes: " << dump;
  }
}

// A write that fails part way (here past a file size limit, as a disk that is full or
// answers I/O errors near its end): the request fails, and the disk keeps the table it had,
// not one wiped with nothing in its place.
TEST_F(CreateDiskTest, FailedWriteLeavesTheOldTable) {
  ASSERT_EQ(RunCommand("printf 'label: dos\\n,8M\\n' | sfdisk -q '" + image_ + "'").exit_code, 0);
  const std::string before = RunCommand("sfdisk --dump '" + image_ + "'").output;
  ASSERT_NE(before.find(image_ + "1 :"), std::string::npos) << before;
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1 << 20, 1 << 20};  // writes from 1 MiB on fail with EFBIG
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    _exit(Initialize(1) != 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the GPT's backup at the end could not have been written";
  EXPECT_EQ(RunCommand("sfdisk --dump '" + image_ + "'").output, before) << "the failed request took the old table";
}

}  // namespace
