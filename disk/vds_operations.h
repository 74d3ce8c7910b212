// SPDX-License-Identifier: Apache-2.0
// The volume service operations behind the exports of the same names: argument checks,
// conversion between the ANSI code page and UTF-16, and one CVdsService per call.
// Results are HRESULTs; the failures of the arguments themselves, before any service call:
//  E_POINTER     a pointer argument is null
//  E_INVALIDARG  a partition style other than 0 (MBR) / 1 (GPT), a GPT type other than
//                2 (Microsoft Reserved) / 3 (basic data), a name or path of more than 259 UTF-16 units
//  HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)  volume_path_size of 0 or less; also, after the
//                service, a volume path or unique id that the host's buffer cannot hold whole
#pragma once

#include <cstdint>

#include "platform/windows_base.h"

namespace Tivolan {

HRESULT VDSCreatePartition(const char* disk_name, uint64_t offset, uint64_t size, int32_t partition_style,
                           int32_t partition_type, int32_t boot_indicator, char* volume_path,
                           int32_t volume_path_size);
HRESULT VDSGetVolumeUniqueIdByVolumePathName(const char* volume_path, uint32_t* unique_id_size, uint8_t* unique_id);
HRESULT VDSAddAccessPath(const char* volume_path, const WCHAR* access_path);

}  // namespace Tivolan
