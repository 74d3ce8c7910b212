// SPDX-License-Identifier: Apache-2.0
// The volumes of the Linux volume service: properties, unique id, volume GUID path and
// mount folder access paths.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/com_object.h"
#include "platform/linux/disk_lock.h"
#include "platform/linux/vds/access_path.h"
#include "platform/linux/vds/ids.h"
#include "platform/linux/vds/objects.h"
#include "platform/linux/vds/partitions.h"
#include "platform/linux/vds/vds_values.h"
#include "platform/vds_unused.h"

namespace linux_vds {
namespace {

// What a volume object knows of its partition, taken when the pack listed it.
struct VolumeRecord {
  BlockDisk disk;
  std::size_t number = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  GUID id{};
  std::vector<uint8_t> unique_id;
  std::string device_path;  // the partition's device node, whether or not it exists yet
  uint64_t disk_sequence = 0;  // DiskSequence when the pack listed it
  platform::DiskOrigin origin;  // where the disk's bytes lay then (a loop device may be moved without a new sequence)
};

class Volume final : public ComObject<VdsVolumeUnused, IVdsVolume2, VdsVolumeMFUnused, VdsVolumeMF3Unused> {
 public:
  explicit Volume(VolumeRecord record) : record_(std::move(record)) {}

  // IVdsVolume
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PROP* properties) override {
    if (!properties) return E_POINTER;
    VDS_VOLUME_PROP2 full{};
    HRESULT status = Properties(&full);
    if (FAILED(status)) return status;
    *properties = VDS_VOLUME_PROP{full.id, full.type, full.status, full.health, full.TransitionState,
                                  full.ullSize, full.ulFlags, full.RecommendedFileSystemType, full.pwszName};
    return S_OK;
  }

  // IVdsVolume2
  HRESULT STDMETHODCALLTYPE GetProperties2(VDS_VOLUME_PROP2* properties) override {
    if (!properties) return E_POINTER;
    VDS_VOLUME_PROP2 full{};
    HRESULT status = Properties(&full);
    if (FAILED(status)) return status;
    full.cbUniqueId = static_cast<ULONG>(record_.unique_id.size());
    full.pUniqueId = static_cast<BYTE*>(CoTaskMemAlloc(record_.unique_id.size()));
    if (!full.pUniqueId) {
      CoTaskMemFree(full.pwszName);
      return E_OUTOFMEMORY;
    }
    std::memcpy(full.pUniqueId, record_.unique_id.data(), record_.unique_id.size());
    *properties = full;
    return S_OK;
  }

  // IVdsVolumeMF
  HRESULT STDMETHODCALLTYPE AddAccessPath(LPWSTR path) override {
    if (!path) return E_POINTER;
    return Guarded(MethodFailure, [&] {
      KernelPartition partition = FindKernelPartition(record_.disk, record_.number);
      if ((partition.device_path.empty() || partition.offset != record_.offset) &&
          !MendKernelListOfDisk())
        return HRESULT_FROM_WIN32(ERROR_NOT_READY);
      return MountOnFolder([&](platform::FileDescriptor* volume, std::string* node) {
        HRESULT status = OpenKernelPartition(record_.disk, record_.offset, record_.size, volume, node);
        if (SUCCEEDED(status) && !IsListedDisk()) status = HRESULT_FROM_WIN32(ERROR_NOT_READY);
        return status;
      }, path);
    });
  }

  // IVdsVolumeMF3: one path per volume, its volume GUID path.
  HRESULT STDMETHODCALLTYPE QueryVolumeGuidPathnames(LPWSTR** paths, ULONG* count) override {
    if (!paths || !count) return E_POINTER;
    std::u16string path = VolumeGuidPath(record_.id);
    CoTaskMemPtr<LPWSTR> list(static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR))));
    CoTaskMemPtr<WCHAR> text(static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(WCHAR) * (path.size() + 1))));
    if (!list.get() || !text.get()) return E_OUTOFMEMORY;
    std::copy(path.c_str(), path.c_str() + path.size() + 1, text.get());
    list.get()[0] = text.Detach();
    *paths = list.Detach();
    *count = 1;
    return S_OK;
  }

 private:
  // A writer killed mid-call may have left the kernel's list apart from the table (a partition
  // dropped and never put back): it is set right under the disk's lock, as the next creation
  // would. Whether the kernel then lists the volume's partition with its node.
  bool MendKernelListOfDisk() const {
    platform::DiskWriteLock lock;
    DiskLayout layout;
    std::string node = DiskDevicePath(record_.disk);
    if (lock.Acquire(node) != 0 || !ReadTableTheKernelTakes(node, &layout)) return false;
    MendKernelListsOfImage(record_.disk, lock.doors().loops, layout);
    return WaitForKernelPartition(record_.disk, record_.number, record_.offset, record_.size);
  }

  // Whether the disk is the one the pack listed, asked while one of its partitions is held
  // open (so it cannot be detached meanwhile): a disk detached and another attached in its
  // place, with a partition at the same spot, has another media sequence number, and its
  // table no partition there with the volume's unique id. A loop device moved to other bytes
  // (LOOP_SET_STATUS64: another offset, or a copy of the disk) keeps its sequence number
  // and may show the same table: its bytes' origin tells.
  bool IsListedDisk() const {
    if (DiskSequence(record_.disk) != record_.disk_sequence) return false;
    if (!(platform::OriginOf(DiskDeviceNumber(record_.disk)) == record_.origin)) return false;
    DiskLayout layout;
    if (FAILED(ReadDiskLayout(DiskDevicePath(record_.disk), &layout))) return false;
    return std::any_of(layout.partitions.begin(), layout.partitions.end(), [&](const PartitionEntry& partition) {
      return partition.offset == record_.offset && IsVolume(layout, partition) &&
             UniqueIdOf(layout, partition) == record_.unique_id;
    });
  }

  // Everything but the unique id; pwszName is the caller's to free.
  HRESULT Properties(VDS_VOLUME_PROP2* properties) const {
    properties->id = record_.id;
    properties->type = kVolumeTypeSimple;
    properties->status = kVolumeStatusOnline;
    properties->health = kHealthHealthy;
    properties->TransitionState = kTransitionStable;
    properties->ullSize = record_.size;
    properties->pwszName = CoTaskMemWideString(record_.device_path);
    return properties->pwszName ? S_OK : E_OUTOFMEMORY;
  }

  VolumeRecord record_;
};

}  // namespace

IVdsVolume* NewVolume(const BlockDisk& disk, const DiskLayout& layout, const PartitionEntry& partition) {
  VolumeRecord record{disk, partition.number, partition.offset, partition.size, VolumeIdOf(layout, partition),
                      UniqueIdOf(layout, partition), PartitionNode(disk, partition.number),  // the kernel's name for it
                      DiskSequence(disk), platform::OriginOf(DiskDeviceNumber(disk))};
  return new (std::nothrow) Volume(std::move(record));
}

}  // namespace linux_vds
