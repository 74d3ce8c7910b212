// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/block_disks.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/linux/disk_number.h"
#include "platform/linux/kernel_partitions.h"
#include "platform/linux/storage_control.h"
#include "platform/linux/vds/vds_values.h"
#include "platform/posix/handles.h"

namespace linux_vds {
namespace {

constexpr char kSysBlock[] = "/sys/block/";
constexpr uint64_t kSysfsSector = 512;  // sysfs counts in 512-byte units whatever the disk's sector
constexpr auto kPartitionWait = std::chrono::seconds(5);
constexpr auto kPartitionPoll = std::chrono::milliseconds(10);

std::string SysfsText(const std::string& path) {
  std::string text;
  return platform::ReadSysfsText(path, &text) ? text : std::string();
}

uint64_t SysfsNumber(const std::string& path) { return std::strtoull(SysfsText(path).c_str(), nullptr, 10); }

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  platform::Directory dir(opendir(folder.c_str()));
  while (const dirent* entry = dir.valid() ? readdir(dir.get()) : nullptr) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "7:0" into a device number; 0 when unreadable.
dev_t ParseDevice(const std::string& text) {
  unsigned int major_number = 0, minor_number = 0;
  if (std::sscanf(text.c_str(), "%u:%u", &major_number, &minor_number) != 2) return 0;
  return makedev(major_number, minor_number);
}

// "cciss!c0d0" in sysfs is the node /dev/cciss/c0d0.
std::string DeviceNode(std::string kernel_name) {
  std::replace(kernel_name.begin(), kernel_name.end(), '!', '/');
  return "/dev/" + kernel_name;
}

bool IsNodeOf(const std::string& path, dev_t device) {
  struct stat node;
  return device != 0 && stat(path.c_str(), &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == device;
}

}  // namespace

// The members of the disk interface class (platform/linux/setupapi.cpp): /sys/block
// entries whose size is not 0.
std::vector<BlockDisk> ListBlockDisks() {
  std::vector<BlockDisk> disks;
  for (const std::string& name : FolderEntries(kSysBlock)) {
    dev_t device = ParseDevice(SysfsText(kSysBlock + name + "/dev"));
    if (device == 0 || SysfsText(kSysBlock + name + "/size") == "0") continue;
    disks.push_back(BlockDisk{platform::DiskNumberOfDevice(device), name});
  }
  return disks;
}

std::string DiskDevicePath(const BlockDisk& disk) { return DeviceNode(disk.kernel_name); }

std::string DiskName(const BlockDisk& disk) { return platform::DiskNameOfNumber(disk.number); }

std::string DiskAttribute(const BlockDisk& disk, const std::string& attribute) {
  std::string text = SysfsText(kSysBlock + disk.kernel_name + "/" + attribute);
  auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

KernelPartition FindKernelPartition(const BlockDisk& disk, std::size_t number) {
  std::string folder = kSysBlock + disk.kernel_name + "/";
  for (const std::string& name : FolderEntries(folder)) {
    std::string entry = folder + name + "/";
    if (SysfsText(entry + "partition") != std::to_string(number)) continue;
    KernelPartition partition;
    partition.listed = true;
    partition.offset = SysfsNumber(entry + "start") * kSysfsSector;
    partition.size = SysfsNumber(entry + "size") * kSysfsSector;
    std::string node = DeviceNode(name);
    if (IsNodeOf(node, ParseDevice(SysfsText(entry + "dev")))) partition.device_path = node;
    return partition;
  }
  return {};
}

namespace {

bool IsKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size) {
  KernelPartition partition = FindKernelPartition(disk, number);
  return partition.listed && partition.offset == offset && partition.size == size;
}

// One BLKPG request on the whole disk: 0 or the errno.
int ChangeKernelPartition(const BlockDisk& disk, int operation, std::size_t number, uint64_t offset, uint64_t size) {
  platform::FileDescriptor fd(open(DiskDevicePath(disk).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return platform::ChangeKernelPartition(fd.get(), operation, static_cast<int>(number), offset, size);
}

}  // namespace

HRESULT RegisterKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size) {
  if (IsKernelPartition(disk, number, offset, size)) return S_OK;
  int error = ChangeKernelPartition(disk, BLKPG_ADD_PARTITION, number, offset, size);
  // A re-read by someone else (udev after the table was written) may have been first.
  return error == 0 || IsKernelPartition(disk, number, offset, size) ? S_OK : HresultFromErrno(error);
}

void UnregisterKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size) {
  if (IsKernelPartition(disk, number, offset, size)) ChangeKernelPartition(disk, BLKPG_DEL_PARTITION, number, 0, 0);
}

bool WaitForKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size) {
  auto deadline = std::chrono::steady_clock::now() + kPartitionWait;
  for (;;) {
    KernelPartition partition = FindKernelPartition(disk, number);
    if (!partition.device_path.empty() && partition.offset == offset && partition.size == size) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPartitionPoll);
  }
}

}  // namespace linux_vds
