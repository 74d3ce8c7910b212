// SPDX-License-Identifier: Apache-2.0
// The table of the platform's storage services.
#include "platform/disk_api.h"

namespace {

DiskApi SystemDiskApiTable() {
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

template <>
const DiskApi& platform::Seam<DiskApi>::System() {
  static const DiskApi api = SystemDiskApiTable();
  return api;
}
