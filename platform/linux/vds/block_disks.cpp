#include "platform/linux/vds/block_disks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <thread>

namespace linux_vds {
namespace {

constexpr char kSysBlock[] = "/sys/block/";
constexpr uint64_t kSysfsSector = 512;  // sysfs counts in 512-byte units whatever the disk's sector
constexpr auto kPartitionWait = std::chrono::seconds(5);
constexpr auto kPartitionPoll = std::chrono::milliseconds(10);

std::string Trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string ReadLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return Trimmed(line);
}

uint64_t ReadNumber(const std::string& path) {
  std::string line = ReadLine(path);
  return line.empty() ? 0 : std::strtoull(line.c_str(), nullptr, 10);
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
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

bool IsNodeOf(const std::string& path, dev_t device) {
  struct stat node;
  return device != 0 && stat(path.c_str(), &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == device;
}

// Disk number rule: the kernel's device number of the whole disk, major << 20 | minor.
int DiskNumberOf(const std::string& kernel_name) {
  dev_t device = ParseDevice(ReadLine(kSysBlock + kernel_name + "/dev"));
  if (device == 0) return -1;
  return static_cast<int>(major(device) << 20 | minor(device));
}

}  // namespace

std::vector<BlockDisk> ListBlockDisks() {
  std::vector<BlockDisk> disks;
  for (const std::string& name : FolderEntries(kSysBlock)) {
    if (ReadNumber(kSysBlock + name + "/size") == 0) continue;  // no medium, or a loop device with nothing attached
    BlockDisk disk{DiskNumberOf(name), name};
    if (disk.number >= 0) disks.push_back(disk);
  }
  return disks;
}

std::string DiskDevicePath(const BlockDisk& disk) { return "/dev/" + disk.kernel_name; }

std::string DiskName(const BlockDisk& disk) { return "\\\\?\\PhysicalDrive" + std::to_string(disk.number); }

std::string DiskAttribute(const BlockDisk& disk, const std::string& attribute) {
  return ReadLine(kSysBlock + disk.kernel_name + "/" + attribute);
}

KernelPartition FindKernelPartition(const BlockDisk& disk, std::size_t number) {
  std::string folder = kSysBlock + disk.kernel_name + "/";
  for (const std::string& name : FolderEntries(folder)) {
    std::string entry = folder + name + "/";
    if (ReadLine(entry + "partition") != std::to_string(number)) continue;
    KernelPartition partition;
    partition.offset = ReadNumber(entry + "start") * kSysfsSector;
    partition.size = ReadNumber(entry + "size") * kSysfsSector;
    std::string node = "/dev/" + name;
    if (IsNodeOf(node, ParseDevice(ReadLine(entry + "dev")))) partition.device_path = node;
    return partition;
  }
  return {};
}

bool WaitForKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size,
                            bool check_size) {
  auto deadline = std::chrono::steady_clock::now() + kPartitionWait;
  for (;;) {
    KernelPartition partition = FindKernelPartition(disk, number);
    bool visible = !partition.device_path.empty() && partition.offset == offset && (!check_size || partition.size == size);
    if (visible) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPartitionPoll);
  }
}

}  // namespace linux_vds
