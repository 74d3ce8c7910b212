// SPDX-License-Identifier: Apache-2.0
// Partition tables of block devices through libfdisk.
#pragma once

#include "platform/port_only.h"

#include <string>

#include "platform/linux/saved_areas.h"
#include "platform/linux/vds/layout.h"

namespace linux_vds {

// Reads the device's partition table without opening it for writing. An MBR holding a
// protective entry reads as no table (DropProtectiveMbr); a device without the boot
// signature is answered as one without a table from its first sector alone, and one with
// it whose last sector does not read gives that error. A plain table (plain_tables.h) is read
// from its sectors, any other through libfdisk.
HRESULT ReadDiskLayout(const std::string& device_path, DiskLayout* layout);
// The same table as libfdisk alone reads it.
HRESULT ReadDiskLayoutWithLibfdisk(const std::string& device_path, DiskLayout* layout);

// ReadDiskLayout for setting the kernel's list right (MendKernelList): a table, in a first
// sector every reader takes for one (IsTableToEveryReader). A sector only libfdisk reads as a
// table leaves the kernel's list as for a disk with none; false then, or when nothing reads.
bool ReadTableTheKernelTakes(const std::string& device_path, DiskLayout* layout);

// Adds the partition exactly where the request says (checked with CheckPlacement, and
// nothing written unless libfdisk placed it there) and writes the table, having saved in
// saved what the write overwrites: the caller restores it if it ends without the new
// partition; a write that fails is undone here. Telling the kernel is the caller's
// (RegisterKernelPartition). after receives the table as written, created the new
// partition in it.
HRESULT AddPartition(const std::string& device_path, const PartitionRequest& request, DiskLayout* after,
                     PartitionEntry* created, platform::SavedAreas* saved);

}  // namespace linux_vds
