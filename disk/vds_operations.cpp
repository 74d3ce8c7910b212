// SPDX-License-Identifier: Apache-2.0
#include "disk/vds_operations.h"

#include <cstring>
#include <vector>

#include "disk/vds_service.h"
#include "log/log.h"
#include "platform/disk_api.h"
#include "tivolan.h"

namespace Tivolan {

static_assert(kMaxUniqueIdSize == TIVOLAN_MAX_UNIQUE_ID_SIZE, "the bound the host header promises");

namespace {

// The host's partition types of a GPT request.
constexpr int32_t kGptMicrosoftReserved = 2;
constexpr int32_t kGptBasicData = 3;

bool Present(const char* scope, const void* pointer, const char* name) {
  if (!pointer) LogError(scope, "%s is null", name);
  return pointer != nullptr;
}

// ANSI text into a zeroed MAX_PATH UTF-16 buffer; text that does not fit whole with its
// terminator is refused rather than cut, so it never turns into another disk's name.
bool ToWidePath(const char* scope, const char* name, const char* text, WCHAR (&wide)[MAX_PATH]) {
  int needed = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (needed <= 0 || needed > MAX_PATH) {
    LogError(scope, "%s is longer than %d characters", name, MAX_PATH - 1);
    return false;
  }
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, MAX_PATH);
  return true;
}

// The path into the host's buffer of capacity bytes, whole or not at all.
bool ToAnsiPath(const char* scope, LPCWSTR path, char* out, int capacity) {
  int needed = WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0 || needed > capacity) {
    LogError(scope, "volume path needs %d bytes, volume_path holds %d", needed, capacity);
    return false;
  }
  WideCharToMultiByte(CP_ACP, 0, path, -1, out, capacity, nullptr, nullptr);
  return true;
}

bool IsByte(int32_t value) { return value >= 0 && value <= 0xFF; }

// Defined creation requests only: an MBR style with a type byte and a boot indicator byte
// (a wider value is refused, never cut to another type), a GPT one with a type named above.
// A protective type (0xEE) would make the disk read as a GPT without one, so it is refused.
// The styles are the raw-disk request's (MBR 0, GPT 1), not the service's VDS_PST_*.
bool CreationRequestDefined(const char* scope, int32_t partition_style, int32_t partition_type,
                            int32_t boot_indicator) {
  if (partition_style != PARTITION_STYLE_MBR && partition_style != PARTITION_STYLE_GPT) {
    LogError(scope, "unknown partition_style:%d", partition_style);
    return false;
  }
  if (partition_style == PARTITION_STYLE_GPT && partition_type != kGptMicrosoftReserved &&
      partition_type != kGptBasicData) {
    LogError(scope, "unknown GPT partition_type:%d", partition_type);
    return false;
  }
  if (partition_style == PARTITION_STYLE_MBR &&
      (!IsByte(partition_type) || partition_type == kMbrProtectiveType || !IsByte(boot_indicator))) {
    LogError(scope, "MBR partition_type %d or boot_indicator %d refused", partition_type, boot_indicator);
    return false;
  }
  return true;
}

void FillCreationParameters(int32_t partition_style, int32_t partition_type,
                            int32_t boot_indicator, CREATE_PARTITION_PARAMETERS* params) {
  std::memset(params, 0, sizeof(*params));
  if (partition_style == PARTITION_STYLE_MBR) {
    params->style = VDS_PST_MBR;
    params->MbrPartInfo.partitionType = static_cast<BYTE>(partition_type);
    params->MbrPartInfo.bootIndicator = static_cast<BOOLEAN>(boot_indicator);
  } else {
    params->style = VDS_PST_GPT;
    params->GptPartInfo.partitionType =
        partition_type == kGptMicrosoftReserved ? CVdsService::kMsrPartitionType : CVdsService::kBasicDataPartitionType;
  }
}

}  // namespace

HRESULT VDSCreatePartition(const char* disk_name, uint64_t offset, uint64_t size, int32_t partition_style,
                           int32_t partition_type, int32_t boot_indicator, char* volume_path,
                           int32_t volume_path_size) {
  const char* scope = "Tivolan::VDSCreatePartition";
  if (!Present(scope, disk_name, "disk_name") || !Present(scope, volume_path, "volume_path")) return E_POINTER;
  if (!CreationRequestDefined(scope, partition_style, partition_type, boot_indicator)) return E_INVALIDARG;
  if (volume_path_size <= 0) {
    LogError(scope, "volume_path_size %d leaves no room for a path", volume_path_size);
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  WCHAR wide_name[MAX_PATH] = {};
  if (!ToWidePath(scope, "disk_name", disk_name, wide_name)) return E_INVALIDARG;
  std::vector<WCHAR> wide_path(static_cast<std::size_t>(volume_path_size), 0);
  CVdsService service;
  CREATE_PARTITION_PARAMETERS params;
  FillCreationParameters(partition_style, partition_type, boot_indicator, &params);
  HRESULT result = service.CreatePartitionEx(wide_name, offset, size, &params, wide_path.data(), volume_path_size);
  if (SUCCEEDED(result) && !ToAnsiPath(scope, wide_path.data(), volume_path, volume_path_size))
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  return result;
}

HRESULT VDSGetVolumeUniqueIdByVolumePathName(const char* volume_path, uint32_t* unique_id_size, uint8_t* unique_id) {
  const char* scope = "Tivolan::VDSGetVolumeUniqueIdByVolumePathName";
  if (!Present(scope, volume_path, "volume_path") || !Present(scope, unique_id_size, "unique_id_size") ||
      !Present(scope, unique_id, "unique_id"))
    return E_POINTER;
  WCHAR wide_path[MAX_PATH] = {};
  if (!ToWidePath(scope, "volume_path", volume_path, wide_path)) return E_INVALIDARG;
  CVdsService service;
  ULONG size = 0;
  HRESULT result = service.GetVolumeUniqueIdByVolumePathName(wide_path, &size, unique_id);
  if (SUCCEEDED(result)) *unique_id_size = size;
  return result;
}

HRESULT VDSAddAccessPath(const char* volume_path, const WCHAR* access_path) {
  const char* scope = "Tivolan::VDSAddAccessPath";
  if (!Present(scope, volume_path, "volume_path") || !Present(scope, access_path, "access_path")) return E_POINTER;
  if (!IsValidAccessPath(access_path)) {
    LogError(scope, "access_path is longer than %d characters or not valid UTF-16", MAX_PATH - 1);
    return E_INVALIDARG;
  }
  WCHAR wide_path[MAX_PATH] = {};
  if (!ToWidePath(scope, "volume_path", volume_path, wide_path)) return E_INVALIDARG;
  CVdsService service;
  return service.AddAccessPath(wide_path, access_path);
}

}  // namespace Tivolan
