// SPDX-License-Identifier: Apache-2.0
// One writer per disk: whoever changes a partition table holds flock(LOCK_EX) on the
// whole-disk node from reading the table until the kernel has been told, the convention
// udev (LOCK_SH while it probes) and the partitioning tools share. An image file is
// locked the same way. The lock belongs to an open file description, so the holder opens
// the node itself: threads of one process then exclude each other as processes do.
#pragma once

#include "platform/port_only.h"

#include <chrono>
#include <string>

#include "platform/posix/handles.h"

namespace platform {

// How long a writer waits for a disk someone else is changing before it gives up.
constexpr std::chrono::seconds kDiskLockWait{5};

// Waits up to kDiskLockWait for flock(LOCK_EX) on fd: 0; EBUSY when the wait ran out; or
// the errno of flock.
int WaitForExclusiveLock(int fd);

class DiskWriteLock {
 public:
  // Opens path with open_flags (plus O_CLOEXEC) and waits up to kDiskLockWait for the
  // exclusive lock. 0; EBUSY when the wait ran out; or the errno of the open.
  int Acquire(const std::string& path, int open_flags);
  int fd() const { return fd_.get(); }  // the descriptor holding the lock, -1 before

 private:
  FileDescriptor fd_;  // closing the description ends the lock
};

}  // namespace platform
