// The table of the platform's storage services, and the slot tests replace it in.
#include "platform/disk_api.h"

#include <atomic>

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
  api._time64 = &_time64;
  return api;
}

std::atomic<const DiskApi*> g_installed_disk_api{nullptr};

}  // namespace

const DiskApi& SystemDiskApi() {
  static const DiskApi api = SystemDiskApiTable();
  return api;
}

const DiskApi& CurrentDiskApi() {
  const DiskApi* installed = g_installed_disk_api.load();
  return installed ? *installed : SystemDiskApi();
}

void InstallDiskApi(const DiskApi* api) { g_installed_disk_api.store(api); }
