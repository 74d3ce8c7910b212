// SPDX-License-Identifier: Apache-2.0
// A scriptable table of storage services for the fault paths no real device shows.
// While a FakeDiskApi lives it is the table behind CurrentDiskApi(); it counts the sets
// and handles it hands out and records every IOCTL_DISK_CREATE_DISK request. Disks open
// for reading and writing, or for reading only.
#pragma once

#include <string>
#include <vector>

#include "platform/disk_api.h"
#include "tests/common/scoped_install.h"

namespace fakes {

using WideString = std::basic_string<WCHAR>;

struct FakeDisk {
  WideString path = WSTR("\\\\?\\fake-disk");
  DWORD detail_size_error = ERROR_INSUFFICIENT_BUFFER;  // last error the size query leaves
  bool detail_fails = false;
  bool open_fails = false;
  DWORD header_error = 0;  // nonzero: the descriptor header query fails with it
  bool descriptor_fails = false;
  std::string descriptor;  // what the device answers, as many bytes as asked for
  DWORD number_error = 0;  // nonzero: the device-number query fails with it
  DWORD number = 0;
  DWORD layout_error = 0;  // nonzero: the drive layout query fails with it
  DWORD layout_style = PARTITION_STYLE_RAW;
  DWORD mbr_signature = 0;  // reported whatever the style
};

// A well-formed descriptor with a vendor text and the serial number, or with no serial
// number (offset 0) when serial is empty.
std::string Descriptor(const std::string& serial);

// Overwrites the 4-byte field at offset in a descriptor.
std::string WithField(std::string descriptor, std::size_t offset, DWORD value);

class FakeDiskApi {
 public:
  FakeDiskApi();
  ~FakeDiskApi();
  FakeDiskApi(const FakeDiskApi&) = delete;
  FakeDiskApi& operator=(const FakeDiskApi&) = delete;

  DWORD list_error = 0;  // nonzero: the device list is refused with it
  std::vector<FakeDisk> disks;
  HRESULT guid_result = S_OK;
  GUID guid = {0x01234567, 0x89AB, 0x4CDE, {0x8F, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD}};
  std::vector<GUID> guids;  // handed out one a call before guid
  DWORD create_disk_error = 0;  // nonzero: the request fails with it
  BOOL create_disk_result = TRUE;

  std::vector<std::string> create_disk_requests;  // the bytes of each request
  int open_sets = 0;
  int open_handles = 0;
  int enumerated_indexes = 0;

 private:
  test_support::ScopedInstall<DiskApi> installed_;
};

}  // namespace fakes
