// The table of the platform's storage services, and the slot tests replace it in.
#include "platform/disk_api.h"

#include <atomic>

namespace {

const DiskApi kSystemDiskApi = {
    &SetupDiGetClassDevsW, &SetupDiEnumDeviceInterfaces, &SetupDiGetDeviceInterfaceDetailW,
    &SetupDiDestroyDeviceInfoList, &CreateFileW, &CloseHandle, &DeviceIoControl, &GetLastError,
    &CoCreateGuid, &_time64,
};

std::atomic<const DiskApi*> g_installed_disk_api{nullptr};

}  // namespace

const DiskApi& SystemDiskApi() { return kSystemDiskApi; }

const DiskApi& CurrentDiskApi() {
  const DiskApi* installed = g_installed_disk_api.load();
  return installed ? *installed : kSystemDiskApi;
}

void InstallDiskApi(const DiskApi* api) { g_installed_disk_api.store(api); }
