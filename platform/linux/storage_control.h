// SPDX-License-Identifier: Apache-2.0
// Inside the Linux storage stand-in: what DeviceIoControl hands each control code to,
// and the sysfs reading they share. Each request function answers ERROR_SUCCESS or the
// Win32 error number of its failure.
#pragma once

#include "platform/port_only.h"

#include <string>

#include "platform/disk_api.h"

namespace platform {

// The standard device property: a STORAGE_DEVICE_DESCRIPTOR built from sysfs, as much of
// it as fits (at least the header).
DWORD QueryStorageProperty(int fd, const void* input, DWORD input_size, void* output, DWORD output_size,
                           DWORD* bytes_returned);

// The disk number of the rule in disk_number.h, and the partition number (0: whole disk).
DWORD GetStorageDeviceNumber(int fd, void* output, DWORD output_size, DWORD* bytes_returned);

// The table's style and, for an MBR, its signature; no entries (PartitionCount 0).
DWORD GetDriveLayout(int fd, void* output, DWORD output_size, DWORD* bytes_returned);

// An empty MBR or GPT, written with libfdisk after every old signature was wiped.
DWORD CreateDisk(int fd, const void* input, DWORD input_size);

// A sysfs attribute's text without its line end; false when it cannot be opened. The At
// form takes a path relative to an open folder: with hundreds of loop devices, each full
// path's walk through sysfs costs more than the read.
bool ReadSysfsText(const std::string& path, std::string* text);
bool ReadSysfsTextAt(int folder, const std::string& path, std::string* text);

// The serial number sysfs reports for the disk whose sysfs folder this is: the first that
// is not empty of `serial`, `device/serial` and the unit serial number page
// `device/vpd_pg80`; its bytes as reported, blanks included. Empty when there is none.
std::string SysfsDiskSerialNumber(const std::string& sysfs_dir);

// The STORAGE_DEVICE_DESCRIPTOR of the disk whose sysfs folder this is: the fixed part,
// then vendor, model, revision and serial number as zero-terminated texts (offset 0 for
// one that is not reported).
std::string BuildDeviceDescriptor(const std::string& sysfs_dir);

}  // namespace platform
