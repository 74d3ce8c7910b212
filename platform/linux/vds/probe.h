// SPDX-License-Identifier: Apache-2.0
// What a volume holds, through libblkid.
#pragma once

#include "platform/port_only.h"

#include <string>

namespace linux_vds {

// The type of the file system on the device ("ext4", "vfat"); empty when it holds none
// (or something other than a file system, such as swap or a RAID member).
std::string ProbeFileSystem(const std::string& device_path);

}  // namespace linux_vds
