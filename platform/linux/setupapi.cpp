// SPDX-License-Identifier: Apache-2.0
// The disk interface class of the Linux stand-in: the whole-disk block devices that
// /sys/block lists (it never lists partitions) and whose size is not 0 (a loop device with
// nothing attached, a drive without a medium). A member's device path is its device node.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/disk_api.h"
#include "platform/linux/present_disks.h"
#include "platform/linux/storage_calls.h"
#include "platform/posix/handles.h"

const GUID GUID_DEVINTERFACE_DISK = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

namespace {

// A device information set: its members' device paths, fixed when the set was made.
struct DeviceInfoSet {
  std::vector<std::u16string> device_paths;
};


std::u16string Utf16(const std::string& text) {
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string wide(static_cast<std::size_t>(length), u'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

DWORD ListPresentDisks(std::vector<std::u16string>* device_paths) {
  std::vector<platform::PresentDisk> disks;
  if (int error = platform::ListPresentDisks(&disks)) return Win32ErrorFromErrno(error);
  for (const platform::PresentDisk& disk : disks) device_paths->push_back(Utf16(platform::DiskDeviceNode(disk.kernel_name)));
  return ERROR_SUCCESS;
}

DeviceInfoSet* SetOf(HDEVINFO handle) {
  return handle == INVALID_HANDLE_VALUE ? nullptr : static_cast<DeviceInfoSet*>(handle);
}

// The member an interface record names, or null (last error set).
const std::u16string* MemberOf(HDEVINFO handle, const SP_DEVICE_INTERFACE_DATA* interface_data) {
  DeviceInfoSet* set = SetOf(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!interface_data || interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      interface_data->Reserved >= set->device_paths.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &set->device_paths[interface_data->Reserved];
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR, HWND, DWORD flags) {
  if (!class_guid || !(flags & DIGCF_DEVICEINTERFACE)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  try {
    auto set = std::make_unique<DeviceInfoSet>();
    // Only disks are served; any other interface class has no members here.
    DWORD error = *class_guid == GUID_DEVINTERFACE_DISK ? ListPresentDisks(&set->device_paths) : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    return set.release();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA, const GUID* interface_class, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA interface_data) {
  DeviceInfoSet* set = SetOf(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!interface_data || interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (!interface_class || *interface_class != GUID_DEVINTERFACE_DISK || index >= set->device_paths.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  interface_data->InterfaceClassGuid = *interface_class;
  interface_data->Flags = SPINT_ACTIVE;
  interface_data->Reserved = index;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA interface_data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detail_size,
                                      PDWORD required_size, PSP_DEVINFO_DATA) {
  const std::u16string* path = MemberOf(handle, interface_data);
  if (!path) return FALSE;
  DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                    (path->size() + 1) * sizeof(WCHAR));
  if (required_size) *required_size = needed;
  if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (!detail || detail_size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, path->c_str(), (path->size() + 1) * sizeof(WCHAR));
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  DeviceInfoSet* set = SetOf(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete set;
  return TRUE;
}
