// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/kernel_partitions.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
    KernelPartitionEntry partition{std::atoi(number.c_str()), SysfsNumber(child + "start") * kSysfsSector,
                                   SysfsNumber(child + "size") * kSysfsSector};
    std::string device;
    unsigned device_major = 0, device_minor = 0;
    if (ReadSysfsText(child + "dev", &device) && std::sscanf(device.c_str(), "%u:%u", &device_major, &device_minor) == 2)
      partition.device = makedev(device_major, device_minor);
    partition.read_only = SysfsNumber(child + "ro") != 0;
    partitions.push_back(partition);
  }
  std::sort(partitions.begin(), partitions.end(),
            [](const KernelPartitionEntry& a, const KernelPartitionEntry& b) { return a.number < b.number; });
  return partitions;
}

bool IsAnyPartitionHeldOpen(const std::vector<KernelPartitionEntry>& partitions) {
  if (partitions.empty()) return false;  // spares the scan of every process's descriptors
  Directory processes(opendir("/proc"));
  while (const dirent* process = processes.valid() ? readdir(processes.get()) : nullptr) {
    if (!std::isdigit(static_cast<unsigned char>(process->d_name[0]))) continue;
    std::string folder = std::string("/proc/") + process->d_name + "/fd/";
    Directory descriptors(opendir(folder.c_str()));  // gone meanwhile, or another's we may not read
    while (const dirent* descriptor = descriptors.valid() ? readdir(descriptors.get()) : nullptr) {
      if (descriptor->d_name[0] == '.') continue;
      std::string link = folder + descriptor->d_name;
      // Only nodes under /dev are looked at: a stat of any other open file may wait for ever on
      // a file system that stops answering. A partition opened through a node elsewhere is
      // still found busy by the kernel when it is dropped.
      char target_path[16] = {};
      ssize_t length = readlink(link.c_str(), target_path, sizeof(target_path) - 1);
      if (length < 5 || std::strncmp(target_path, "/dev/", 5) != 0) continue;
      struct stat target;
      if (stat(link.c_str(), &target) != 0) continue;
      if (!S_ISBLK(target.st_mode)) continue;
      for (const KernelPartitionEntry& partition : partitions) {
        if (partition.device == target.st_rdev) return true;
      }
    }
  }
  return false;
}

int SetPartitionReadOnly(dev_t partition, bool read_only) {
  std::string node = CanonicalDeviceNode(partition);
  FileDescriptor fd(node.empty() ? -1 : open(node.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return node.empty() ? ENOENT : errno;
  int flag = read_only;
  return ioctl(fd.get(), BLKROSET, &flag) == 0 ? 0 : errno;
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
