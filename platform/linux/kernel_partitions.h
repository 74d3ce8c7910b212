// SPDX-License-Identifier: Apache-2.0
// The kernel's view of a whole disk and its partitions, by device number: what sysfs lists
// under /sys/dev/block/MAJ:MIN, the disk's own device node, and BLKPG requests.
#pragma once

#include "platform/port_only.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Whether the block device is a partition (sysfs gives it a "partition" number).
bool IsPartitionDevice(dev_t device);

// The device node of the whole disk, whichever node a caller opened: /dev/block/MAJ:MIN,
// else /dev/<kernel name>, so long as it is a block device with this number; else "".
std::string CanonicalDeviceNode(dev_t device);

// A partition as the kernel has registered it, in bytes, with its device number and
// whether it is read-only (BLKROSET).
struct KernelPartitionEntry {
  int number = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  dev_t device = 0;
  bool read_only = false;
};

// The partitions the kernel lists for the whole disk, by number.
std::vector<KernelPartitionEntry> ListKernelPartitions(dev_t disk);

// Whether a process (of those /proc shows) holds one of the partitions open: a descriptor
// of the process or of a thread with a descriptor table of its own, or a mapping whose
// descriptor is closed; or whether a loop device is backed by one. The kernel tells no
// open count; without this look, a partition held open shows only when the kernel refuses
// to drop it, after others were dropped. Only descriptors of nodes under /dev are looked at
// (see the definition; a loop device is asked of its driver, whatever node it was attached
// through), and a descriptor in flight on a local socket is seen by nobody.
bool IsAnyPartitionHeldOpen(const std::vector<KernelPartitionEntry>& partitions);

// Whether a loop device other than those of passed_over is attached over one of the block
// devices (LoopBackingDevice): it reads and writes the device with no claim and no
// descriptor to show.
bool BacksALoopDevice(const std::vector<dev_t>& devices, const std::vector<dev_t>& passed_over);

// The block device a loop device is attached over, as the loop driver tells it (whatever
// node it was attached through: outside /dev, or deleted since), or 0 when it is attached
// over a file, or is no loop device.
dev_t LoopBackingDevice(dev_t loop);

// A device number as the kernel encodes it for user space in 64 bits (LOOP_GET_STATUS64's
// lo_device and lo_rdevice: 20-bit minors).
dev_t FromKernelDeviceNumber(uint64_t number);

// Sets a partition's read-only flag again (after it was dropped and added back); 0 or the errno.
int SetPartitionReadOnly(dev_t partition, bool read_only);

// One BLKPG request (BLKPG_ADD_PARTITION, BLKPG_DEL_PARTITION) on a descriptor of the whole
// disk: 0 or the errno. The kernel refuses to drop a partition that is open with EBUSY.
int ChangeKernelPartition(int disk_fd, int operation, int number, uint64_t offset, uint64_t size);

// Partitions taken out of the kernel's list before a table that moves or removes them is
// written, and put back, read-only flags included, when the request ends without the new
// table (Keep() not called). The kernel refuses to drop one that anyone holds, whatever the
// kind of holder; those dropped before it then come back as new devices.
class DroppedPartitions {
 public:
  DroppedPartitions(int disk_fd, dev_t disk) : disk_fd_(disk_fd), disk_(disk) {}
  ~DroppedPartitions();
  DroppedPartitions(const DroppedPartitions&) = delete;
  DroppedPartitions& operator=(const DroppedPartitions&) = delete;

  // 0, or the errno of the first the kernel would not drop (EBUSY: held). One gone
  // meanwhile is passed over.
  int Drop(const std::vector<KernelPartitionEntry>& partitions);
  void Keep() { dropped_.clear(); }  // the new table stands: the old partitions stay gone

 private:
  int disk_fd_;
  dev_t disk_;
  std::vector<KernelPartitionEntry> dropped_;
};

}  // namespace platform
