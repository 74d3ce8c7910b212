// SPDX-License-Identifier: Apache-2.0
// The disk numbers of the Linux stand-in: one rule, shared by enumeration and the volume
// service, so that "\\?\PhysicalDriveN" names the same disk everywhere in the library.
//
// A whole disk's number is its device number in the kernel's own encoding,
// major * 2^20 + minor: sda (8:0) is 8388608, vda (254:0) is 266338304, nvme0n1 (259:0)
// is 271581184. Block device majors stay below 512 and minors below 2^20, so every number
// is a positive 32-bit value and maps back to exactly one device number. A disk keeps its
// number for as long as it keeps its device number.
#pragma once

#include "platform/port_only.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

uint32_t DiskNumberOfDevice(dev_t device);
dev_t DeviceOfDiskNumber(uint32_t number);

// "\\?\PhysicalDrive" followed by the number in decimal.
std::string DiskNameOfNumber(uint32_t number);

// The number a disk name carries; false unless the name is exactly the prefix and a
// decimal number without sign or leading zeros that fits the rule's range.
bool DiskNumberOfName(const std::string& disk_name, uint32_t* number);

}  // namespace platform
