// SPDX-License-Identifier: Apache-2.0
#include "tests/fakes/fake_disk_api.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace fakes {
namespace {

// Answers the device list, file, control and GUID calls of DiskApi from the scripted fields of the
// living FakeDiskApi. A caller lists the devices, asks for each path by index, opens the path and
// sends control codes to the handle. The index and the handle both stand for a position in disks,
// so disks must not be reordered or shortened in between. g_fake is shared by nearly all the
// functions, so only one FakeDiskApi may live at a time.
FakeDiskApi* g_fake = nullptr;
// Set by failures and never cleared by a success or by a new FakeDiskApi, so it has meaning only
// right after a failed call.
DWORD g_last_error = 0;

BOOL Fail(DWORD error) {
  g_last_error = error;
  return FALSE;
}

// The disk at index 2 gets handle 0x1002. The offset keeps the handle of disk 0 from being null.
HANDLE HandleOfDisk(std::size_t index) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000 + index)); }
// Takes only handles made by HandleOfDisk, as the index is not checked.
FakeDisk& DiskOfHandle(HANDLE handle) { return g_fake->disks[reinterpret_cast<uintptr_t>(handle) - 0x1000]; }

HDEVINFO WINAPI GetClassDevs(const GUID* class_guid, PCWSTR, HWND, DWORD flags) {
  if (g_fake->list_error || !class_guid || *class_guid != GUID_DEVINTERFACE_DISK ||
      flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
    g_last_error = g_fake->list_error ? g_fake->list_error : ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  ++g_fake->open_sets;
  // The fake's own address serves as the set handle, which later calls compare with g_fake.
  return g_fake;
}

BOOL WINAPI EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
  if (set != g_fake || data->cbSize != sizeof(*data)) return Fail(ERROR_INVALID_PARAMETER);
  if (index >= g_fake->disks.size()) return Fail(ERROR_NO_MORE_ITEMS);
  // The call that ends the list is not counted, so a full walk over 3 disks gives 3.
  ++g_fake->enumerated_indexes;
  // Carries the index to GetInterfaceDetail, which finds the disk by it.
  data->Reserved = index;
  return TRUE;
}

BOOL WINAPI GetInterfaceDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                               DWORD detail_size, PDWORD required_size, PSP_DEVINFO_DATA) {
  const FakeDisk& disk = g_fake->disks[data->Reserved];
  // 4 bytes for cbSize, then the path and its terminator: the default path of 13 units needs 4 +
  // 14 * 2 = 32.
  DWORD needed = static_cast<DWORD>(4 + (disk.path.size() + 1) * sizeof(WCHAR));
  if (!detail) {
    *required_size = needed;
    // The size query fails even when all is well, with ERROR_INSUFFICIENT_BUFFER. A disk scripts a
    // fault by leaving another error.
    return Fail(disk.detail_size_error);
  }
  // cbSize is the size of the fixed structure, 8 in a 64-bit build, not the length of the buffer.
  if (disk.detail_fails || detail->cbSize != 8 || detail_size < needed) return Fail(ERROR_INVALID_USER_BUFFER);
  std::memcpy(detail->DevicePath, disk.path.c_str(), (disk.path.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

BOOL WINAPI DestroyDeviceInfoList(HDEVINFO set) {
  if (set != g_fake) return Fail(ERROR_INVALID_HANDLE);
  --g_fake->open_sets;
  return TRUE;
}

HANDLE WINAPI OpenFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD,
                       HANDLE) {
  for (std::size_t i = 0; i < g_fake->disks.size(); ++i) {
    const FakeDisk& disk = g_fake->disks[i];
    if (disk.path != path || disk.open_fails) continue;
    // A matching path with other open arguments ends the search and gives the same
    // ERROR_ACCESS_DENIED as an unknown path.
    if ((access != (GENERIC_READ | GENERIC_WRITE) && access != GENERIC_READ) || share != 3 || creation != OPEN_EXISTING) break;
    ++g_fake->open_handles;
    return HandleOfDisk(i);
  }
  g_last_error = ERROR_ACCESS_DENIED;
  return INVALID_HANDLE_VALUE;
}

BOOL WINAPI CloseFile(HANDLE) {
  --g_fake->open_handles;
  return TRUE;
}

BOOL QueryProperty(const FakeDisk& disk, LPVOID output, DWORD output_size, LPDWORD returned) {
  // The two descriptor queries are told apart by output size alone, so each can be made to fail
  // separately.
  bool header_only = output_size == sizeof(STORAGE_DESCRIPTOR_HEADER);
  if (header_only && disk.header_error) return Fail(disk.header_error);
  if (!header_only && disk.descriptor_fails) return Fail(ERROR_IO_DEVICE);
  // A short descriptor is copied as far as it goes and still succeeds, so the caller has to look
  // at the returned count.
  DWORD copied = std::min(output_size, static_cast<DWORD>(disk.descriptor.size()));
  std::memcpy(output, disk.descriptor.data(), copied);
  *returned = copied;
  return TRUE;
}

BOOL DriveLayout(const FakeDisk& disk, LPVOID output, DWORD output_size, LPDWORD returned) {
  constexpr DWORD kFixedPart = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
  if (disk.layout_error) return Fail(disk.layout_error);
  if (output_size < kFixedPart) return Fail(ERROR_INSUFFICIENT_BUFFER);
  DRIVE_LAYOUT_INFORMATION_EX layout = {};
  layout.PartitionStyle = disk.layout_style;
  layout.Mbr.Signature = disk.mbr_signature;
  // Copies only the part before the partition entries, with a partition count of 0.
  std::memcpy(output, &layout, kFixedPart);
  *returned = kFixedPart;
  return TRUE;
}

BOOL WINAPI SendControl(HANDLE handle, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                        LPDWORD returned, LPOVERLAPPED overlapped) {
  if (overlapped || !returned) return Fail(ERROR_INVALID_PARAMETER);
  if (code == IOCTL_DISK_CREATE_DISK) {
    // Recorded before any check, so refused requests appear in the list too.
    g_fake->create_disk_requests.emplace_back(static_cast<const char*>(input), input_size);
    if (output || output_size || *returned != 0) return Fail(ERROR_INVALID_PARAMETER);
    // A FALSE create_disk_result without create_disk_error leaves the last error as it was.
    return g_fake->create_disk_error ? Fail(g_fake->create_disk_error) : g_fake->create_disk_result;
  }
  FakeDisk& disk = DiskOfHandle(handle);
  if (code == IOCTL_STORAGE_QUERY_PROPERTY) return QueryProperty(disk, output, output_size, returned);
  if (code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX) return DriveLayout(disk, output, output_size, returned);
  if (code != IOCTL_STORAGE_GET_DEVICE_NUMBER || output_size != sizeof(STORAGE_DEVICE_NUMBER))
    return Fail(ERROR_INVALID_FUNCTION);
  if (disk.number_error) return Fail(disk.number_error);
  STORAGE_DEVICE_NUMBER number = {FILE_DEVICE_DISK, disk.number, 0};
  std::memcpy(output, &number, sizeof(number));
  return TRUE;
}

DWORD WINAPI LastError() { return g_last_error; }

HRESULT WINAPI CreateGuid(GUID* guid) {
  *guid = g_fake->guid;
  if (!g_fake->guids.empty()) {
    *guid = g_fake->guids.front();
    // An entry is used up, and the GUID written, even when guid_result is a failure.
    g_fake->guids.erase(g_fake->guids.begin());
  }
  return g_fake->guid_result;
}


DiskApi FakeDiskApiTable() {
  DiskApi api = {};
  api.SetupDiGetClassDevsW = &GetClassDevs;
  api.SetupDiEnumDeviceInterfaces = &EnumDeviceInterfaces;
  api.SetupDiGetDeviceInterfaceDetailW = &GetInterfaceDetail;
  api.SetupDiDestroyDeviceInfoList = &DestroyDeviceInfoList;
  api.CreateFileW = &OpenFile;
  api.CloseHandle = &CloseFile;
  api.DeviceIoControl = &SendControl;
  api.GetLastError = &LastError;
  api.CoCreateGuid = &CreateGuid;
  return api;
}

}  // namespace

// The fixed part is followed by the vendor text and then the serial, each with its terminator.
// With a 40-byte fixed part the serial starts at 40 + 7 = 47.
std::string Descriptor(const std::string& serial) {
  std::string bytes(sizeof(STORAGE_DEVICE_DESCRIPTOR), '\0');
  bytes += std::string("VENDOR\0", 7);
  DWORD serial_offset = serial.empty() ? 0 : static_cast<DWORD>(bytes.size());
  if (!serial.empty()) bytes += serial + '\0';
  bytes = WithField(bytes, offsetof(STORAGE_DEVICE_DESCRIPTOR, Version), sizeof(STORAGE_DEVICE_DESCRIPTOR));
  // Must come after the texts are appended, since it stores the final length.
  bytes = WithField(bytes, offsetof(STORAGE_DEVICE_DESCRIPTOR, Size), static_cast<DWORD>(bytes.size()));
  bytes = WithField(bytes, offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset), sizeof(STORAGE_DEVICE_DESCRIPTOR));
  return WithField(bytes, offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset), serial_offset);
}

std::string WithField(std::string descriptor, std::size_t offset, DWORD value) {
  // The field must lie wholly inside the descriptor; memcpy avoids any need for alignment.
  std::memcpy(&descriptor[offset], &value, sizeof(value));
  return descriptor;
}

// The table is installed before g_fake is set, and the destructor clears g_fake before the table
// is taken out, so no disk call may run during either.
FakeDiskApi::FakeDiskApi() : installed_(FakeDiskApiTable()) { g_fake = this; }

FakeDiskApi::~FakeDiskApi() { g_fake = nullptr; }

}  // namespace fakes
