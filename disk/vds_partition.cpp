// SPDX-License-Identifier: Apache-2.0
// Partition creation: the disk by its service name, the creation and its wait, the
// fallback to an existing partition of the same range, and the empty-volume rule.
#include <cstddef>
#include <cstring>

#include "disk/vds_records.h"
#include "disk/vds_service.h"
#include "log/log.h"

namespace Tivolan {

namespace {

const char kCreateScope[] = "Tivolan::CVdsService::CreatePartitionEx";

}  // namespace

IVdsDisk* CVdsService::GetDiskByName(LPCWSTR name) {
  const char* scope = "Tivolan::CVdsService::GetDiskByName";
  RefreshDisks();
  for (std::size_t at = 0; at < disks.size() && at < listed_disks.size(); ++at) {
    const ListedDisk& listed = listed_disks[at];
    if (FAILED(listed.properties_result)) {
      LogError(scope, "failed to GetProperties:%d", listed.properties_result);
      continue;
    }
    if (listed.named && SameText(name, listed.name.c_str())) return disks[at].get();
  }
  LogError(scope, "failed to find the disk name");
  return nullptr;
}

HRESULT CVdsService::CreatePartitionEx(LPCWSTR disk_name, ULONGLONG offset, ULONGLONG size,
                                       const CREATE_PARTITION_PARAMETERS* params, LPWSTR volume_path,
                                       int volume_path_size) {
  IVdsDisk* disk = GetDiskByName(disk_name);
  if (!disk) {
    LogError(kCreateScope, "Unable to GetDiskByName:%ws", disk_name);
    return E_UNEXPECTED;
  }
  ComPtr<IVdsCreatePartitionEx> creator;
  HRESULT result = QueryInterfaceInto(disk, IID_IVdsCreatePartitionEx, &creator);
  if (FAILED(result) || !creator) {
    LogError(kCreateScope, "Unable to QueryInterface:%d or the obj is null", result);
    return E_UNEXPECTED;
  }
  CREATE_PARTITION_PARAMETERS request = *params;  // the service's signature takes it writable
  ComPtr<IVdsAsync> async;
  result = creator->CreatePartitionEx(offset, size, 0, &request, async.Put());
  if (FAILED(result) || !async)
    return FindExistingPartition(disk, result, offset, size, params, volume_path, volume_path_size);
  HRESULT operation_result = S_OK;  // not consulted: the output type tells whether a partition came
  VDS_ASYNC_OUTPUT output{};
  HRESULT waited = async->Wait(&operation_result, &output);
  if (FAILED(waited) || output.type != VDS_ASYNCOUT_CREATEPARTITION) {
    LogError(kCreateScope, "Unable to Wait create partition finished:%d", waited);
    return E_UNEXPECTED;
  }
  LogInfo(kCreateScope, "create partition with volume id: %s", GuidToString(output.cp.volumeId).c_str());
  return ApplyEmptyVolumeRule(params, GetVolumePathByVolumeId(output.cp.volumeId, volume_path, volume_path_size));
}

// After a refused creation: for a refusal because a partition occupies the range, that
// partition, when it has exactly the requested offset and size, stands for the new one.
HRESULT CVdsService::FindExistingPartition(IVdsDisk* disk, HRESULT create_result, ULONGLONG offset, ULONGLONG size,
                                           const CREATE_PARTITION_PARAMETERS* params, LPWSTR volume_path,
                                           int volume_path_size) {
  LogError(kCreateScope, "Unable to CreatePartitionEx:%d", create_result);
  if (create_result != VDS_E_PARTITION_EXISTS_AT_RANGE) return E_UNEXPECTED;
  DiskExtents extents(disk);
  for (const VDS_DISK_EXTENT& extent : extents) {
    if (extent.ullOffset != offset || extent.ullSize != size) continue;
    LogInfo(kCreateScope, "find a exist partition with volume id: %s", GuidToString(extent.volumeId).c_str());
    return ApplyEmptyVolumeRule(params, GetVolumePathByVolumeId(extent.volumeId, volume_path, volume_path_size));
  }
  return create_result;
}

// Extended (MBR types 5, 15 and 0x85) and Microsoft Reserved partitions get no volume: not
// finding one is success. The test reads the leading bytes of the partition information
// whatever the style; the record starts zeroed, and neither GPT type the host can ask for
// begins with an extended type's byte, so it holds for exactly those requests.
HRESULT CVdsService::ApplyEmptyVolumeRule(const CREATE_PARTITION_PARAMETERS* params, HRESULT lookup_result) {
  const BYTE* info = reinterpret_cast<const BYTE*>(params) + offsetof(CREATE_PARTITION_PARAMETERS, MbrPartInfo);
  bool no_volume_expected = IsMbrExtendedType(info[0]) || std::memcmp(info, &kMsrPartitionType, sizeof(GUID)) == 0;
  if (!no_volume_expected || lookup_result != VDS_E_OBJECT_NOT_FOUND) return lookup_result;
  LogInfo(kCreateScope, "extended partition or msr partition result:%d", lookup_result);
  return S_OK;
}

}  // namespace Tivolan
