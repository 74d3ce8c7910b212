// The block devices the volume service works on: the whole disks that disk enumeration
// lists, under the same disk numbers, and the kernel's view of their partitions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linux_vds {

struct BlockDisk {
  uint32_t number = 0;      // N of \\?\PhysicalDriveN, by the rule of platform/linux/disk_number.h
  std::string kernel_name;  // "loop0": /sys/block/<name>, device node /dev/<name>
};

std::vector<BlockDisk> ListBlockDisks();
std::string DiskDevicePath(const BlockDisk& disk);
std::string DiskName(const BlockDisk& disk);  // \\?\PhysicalDriveN (UTF-8)
// A line of the disk's sysfs attributes ("device/model"), trimmed; empty if missing.
std::string DiskAttribute(const BlockDisk& disk, const std::string& attribute);

// A partition as the kernel has registered it, in bytes.
struct KernelPartition {
  std::string device_path;  // /dev/<name>, or empty when the kernel has no such partition
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The kernel's partition with this number (1-based) on the disk, with its device node.
KernelPartition FindKernelPartition(const BlockDisk& disk, std::size_t number);

// Waits (bounded) until the kernel lists the partition at this offset, and this size
// unless check_size is false, and its device node exists. True when it does.
bool WaitForKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size,
                            bool check_size);

}  // namespace linux_vds
