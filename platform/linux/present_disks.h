// SPDX-License-Identifier: Apache-2.0
// The whole disks the Linux stand-in lists, for both enumeration (setupapi.cpp) and the
// volume service: the entries of /sys/block (never partitions) whose size is not 0 (not a
// loop device with nothing attached, nor a drive without a medium), by name.
#pragma once

#include "platform/port_only.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace platform {

struct PresentDisk {
  std::string kernel_name;  // "loop0", "cciss!c0d0": its /sys/block entry
  dev_t device = 0;
};

// Sizes and device numbers come from one read of /proc/partitions, which lists every disk
// whose size is not 0 (and their partitions): a read of each entry's size in sysfs cost
// more than the rest of a listing, and every loop device ever set up keeps an entry.
// 0, or the errno of /sys/block not being readable.
int ListPresentDisks(std::vector<PresentDisk>* disks);

// Name (as /sys/block has it) to device number of every block device that /proc/partitions
// lists: the disks and partitions whose size is not 0.
std::map<std::string, dev_t> SizedBlockDevices();

// The device node of a /sys/block entry: "cciss!c0d0" is /dev/cciss/c0d0.
std::string DiskDeviceNode(std::string kernel_name);

}  // namespace platform
