// Partition tables of block devices through libfdisk.
#pragma once

#include <string>

#include "platform/linux/vds/layout.h"

namespace linux_vds {

// Reads the device's partition table without opening it for writing.
HRESULT ReadDiskLayout(const std::string& device_path, DiskLayout* layout);

// Adds the partition exactly where the request says (checked with CheckPlacement, and
// nothing written unless libfdisk placed it there) and writes the table; telling the kernel
// is the caller's (RegisterKernelPartition). after receives the table as written, created
// the new partition in it.
HRESULT AddPartition(const std::string& device_path, const PartitionRequest& request, DiskLayout* after,
                     PartitionEntry* created);

}  // namespace linux_vds
