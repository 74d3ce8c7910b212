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

  // The GPT partition types partition creation asks for.
  static constexpr GUID kMsrPartitionType = {0xE3C9E316, 0x0B5C, 0x4DB8,
                                             {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
  static constexpr GUID kBasicDataPartitionType = {0xEBD0A0A2, 0xB9E5, 0x4433,
                                                   {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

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

 private:
  // Enters COM and loads the service; logs what fails (scope Init).
  void EnterComAndLoadService();
  void LoadReadyService();
  // Each rebuilds its list from scratch: providers, then packs, then the named objects of
  // every pack in pack order.
  void RefreshDisks();
  void RefreshVolumes();
  void RefreshVolumes2();
  void RefreshProvidersAndPacks();
  HRESULT FindExistingPartition(IVdsDisk* disk, HRESULT create_result, ULONGLONG offset, ULONGLONG size,
                                const CREATE_PARTITION_PARAMETERS* params, LPWSTR volume_path,
                                int volume_path_size);
  static HRESULT ApplyEmptyVolumeRule(const CREATE_PARTITION_PARAMETERS* params, HRESULT lookup_result);

  // What each member of disks answered for its properties at the refresh that listed it, in
  // the same order: the lookup by name reads them instead of asking every disk again.
  struct ListedDisk {
    HRESULT properties_result;
    std::basic_string<WCHAR> name;
    bool named;  // the properties held a name
  };

  ComPtr<IVdsService> vds_service;
  ObjectList<IVdsSwProvider> sw_providers;
  ObjectList<IVdsPack> packs;
  ObjectList<IVdsDisk> disks;
  std::vector<ListedDisk> listed_disks;
  ObjectList<IVdsVolume> volumes;
  ObjectList<IVdsVolume2> volumes2;
  bool com_initialized = false;  // CoInitializeEx succeeded: the teardown leaves COM once
};

// Unique ids longer than this are refused: the host's buffer has no stated capacity.
constexpr ULONG kMaxUniqueIdSize = 256;

}  // namespace Tivolan
