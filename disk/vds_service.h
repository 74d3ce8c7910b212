// SPDX-License-Identifier: Apache-2.0
// One connection to the volume service, made on the stack of each volume service export:
// construction enters COM on the thread and loads the service, the operations refresh the
// object lists they need and search them, destruction releases every reference and leaves
// COM. Failures are logged where they happen; an object that could not reach the service
// lists nothing, so every lookup ends in its not-found path.
#pragma once

#include <string>
#include <vector>

#include "platform/com_holders.h"
#include "platform/vds.h"

namespace Tivolan {

// Interface pointers in the order the service enumerated them; each member is non-null and
// holds one reference.
template <typename T>
using ObjectList = std::vector<ComPtr<T>>;

class CVdsService {
 public:
  CVdsService();
  ~CVdsService();
  CVdsService(const CVdsService&) = delete;
  CVdsService& operator=(const CVdsService&) = delete;

  // The provider and pack refresh: always these two, in this order.
  void InitVdsSwProvider();
  void InitVdsSwPack();
  // Append the disks / volumes of one pack of packs (borrowed); the caller empties the list.
  void InitVdsDisk(IVdsPack* pack);
  void InitVdsVolume(IVdsPack* pack);
  // Provider and pack refresh, then volumes2 rebuilt from every pack.
  void InitVdsVolume2();

  // The first disk whose service name equals name exactly; owned by the disk list, or null.
  IVdsDisk* GetDiskByName(LPCWSTR name);
  HRESULT CreatePartitionEx(LPCWSTR disk_name, ULONGLONG offset, ULONGLONG size,
                            const CREATE_PARTITION_PARAMETERS* params, LPWSTR volume_path, int volume_path_size);
  // Copies the volume GUID path of the volume with volume_id, whole or not at all.
  HRESULT GetVolumePathByVolumeId(const GUID& volume_id, LPWSTR volume_path, int volume_path_size);
  // The volume whose first volume GUID path equals path: its unique id, at most kMaxUniqueIdSize bytes.
  HRESULT GetVolumeUniqueIdByVolumePathName(LPCWSTR path, ULONG* unique_id_size, BYTE* unique_id);
  HRESULT AddAccessPath(LPCWSTR path, LPCWSTR access_path);

  static std::string GuidToString(const GUID& guid);
  // Reads the unbraced text form, hex digits of either case.
  static void StringToGuid(LPCWSTR text, GUID* guid);
  template <typename T>
  static void ClearObjectList(ObjectList<T>& list) {
    for (ComPtr<T>& member : list) member.Reset();
    list.clear();
  }

  // What the operations above fill, for reading.
  IVdsService* Service() const { return vds_service.get(); }
  const ObjectList<IVdsSwProvider>& SwProviders() const { return sw_providers; }
  const ObjectList<IVdsPack>& Packs() const { return packs; }
  const ObjectList<IVdsDisk>& Disks() const { return disks; }
  const ObjectList<IVdsVolume>& Volumes() const { return volumes; }
  const ObjectList<IVdsVolume2>& Volumes2() const { return volumes2; }
  const GUID& MsrPartitionType() const { return msr_partition_type; }
  const GUID& BasicDataPartitionType() const { return basic_data_partition_type; }

 private:
  // Enters COM, loads the service, sets the two partition type GUIDs; logs what fails.
  void Init();
  void ConnectService();
  // Provider and pack refresh, then the disks / volumes of every pack, in pack order.
  void RefreshDisks();
  void RefreshVolumes();
  HRESULT FindExistingPartition(IVdsDisk* disk, HRESULT create_result, ULONGLONG offset, ULONGLONG size,
                                const CREATE_PARTITION_PARAMETERS* params, LPWSTR volume_path,
                                int volume_path_size);
  HRESULT ApplyEmptyVolumeRule(const CREATE_PARTITION_PARAMETERS* params, HRESULT lookup_result) const;

  ComPtr<IVdsService> vds_service;
  ObjectList<IVdsSwProvider> sw_providers;
  ObjectList<IVdsPack> packs;
  ObjectList<IVdsDisk> disks;
  ObjectList<IVdsVolume> volumes;
  ObjectList<IVdsVolume2> volumes2;
  GUID msr_partition_type;
  GUID basic_data_partition_type;
  bool com_initialized = false;  // CoInitializeEx succeeded: the teardown leaves COM once
};

// Unique ids longer than this are refused: the host's buffer has no stated capacity.
constexpr ULONG kMaxUniqueIdSize = 256;

}  // namespace Tivolan
