// SPDX-License-Identifier: Apache-2.0
// One writer per disk: whoever changes a partition table holds flock(LOCK_EX) on the
// whole-disk node from reading the table until the kernel has been told, the convention
// udev (LOCK_SH while it probes) and the partitioning tools share. An image file is
// locked the same way. The lock belongs to an open file description, so the holder opens
// the node itself: threads of one process then exclude each other as processes do.
//
// An image file and the loop devices attached to it (losetup attaches one file more than
// once) are one disk reached through several doors: its lock is the file's and every such
// device node's, taken in one order (the file, then the nodes by device number), whichever
// door the writer came by. Loop devices of one file over bytes that never meet (offsets and
// size limits) are doors of different disks.
#pragma once

#include "platform/port_only.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/posix/handles.h"

namespace platform {

// How long a writer waits for a disk someone else is changing before it gives up.
constexpr std::chrono::seconds kDiskLockWait{5};

// Waits up to kDiskLockWait for flock(LOCK_EX) on fd: 0; EBUSY when the wait ran out; or
// the errno of flock.
int WaitForExclusiveLock(int fd);

// The doors of the disk behind a whole-disk block device or an image file.
struct DiskDoors {
  std::string image;          // the backing file of a loop device, or the image file itself; "" if none, or no
                              // path leads to it (deleted, moved, mounted over)
  std::vector<dev_t> loops;   // the loop devices attached to that file, by device number
  dev_t other_device = 0;     // the block device itself when it is no loop device of a known file
};

// path: a whole-disk node or an image file (a DescriptorPath serves). A loop device's
// file is known by the device and inode the loop driver tells, whatever its path leads to
// now; image is that path only while it leads to that very file. Through a loop device, only
// the loop devices whose bytes of the file overlap its own are doors.
DiskDoors DoorsOf(const std::string& path);

// Where a disk's bytes lie: a loop device's are those of its backing file (device and inode)
// from its offset on, followed down through loop devices stacked over block devices; any
// other disk's are its own from 0. Two doors of one disk name the same bytes by this.
struct DiskOrigin {
  dev_t file_device = 0;   // the backing file's file system, or 0 for a block device
  ino_t file_inode = 0;
  dev_t block_device = 0;  // the block device at the bottom, or 0 for a file
  uint64_t offset = 0;     // of the disk's first byte in it
  bool operator==(const DiskOrigin& other) const {
    return file_device == other.file_device && file_inode == other.file_inode &&
           block_device == other.block_device && offset == other.offset;
  }
};
DiskOrigin OriginOf(dev_t disk);

// Whether a loop device is stacked over a door of the disk's bytes (doors: DoorsOf the disk;
// disk: its device number, 0 for an image file): over the disk or another loop device of its
// image, or, down a stack of loop devices over block devices, over a device below it or
// another loop device of that one's image. Such a loop device reads and writes the bytes with
// no claim and keeps its own view of the table, maybe under a mount. The loop devices of the
// stack the disk itself reaches the bytes through are not counted.
bool IsUnderAStackedLoop(const DiskDoors& doors, dev_t disk);

class DiskWriteLock {
 public:
  // Waits up to kDiskLockWait on each door of path's disk in turn (DoorsOf), then flushes
  // every loop device's buffers, so that reads through any door see what was written through
  // another. 0; EBUSY when a wait ran out; or the errno of an open.
  int Acquire(const std::string& path);
  const DiskDoors& doors() const { return doors_; }

 private:
  DiskDoors doors_;
  std::vector<FileDescriptor> held_;  // closing a description ends its lock
};

}  // namespace platform
