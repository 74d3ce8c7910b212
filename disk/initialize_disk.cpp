// SPDX-License-Identifier: Apache-2.0
// Raw disk initialisation: one IOCTL_DISK_CREATE_DISK request on the host's handle.
#include "disk/physical_disk.h"
#include "log/log.h"

namespace Tivolan {
namespace {

// Log scopes and messages are fixed texts (hosts and tools read them), misspellings included.
const char kScope[] = "Tivolan::InitializeDisk";
constexpr DWORD kGptPartitionCount = 128;

// Fills the style's part of the request: the time of the call as the MBR signature, or
// a new GUID as the GPT disk id. False (logged) when no GUID can be had.
bool FillCreateDisk(int32_t partition_style, CREATE_DISK* request) {
  const DiskApi& api = CurrentDiskApi();
  request->PartitionStyle = static_cast<PARTITION_STYLE>(partition_style);
  if (partition_style == PARTITION_STYLE_MBR) {
    request->Mbr.Signature = static_cast<DWORD>(api._time64(nullptr));
    return true;
  }
  HRESULT result = api.CoCreateGuid(&request->Gpt.DiskId);
  if (result != S_OK) {
    LogError(kScope, "Failed to generate guid:%d", static_cast<int>(result));
    return false;
  }
  request->Gpt.MaxPartitionCount = kGptPartitionCount;
  return true;
}

}  // namespace

int InitializeDisk(HANDLE disk_handle, int32_t partition_style) {
  if (partition_style != PARTITION_STYLE_MBR && partition_style != PARTITION_STYLE_GPT) {
    LogError(kScope, "invalid partition style:%d", partition_style);
    return 0;
  }
  CREATE_DISK request = {};  // what the style leaves unused stays zero
  if (!FillCreateDisk(partition_style, &request)) return 0;
  const DiskApi& api = CurrentDiskApi();
  DWORD bytes_returned = 0;
  BOOL result = api.DeviceIoControl(disk_handle, IOCTL_DISK_CREATE_DISK, &request, sizeof(request), nullptr, 0,
                                    &bytes_returned, nullptr);
  if (!result) {
    LogError(kScope, "Failed to initialize disk to style %d:%d", partition_style,
             static_cast<int>(api.GetLastError()));
    return 0;
  }
  return result;
}

}  // namespace Tivolan
