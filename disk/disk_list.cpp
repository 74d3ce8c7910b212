// SPDX-License-Identifier: Apache-2.0
// Enumeration of the physical disks: the disk interface class, walked member by member;
// each disk is opened, asked for its serial number and disk number, and closed again.
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "common/scoped_handle.h"
#include "disk/physical_disk.h"
#include "log/log.h"

namespace Tivolan {
namespace {

const char kListScope[] = "Tivolan::GetDiskList";
const char kSerialScope[] = "Tivolan::GetDiskSerialNumber";
const char kNumberScope[] = "Tivolan::GetDiskNumber";
// Unescaped this reads \\?\PhysicalDrive, so disk number 0 is named \\?\PhysicalDrive0.
const char kDiskNamePrefix[] = "\\\\?\\PhysicalDrive";

// A descriptor must reach through SerialNumberOffset to be read at all.
constexpr DWORD kSerialOffsetEnd = offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) + sizeof(DWORD);
// Taken as "no serial number", like an offset of 0.
constexpr DWORD kNoSerialNumber = 0xFFFFFFFF;

struct DeviceInfoListTraits {
  using Handle = HDEVINFO;
  // SetupDiGetClassDevsW reports failure as INVALID_HANDLE_VALUE, not null; with null here a
  // failed call would pass for a valid list.
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle set) { CurrentDiskApi().SetupDiDestroyDeviceInfoList(set); }
};
using DeviceInfoList = ScopedHandle<DeviceInfoListTraits>;

struct DeviceHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle device) { CurrentDiskApi().CloseHandle(device); }
};
using DeviceHandle = ScopedHandle<DeviceHandleTraits>;

using ByteBuffer = std::unique_ptr<BYTE[]>;

// The trailing parentheses zero the bytes. Failure gives null instead of an exception, so callers
// test the result.
ByteBuffer AllocateZeroed(DWORD size) { return ByteBuffer(new (std::nothrow) BYTE[size]()); }

// The interface detail (device path) of one member, or null when it cannot be had.
ByteBuffer GetInterfaceDetail(HDEVINFO devices, SP_DEVICE_INTERFACE_DATA* interface_data) {
  const DiskApi& api = CurrentDiskApi();
  DWORD required_size = 0;
  // Asks for the size only: without a buffer the call is expected to fail with
  // ERROR_INSUFFICIENT_BUFFER and set required_size. Any other outcome means there is no path to
  // fetch.
  api.SetupDiGetDeviceInterfaceDetailW(devices, interface_data, nullptr, 0, &required_size, nullptr);
  if (api.GetLastError() != ERROR_INSUFFICIENT_BUFFER) return nullptr;
  // The buffer must at least hold the fixed structure, whose cbSize is written below.
  if (required_size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return nullptr;
  ByteBuffer buffer = AllocateZeroed(required_size);
  if (!buffer) return nullptr;
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
  // The size of the fixed structure, not of the whole buffer; SetupAPI checks it and rejects other
  // values.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!api.SetupDiGetDeviceInterfaceDetailW(devices, interface_data, detail, required_size, nullptr, nullptr))
    return nullptr;
  return buffer;
}

// The serial number text inside a descriptor of `size` bytes; empty unless the offset
// and its zero byte both lie inside them.
std::string SerialNumberIn(const BYTE* descriptor, DWORD size) {
  // Reads the field without a check of its own, so the caller must have made sure that size
  // reaches kSerialOffsetEnd.
  DWORD offset = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor)->SerialNumberOffset;
  // In a descriptor of 100 bytes an offset of 100 is rejected, while 96 leaves four bytes: at most
  // three characters and the zero.
  if (offset == 0 || offset == kNoSerialNumber || offset >= size) return std::string();
  const char* text = reinterpret_cast<const char*>(descriptor + offset);
  // The search is bounded by the bytes left, so text without a terminator is not read past the
  // buffer.
  const void* end = std::memchr(text, 0, size - offset);
  if (!end) return std::string();
  return std::string(text, static_cast<const char*>(end));
}

// The serial number is the key, so a later disk with the same one replaces the earlier name. A
// disk lacking either value is left out without failing the enumeration.
void AddDisk(HANDLE disk, DiskMap* disk_map) {
  std::string serial_number = GetDiskSerialNumber(disk);
  int32_t disk_number = GetDiskNumber(disk);
  if (serial_number.empty() || disk_number == -1) return;
  std::string disk_name = kDiskNamePrefix + std::to_string(disk_number);
  (*disk_map)[serial_number] = disk_name;
  LogInfo(kListScope, "find a disk, diskName %s, serialNumber:%s", disk_name.c_str(), serial_number.c_str());
}

// Opens one member of the device list and hands it to visit; a member without a path or
// that cannot be opened is passed over.
void VisitDisk(HDEVINFO devices, SP_DEVICE_INTERFACE_DATA* interface_data, DWORD access,
               const std::function<void(HANDLE)>& visit) {
  const DiskApi& api = CurrentDiskApi();
  ByteBuffer detail = GetInterfaceDetail(devices, interface_data);
  if (!detail) return;
  // Points into detail, which therefore has to live until CreateFileW has returned.
  auto* path = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.get())->DevicePath;
  DeviceHandle disk(
      api.CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  // The handle is closed when this function returns, so visit must not keep it.
  if (disk.valid()) visit(disk.get());
}

}  // namespace

// False means that the device list itself could not be had. Disks that were passed over do not
// change the result, and true may come without a single call of visit.
bool VisitDisks(DWORD access, const std::function<void(HANDLE)>& visit) {
  const DiskApi& api = CurrentDiskApi();
  DeviceInfoList devices(api.SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (!devices.valid()) return false;
  SP_DEVICE_INTERFACE_DATA interface_data = {};
  // SetupAPI requires the size to be set before the structure is passed in.
  interface_data.cbSize = sizeof(interface_data);
  for (DWORD index = 0;
       api.SetupDiEnumDeviceInterfaces(devices.get(), nullptr, &GUID_DEVINTERFACE_DISK, index, &interface_data);
       ++index) {
    VisitDisk(devices.get(), &interface_data, access, visit);
  }
  return true;
}

// Returns 1 once the list has been walked, even if no disk was added, and 0 without a map or a
// device list. Entries already in the map are not cleared.
int GetDiskList(DiskMap* disk_map) {
  if (!disk_map) {
    LogError(kListScope, "no disk map given");
    return 0;
  }
  // Because both read and write access are requested, a disk that grants less fails to open and is
  // missing from the map.
  if (!VisitDisks(GENERIC_READ | GENERIC_WRITE, [&](HANDLE disk) { AddDisk(disk, disk_map); })) {
    // An invalid list is not closed, so no cleanup call comes between the failure and this reading
    // of the error.
    LogError(kListScope, "SetupDiGetClassDevs failed:%d", static_cast<int>(CurrentDiskApi().GetLastError()));
    return 0;
  }
  return 1;
}

// Queries twice: first just the header, whose Size tells how long the full descriptor is, then the
// descriptor into a buffer of that length. An empty string stands for any failure.
std::string GetDiskSerialNumber(HANDLE disk) {
  const DiskApi& api = CurrentDiskApi();
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  STORAGE_DESCRIPTOR_HEADER header = {};
  DWORD bytes_returned = 0;
  if (!api.DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &header, sizeof(header),
                           &bytes_returned, nullptr)) {
    LogError(kSerialScope, "Failed to get storage descriptor header:%d", static_cast<int>(api.GetLastError()));
    return std::string();
  }
  // Makes sure the offset field lies inside the buffer before SerialNumberIn reads it.
  if (header.Size < kSerialOffsetEnd) return std::string();
  ByteBuffer descriptor = AllocateZeroed(header.Size);
  if (!descriptor) return std::string();
  if (!api.DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), descriptor.get(), header.Size,
                           &bytes_returned, nullptr))
    return std::string();
  // The buffer was zeroed, so if the device wrote less than header.Size, the rest reads as offset
  // 0 or as the end of the text.
  return SerialNumberIn(descriptor.get(), header.Size);
}

int32_t GetDiskNumber(HANDLE disk) {
  const DiskApi& api = CurrentDiskApi();
  STORAGE_DEVICE_NUMBER number = {};
  DWORD bytes_returned = 0;
  if (!api.DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number),
                           &bytes_returned, nullptr)) {
    LogError(kNumberScope, "Failed to get device number:%d", static_cast<int>(api.GetLastError()));
    // Disk numbers start at 0, so -1 is free to mean failure; AddDisk tests for it.
    return -1;
  }
  return static_cast<int32_t>(number.DeviceNumber);
}

}  // namespace Tivolan
