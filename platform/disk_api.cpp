// SPDX-License-Identifier: Apache-2.0
// The table of the platform's storage services.
#include "platform/disk_api.h"

#ifndef _WIN32
#include "platform/linux/storage_calls.h"  // the stand-ins; on Windows the system headers declare them
#endif

namespace {

constexpr DiskApi SystemDiskApiTable() {
  DiskApi api = {};
  api.SetupDiGetClassDevsW = &SetupDiGetClassDevsW;
  api.SetupDiEnumDeviceInterfaces = &SetupDiEnumDeviceInterfaces;
  api.SetupDiGetDeviceInterfaceDetailW = &SetupDiGetDeviceInterfaceDetailW;
  api.SetupDiDestroyDeviceInfoList = &SetupDiDestroyDeviceInfoList;
  api.CreateFileW = &CreateFileW;
  api.CloseHandle = &CloseHandle;
  api.DeviceIoControl = &DeviceIoControl;
  api.GetLastError = &GetLastError;
  api.CoCreateGuid = &CoCreateGuid;
  return api;
}

}  // namespace

// Constant-initialised: no guarded static (see platform/socket_api.cpp).
template <>
const DiskApi& platform::Seam<DiskApi>::System() {
  static constexpr DiskApi api = SystemDiskApiTable();
  return api;
}
