// SPDX-License-Identifier: Apache-2.0
// Physical disks: enumeration into the host's DiskMap and raw initialisation with an
// empty MBR or GPT. The platform is reached only through CurrentDiskApi().
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/disk_api.h"
#include "tivolan.h"

namespace Tivolan {

// Adds "serial number -> \\?\PhysicalDriveN" for every present disk that reports both;
// 1 when the device list was obtained, 0 when it was refused or disk_map is null.
int GetDiskList(DiskMap* disk_map);

// Opens every present member of the disk interface class with access and hands each open
// handle to visit (a member that cannot be opened is passed over); false when the device
// list cannot be had, the reason in GetLastError.
bool VisitDisks(DWORD access, const std::function<void(HANDLE)>& visit);

// The serial number the device reports, without its zero byte; empty when there is none
// or a query fails.
std::string GetDiskSerialNumber(HANDLE disk);

// The disk number, or -1 when the query fails.
int32_t GetDiskNumber(HANDLE disk);

// Writes an empty table of partition_style (0 MBR, 1 GPT) through the host's handle;
// nonzero on success.
int InitializeDisk(HANDLE disk_handle, int32_t partition_style);

}  // namespace Tivolan
