// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/kernel_partitions.h"

#include <dirent.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/linux/storage_control.h"
#include "platform/posix/handles.h"

namespace platform {
namespace {

constexpr uint64_t kSysfsSector = 512;  // sysfs counts in 512-byte units whatever the disk's sector

std::string DeviceText(dev_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)); }

std::string SysfsFolder(dev_t device) { return "/sys/dev/block/" + DeviceText(device); }

bool IsNodeOf(const std::string& path, dev_t device) {
  struct stat node;
  return stat(path.c_str(), &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == device;
}

uint64_t SysfsNumber(const std::string& path) {
  std::string text;
  return ReadSysfsText(path, &text) ? std::strtoull(text.c_str(), nullptr, 10) : 0;
}

}  // namespace

bool IsPartitionDevice(dev_t device) {
  std::string number;
  return ReadSysfsText(SysfsFolder(device) + "/partition", &number);
}

std::string CanonicalDeviceNode(dev_t device) {
  std::string by_number = "/dev/block/" + DeviceText(device);
  if (IsNodeOf(by_number, device)) return by_number;
  char target[4096];
  ssize_t length = readlink(SysfsFolder(device).c_str(), target, sizeof(target) - 1);
  if (length <= 0) return "";
  std::string name(target, static_cast<std::size_t>(length));
  name = name.substr(name.rfind('/') + 1);
  std::replace(name.begin(), name.end(), '!', '/');  // "cciss!c0d0" is /dev/cciss/c0d0
  std::string by_name = "/dev/" + name;
  return IsNodeOf(by_name, device) ? by_name : "";
}

std::vector<KernelPartitionEntry> ListKernelPartitions(dev_t disk) {
  std::vector<KernelPartitionEntry> partitions;
  std::string folder = SysfsFolder(disk) + "/";
  Directory dir(opendir(folder.c_str()));
  while (const dirent* entry = dir.valid() ? readdir(dir.get()) : nullptr) {
    std::string child = folder + entry->d_name + "/";
    std::string number;
    if (entry->d_name[0] == '.' || !ReadSysfsText(child + "partition", &number)) continue;
    partitions.push_back(KernelPartitionEntry{std::atoi(number.c_str()), SysfsNumber(child + "start") * kSysfsSector,
                                              SysfsNumber(child + "size") * kSysfsSector});
  }
  std::sort(partitions.begin(), partitions.end(),
            [](const KernelPartitionEntry& a, const KernelPartitionEntry& b) { return a.number < b.number; });
  return partitions;
}

int ChangeKernelPartition(int disk_fd, int operation, int number, uint64_t offset, uint64_t size) {
  blkpg_partition partition{};
  partition.start = static_cast<long long>(offset);
  partition.length = static_cast<long long>(size);
  partition.pno = number;
  blkpg_ioctl_arg request{};
  request.op = operation;
  request.datalen = sizeof(partition);
  request.data = &partition;
  return ioctl(disk_fd, BLKPG, &request) == 0 ? 0 : errno;
}

}  // namespace platform
