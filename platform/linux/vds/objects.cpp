// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/objects.h"

#include <utility>

#include "platform/com_object.h"
#include "platform/linux/vds/vds_values.h"
#include "platform/vds_unused.h"

namespace linux_vds {
namespace {

// Implements the pack, the enumerator and the finished asynchronous operation that the volume
// service gives its clients. A pack reads its disk's table through the shared connection on each
// volume query and wraps the partitions that qualify as volume objects. Lists go through
// HandOutList, which refuses one with a failed creation and otherwise moves it into an enumerator
// that owns the references.
class Enumerator final : public ComObject<VdsEnumUnused> {
 public:
  explicit Enumerator(std::vector<ComPtr<IUnknown>> objects) : objects_(std::move(objects)) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG count, IUnknown** objects, ULONG* fetched) override {
    // Without fetched a caller could not learn how many it got, so it may be null only when one
    // object is asked for.
    if (!objects || (!fetched && count != 1)) return E_POINTER;
    ULONG given = 0;
    // next_ lasts between calls. Of three objects, Next(2) gives two and S_OK; a second Next(2)
    // gives one and S_FALSE.
    for (; given < count && next_ < objects_.size(); ++given) {
      objects[given] = objects_[next_++].get();
      // The list keeps its own reference, so the caller needs one of its own to release.
      objects[given]->AddRef();
    }
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }

 private:
  std::vector<ComPtr<IUnknown>> objects_;
  std::size_t next_ = 0;
};

// A creation that has finished by the time its caller gets this object.
class CompletedAsync final : public ComObject<VdsAsyncUnused> {
 public:
  CompletedAsync(HRESULT result, const VDS_ASYNC_OUTPUT& output) : result_(result), output_(output) {}

  // The operation's status comes back both through result and as Wait's own.
  HRESULT STDMETHODCALLTYPE Wait(HRESULT* result, VDS_ASYNC_OUTPUT* output) override {
    if (!result || !output) return E_POINTER;
    *result = result_;
    *output = output_;
    return result_;
  }

 private:
  HRESULT result_;
  VDS_ASYNC_OUTPUT output_;
};

class Pack final : public ComObject<VdsPackUnused> {
 public:
  Pack(BlockDisk disk, SharedConnectionCache connection) : disk_(std::move(disk)), connection_(std::move(connection)) {}

  HRESULT STDMETHODCALLTYPE QueryVolumes(IEnumVdsObject** volumes) override {
    if (!volumes) return E_POINTER;
    *volumes = nullptr;
    return Guarded(MethodFailure, [&] {
      DiskLayout layout;
      HRESULT status = connection_->Table(disk_, &layout);
      if (FAILED(status)) return status;
      std::vector<ComPtr<IUnknown>> list;
      list.reserve(layout.partitions.size());  // no reallocation can throw while an object is in hand
      // An MBR counts in sectors without recording their size, so read at another size its offsets
      // would be wrong. Such a disk yields an empty enumerator, not an error.
      bool foreign = layout.style == TableStyle::kMbr && connection_->ReadsAtForeignSectorSize(disk_);
      for (const PartitionEntry& partition : layout.partitions) {
        if (!foreign && IsVolume(layout, partition) && !connection_->ListedUnderAnotherDoor(disk_, partition))
          list.emplace_back(NewVolume(disk_, layout, partition));
      }
      return HandOutList(std::move(list), volumes);
    });
  }
  HRESULT STDMETHODCALLTYPE QueryDisks(IEnumVdsObject** disks) override {
    if (!disks) return E_POINTER;
    *disks = nullptr;
    return Guarded(MethodFailure, [&] {
      // The slot exists before the disk is created, so no allocation by the list can fail while
      // the new object is held by a bare pointer.
      std::vector<ComPtr<IUnknown>> list(1);
      list[0] = ComPtr<IUnknown>(NewDisk(disk_, connection_));
      return HandOutList(std::move(list), disks);
    });
  }

 private:
  BlockDisk disk_;
  SharedConnectionCache connection_;
};

}  // namespace

IEnumVdsObject* NewEnumerator(std::vector<ComPtr<IUnknown>> objects) {
  return new (std::nothrow) Enumerator(std::move(objects));
}

HRESULT HandOutList(std::vector<ComPtr<IUnknown>> objects, IEnumVdsObject** out) {
  // A New* function reports lack of memory as null, which the callers put into the list unchecked;
  // this is where it is caught. On that return the list's destructor releases the objects that
  // were created.
  for (const ComPtr<IUnknown>& object : objects) {
    if (!object) return E_OUTOFMEMORY;
  }
  return HandOut(NewEnumerator(std::move(objects)), out);
}

IVdsAsync* NewCompletedAsync(HRESULT result, const VDS_ASYNC_OUTPUT& output) {
  return new (std::nothrow) CompletedAsync(result, output);
}

IVdsPack* NewPack(const BlockDisk& disk, const SharedConnectionCache& connection) {
  return new (std::nothrow) Pack(disk, connection);
}

}  // namespace linux_vds
