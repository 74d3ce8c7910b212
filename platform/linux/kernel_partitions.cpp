// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/kernel_partitions.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/kcmp.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    // A partition is a folder named after its number ("sda1", "loop0p1"); the disk's
    // attributes and other folders ("queue", "holders") end otherwise.
    std::size_t length = std::strlen(entry->d_name);
    bool may_be_folder = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
    if (!may_be_folder || length == 0 || !std::isdigit(static_cast<unsigned char>(entry->d_name[length - 1]))) continue;
    std::string child = folder + entry->d_name + "/";
    std::string number;
    if (!ReadSysfsText(child + "partition", &number)) continue;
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

namespace {

bool IsOneOf(dev_t device, const std::vector<KernelPartitionEntry>& partitions) {
  return std::any_of(partitions.begin(), partitions.end(),
                     [device](const KernelPartitionEntry& partition) { return partition.device == device; });
}

// Whether the file a path names is one of the partitions, looked at only when the name
// (a link's target, or the path itself) is under /dev: a stat of any other file may wait
// for ever on a file system that stops answering. A partition opened through a node
// elsewhere is still found busy by the kernel when it is dropped.
bool IsPartitionNode(const std::string& path, const char* name, const std::vector<KernelPartitionEntry>& partitions) {
  if (std::strncmp(name, "/dev/", 5) != 0) return false;
  struct stat target;
  return stat(path.c_str(), &target) == 0 && S_ISBLK(target.st_mode) && IsOneOf(target.st_rdev, partitions);
}

// A /proc link (fd/N, map_files/RANGE) to one of the partitions.
bool LinksToPartition(const std::string& link, const std::vector<KernelPartitionEntry>& partitions) {
  char target[16] = {};
  return readlink(link.c_str(), target, sizeof(target) - 1) >= 5 && IsPartitionNode(link, target, partitions);
}

// The descriptors in a /proc fd folder.
bool DescriptorsHold(const std::string& folder, const std::vector<KernelPartitionEntry>& partitions) {
  Directory descriptors(opendir(folder.c_str()));  // gone meanwhile, or another's we may not read
  while (const dirent* descriptor = descriptors.valid() ? readdir(descriptors.get()) : nullptr) {
    if (descriptor->d_name[0] != '.' && LinksToPartition(folder + descriptor->d_name, partitions)) return true;
  }
  return false;
}

// /proc/PID/fd shows the descriptor table of the process's first thread; a thread that
// made a table of its own (unshare(CLONE_FILES)), or outlives a first thread that ended,
// shows its own under task/TID/fd. kcmp tells which tables differ (where it is missing,
// every thread's is looked at).
bool OtherThreadsDescriptorsHold(const std::string& process, pid_t pid,
                                 const std::vector<KernelPartitionEntry>& partitions) {
  Directory tasks(opendir((process + "/task").c_str()));
  while (const dirent* task = tasks.valid() ? readdir(tasks.get()) : nullptr) {
    pid_t tid = static_cast<pid_t>(std::atoi(task->d_name));
    if (tid <= 0 || tid == pid) continue;
    long differs = syscall(SYS_kcmp, pid, tid, KCMP_FILES, 0, 0);
    if (differs < 0 && errno == EPERM) return false;  // nor may its descriptors be read
    if (differs == 0 || (differs < 0 && errno == ESRCH)) continue;  // the same table, or gone
    if (DescriptorsHold(process + "/task/" + task->d_name + "/fd/", partitions)) return true;
  }
  return false;
}

// A mapping outlives the descriptor it was made from: /proc/PID/maps names each mapped
// file, map_files/RANGE leads to it.
bool MappingsHold(const std::string& process, const std::vector<KernelPartitionEntry>& partitions) {
  FileDescriptor fd(open((process + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
  std::string maps;
  char buffer[16384];
  ssize_t got;
  while (fd.valid() && (got = read(fd.get(), buffer, sizeof(buffer))) > 0) maps.append(buffer, static_cast<std::size_t>(got));
  for (std::size_t name = maps.find(" /dev/"); name != std::string::npos; name = maps.find(" /dev/", name + 1)) {
    std::size_t line = maps.rfind('\n', name);
    line = line == std::string::npos ? 0 : line + 1;
    if (LinksToPartition(process + "/map_files/" + maps.substr(line, maps.find(' ', line) - line), partitions)) return true;
  }
  return false;
}

}  // namespace

bool BacksALoopDevice(const std::vector<dev_t>& devices, const std::vector<dev_t>& passed_over) {
  Directory block_folder(opendir("/sys/block"));
  while (const dirent* device = block_folder.valid() ? readdir(block_folder.get()) : nullptr) {
    std::string folder = std::string("/sys/block/") + device->d_name, backing, address;
    unsigned device_major = 0, device_minor = 0;
    if (std::strncmp(device->d_name, "loop", 4) != 0 || !ReadSysfsText(folder + "/loop/backing_file", &backing) ||
        !ReadSysfsText(folder + "/dev", &address) ||
        std::sscanf(address.c_str(), "%u:%u", &device_major, &device_minor) != 2)
      continue;  // no loop device, or one with nothing attached
    dev_t loop = makedev(device_major, device_minor);
    if (std::find(passed_over.begin(), passed_over.end(), loop) != passed_over.end()) continue;
    dev_t below = LoopBackingDevice(loop);
    if (below != 0 && std::find(devices.begin(), devices.end(), below) != devices.end()) return true;
  }
  return false;
}

bool IsAnyPartitionHeldOpen(const std::vector<KernelPartitionEntry>& partitions) {
  if (partitions.empty()) return false;  // spares the scan of every process's descriptors
  std::vector<dev_t> devices;
  for (const KernelPartitionEntry& partition : partitions) devices.push_back(partition.device);
  if (BacksALoopDevice(devices, {})) return true;  // it reads and writes them without a descriptor
  Directory processes(opendir("/proc"));
  while (const dirent* process = processes.valid() ? readdir(processes.get()) : nullptr) {
    if (!std::isdigit(static_cast<unsigned char>(process->d_name[0]))) continue;
    std::string folder = std::string("/proc/") + process->d_name;
    pid_t pid = static_cast<pid_t>(std::atoi(process->d_name));
    if (DescriptorsHold(folder + "/fd/", partitions) || OtherThreadsDescriptorsHold(folder, pid, partitions) ||
        MappingsHold(folder, partitions))
      return true;
  }
  return false;
}

dev_t FromKernelDeviceNumber(uint64_t number) {
  return makedev((number & 0xfff00) >> 8, (number & 0xff) | ((number >> 12) & 0xfff00));
}

dev_t LoopBackingDevice(dev_t loop) {
  std::string node = CanonicalDeviceNode(loop);
  FileDescriptor fd(node.empty() ? -1 : open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  loop_info64 info{};
  if (fd.valid() && ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0) return FromKernelDeviceNumber(info.lo_rdevice);
  if (fd.valid()) return 0;  // detached, or no loop device
  std::string backing;  // no node answers: the node sysfs names, if under /dev
  struct stat below;
  if (!ReadSysfsText(SysfsFolder(loop) + "/loop/backing_file", &backing) || backing.compare(0, 5, "/dev/") != 0 ||
      stat(backing.c_str(), &below) != 0 || !S_ISBLK(below.st_mode))
    return 0;
  return below.st_rdev;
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

DroppedPartitions::~DroppedPartitions() {
  for (auto partition = dropped_.rbegin(); partition != dropped_.rend(); ++partition) {
    ChangeKernelPartition(disk_fd_, BLKPG_ADD_PARTITION, partition->number, partition->offset, partition->size);
    if (!partition->read_only) continue;
    for (const KernelPartitionEntry& added : ListKernelPartitions(disk_)) {
      if (added.number == partition->number) SetPartitionReadOnly(added.device, true);
    }
  }
}

int DroppedPartitions::Drop(const std::vector<KernelPartitionEntry>& partitions) {
  dropped_.reserve(dropped_.size() + partitions.size());  // a drop is always recorded, to be put back
  for (const KernelPartitionEntry& partition : partitions) {
    int error = ChangeKernelPartition(disk_fd_, BLKPG_DEL_PARTITION, partition.number, 0, 0);
    if (error == ENXIO) continue;  // gone meanwhile
    if (error != 0) return error;
    dropped_.push_back(partition);
  }
  return 0;
}

}  // namespace platform
