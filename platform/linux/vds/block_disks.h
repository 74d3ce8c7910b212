// SPDX-License-Identifier: Apache-2.0
// The block devices the volume service works on: the whole disks that disk enumeration
// lists, under the same disk numbers, and the kernel's view of their partitions.
#pragma once

#include "platform/port_only.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/kernel_partitions.h"
#include "platform/linux/vds/layout.h"
#include "platform/posix/handles.h"
#include "platform/windows_base.h"

namespace linux_vds {

struct BlockDisk {
  uint32_t number = 0;      // N of \\?\PhysicalDriveN, by the rule of platform/linux/disk_number.h
  std::string kernel_name;  // "loop0": /sys/block/<name>, device node /dev/<name>
  std::string address;      // its device number as sysfs writes it, "7:0"
};

std::vector<BlockDisk> ListBlockDisks();
std::string DiskDevicePath(const BlockDisk& disk);
dev_t DiskDeviceNumber(const BlockDisk& disk);  // of its address
std::string DiskName(const BlockDisk& disk);  // \\?\PhysicalDriveN (UTF-8)
// The disk's model as sysfs reports it ("device/model"), trimmed; empty if it has none.
std::string DiskModel(const BlockDisk& disk);
// The kernel's sequence number of the disk's media ("diskseq"): a loop device takes a new
// one with every file attached to it, so a disk detached and another attached under its
// name and number differ in it. 0 where the kernel keeps none.
uint64_t DiskSequence(const BlockDisk& disk);

// A partition as the kernel has registered it, in bytes.
struct KernelPartition {
  bool listed = false;      // the kernel has a partition with this number
  std::string device_path;  // /dev/<name>, or empty while its device node is missing
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Whether the kernel lists a partition of the disk at offset with size, under any number.
bool KernelListsPartitionAt(const BlockDisk& disk, uint64_t offset, uint64_t size);

// The name the kernel gives partition N of a disk: "sda1", "loop0p1", "nvme0n1p1".
std::string KernelPartitionName(const BlockDisk& disk, std::size_t number);
// Its device node by that name: /dev/<name>.
std::string PartitionNode(const BlockDisk& disk, std::size_t number);

// The kernel's partition with this number (1-based) on the disk, with its device node.
KernelPartition FindKernelPartition(const BlockDisk& disk, std::size_t number);

// Opens the kernel's partition of the disk that lies at offset with size, whatever its
// number now, and checks after the open that the descriptor holds that very partition. The
// kernel neither drops nor renumbers an open partition (nor does this library, which looks
// for holders first), so it and its device node (node) stay that volume until fd closes.
// ERROR_NOT_READY when the disk has no such partition or it has no node.
HRESULT OpenKernelPartition(const BlockDisk& disk, uint64_t offset, uint64_t size, platform::FileDescriptor* fd,
                            std::string* node);

// Tells the kernel about one partition just written to the disk's table (BLKPG), unless it
// lists it already; other partitions, mounted ones included, are left as they are.
HRESULT RegisterKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size);

// Takes that partition out of the kernel's list again, if the kernel lists it so.
void UnregisterKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size);

// Waits (bounded) until the kernel lists the partition with this offset and size and its
// device node exists. True when it does.
bool WaitForKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size);

// Takes the kernel's partitions with these numbers out of its list (put back when dropped
// goes, unless kept). VDS_E_DEVICE_IN_USE, with none dropped, when someone has one mounted
// or claimed, or holds it where a look finds it (platform::IsAnyPartitionHeldOpen); and,
// with the ones dropped by then put back, when the kernel will not drop one.
HRESULT DropKernelPartitions(const BlockDisk& disk, const std::vector<std::size_t>& numbers,
                             platform::DroppedPartitions* dropped);

// Makes the kernel's list the table's: a partition listed where the table has none under its
// number, start and size is dropped (unless in use: the kernel refuses), and every partition
// of the table not listed so is added. A host killed between dropping partitions and writing
// the table, or between writing it and telling the kernel, leaves the two apart; the next
// writer that holds the disk's lock sets them right.
void MendKernelList(const BlockDisk& disk, const DiskLayout& layout);

// The other loop devices of the disk's image (loops, by device number) that show the file as
// the disk does (same offset, size limit and sector size): they list the table's partitions too.
std::vector<BlockDisk> OtherDoorsShowingAlike(const BlockDisk& disk, const std::vector<dev_t>& loops);

// MendKernelList on the disk and on each of OtherDoorsShowingAlike: a door no call went
// through would keep its old list (a renumbering drops logicals on every door).
void MendKernelListsOfImage(const BlockDisk& disk, const std::vector<dev_t>& loops, const DiskLayout& layout);

// Makes the kernel's logical partitions those of the table (numbers move when one is added
// in front of others): the ones listed under another number dropped, the table's added.
HRESULT SyncKernelLogicals(const BlockDisk& disk, const DiskLayout& layout);

}  // namespace linux_vds
