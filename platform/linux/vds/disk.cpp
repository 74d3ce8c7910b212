// SPDX-License-Identifier: Apache-2.0
// The disks of the Linux volume service: properties, extents and partition creation.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "platform/com_object.h"
#include "platform/linux/disk_lock.h"
#include "platform/linux/kernel_partitions.h"
#include "platform/linux/saved_areas.h"
#include "platform/linux/vds/ids.h"
#include "platform/linux/vds/objects.h"
#include "platform/linux/vds/partitions.h"
#include "platform/linux/vds/vds_values.h"
#include "platform/posix/handles.h"
#include "platform/vds_unused.h"

namespace linux_vds {
namespace {

HRESULT RequestOf(ULONGLONG offset, ULONGLONG size, ULONG align, const CREATE_PARTITION_PARAMETERS& parameters,
                  PartitionRequest* request) {
  request->offset = offset;
  request->size = size;
  if (align != 0 && offset % align != 0) return E_INVALIDARG;  // placement is exact: the offset must already fit
  if (parameters.style == VDS_PST_MBR) {
    request->style = TableStyle::kMbr;
    request->mbr_type = parameters.MbrPartInfo.partitionType;
    request->boot = parameters.MbrPartInfo.bootIndicator != 0;
    return S_OK;
  }
  if (parameters.style != VDS_PST_GPT || IsNullGuid(parameters.GptPartInfo.partitionType)) return E_INVALIDARG;
  request->style = TableStyle::kGpt;
  request->gpt_type = parameters.GptPartInfo.partitionType;
  request->gpt_id = parameters.GptPartInfo.partitionId;
  request->gpt_attributes = parameters.GptPartInfo.attributes;
  const WCHAR* name = parameters.GptPartInfo.name;
  request->gpt_name = Utf8Of(std::u16string(name, std::find(name, name + 36, u'\0')));  // not terminated when full
  return S_OK;
}

// Partitions dropped from another door's list, through that door's own descriptor.
struct DoorDrop {
  platform::FileDescriptor fd;
  std::unique_ptr<platform::DroppedPartitions> dropped;  // goes first: it puts them back through fd
};

class Disk final : public ComObject<VdsDiskUnused, IVdsCreatePartitionEx> {
 public:
  // The model is read here: a caller asks every disk for its properties, twice.
  Disk(BlockDisk disk, SharedConnectionCache connection)
      : disk_(std::move(disk)), connection_(std::move(connection)), model_(DiskModel(disk_)) {}

  // IVdsDisk
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_DISK_PROP* properties) override {
    if (!properties) return E_POINTER;
    return Guarded(MethodFailure, [&] {
      DiskLayout layout;
      HRESULT status = connection_->Table(disk_, &layout);
      return FAILED(status) ? status : Properties(layout, properties);
    });
  }
  HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) override {
    if (!extents || !count) return E_POINTER;
    *extents = nullptr;
    *count = 0;
    return Guarded(MethodFailure, [&] {
      DiskLayout layout;
      HRESULT status = connection_->Table(disk_, &layout);
      if (FAILED(status)) return status;
      std::vector<VDS_DISK_EXTENT> list = ExtentsOf(layout, DiskObjectId(disk_.number));
      if (list.empty()) return S_OK;
      *extents = static_cast<VDS_DISK_EXTENT*>(CoTaskMemAlloc(sizeof(VDS_DISK_EXTENT) * list.size()));
      if (!*extents) return E_OUTOFMEMORY;
      std::copy(list.begin(), list.end(), *extents);
      *count = static_cast<LONG>(list.size());
      return S_OK;
    });
  }

  // IVdsCreatePartitionEx: the work is done before the call returns, under the disk's write
  // lock from reading the table to the kernel's answer. A refusal is the call's status
  // (VDS_E_DEVICE_IN_USE when the lock stays held or a partition that would move is in
  // use); once the table is written, the async object hands out the rest: the kernel's
  // refusal of the new partition, or its device node not appearing in time, and then the
  // disk gets back the bytes the write overwrote.
  HRESULT STDMETHODCALLTYPE CreatePartitionEx(ULONGLONG offset, ULONGLONG size, ULONG align,
                                              CREATE_PARTITION_PARAMETERS* parameters, IVdsAsync** async) override {
    if (!parameters || !async) return E_POINTER;
    *async = nullptr;
    return Guarded(MethodFailure, [&] {
      PartitionRequest request;
      platform::DiskWriteLock lock;
      HRESULT status = RequestOf(offset, size, align, *parameters, &request);
      if (SUCCEEDED(status)) status = LockDisk(&lock);
      if (SUCCEEDED(status) && platform::IsUnderAStackedLoop(lock.doors(), DiskDeviceNumber(disk_)))
        status = VDS_E_DEVICE_IN_USE;
      platform::FileDescriptor fd(SUCCEEDED(status) ? open(DiskDevicePath(disk_).c_str(), O_RDWR | O_CLOEXEC) : -1);
      struct stat node {};
      if (SUCCEEDED(status) && (!fd.valid() || fstat(fd.get(), &node) != 0)) status = HresultFromErrno(errno);
      platform::DroppedPartitions dropped(fd.get(), node.st_rdev);
      platform::SavedAreas saved(fd.get());
      DiskLayout before, after;
      PartitionEntry created;
      // A writer killed mid-call left the kernel's list apart from the table: set right first,
      // whatever becomes of this request, on every door of the image. Only by a table every
      // reader takes for one: the kernel's partitions of any other kind are left as they are.
      if (SUCCEEDED(status) && ReadTableTheKernelTakes(DiskDevicePath(disk_), &before))
        MendKernelListsOfImage(disk_, lock.doors().loops, before);
      std::vector<DoorDrop> other_doors_dropped;
      if (SUCCEEDED(status) && before.style == TableStyle::kMbr && connection_->ReadsAtForeignSectorSize(disk_))
        status = VDS_E_DEVICE_IN_USE;  // this door's reading of the table may not be the real one
      if (SUCCEEDED(status)) status = DropMovedLogicals(before, request, lock.doors(), &dropped, &other_doors_dropped);
      if (SUCCEEDED(status)) status = AddPartition(DiskDevicePath(disk_), request, &after, &created, &saved);
      if (FAILED(status)) {
        connection_->Forget(disk_);  // a refusal may have met a table changed since it was read
        return status;
      }
      connection_->Store(disk_, after);
      return HandOutOutcome(after, created, lock.doors(), &saved, &dropped, &other_doors_dropped, async);
    });
  }

 private:
  HRESULT LockDisk(platform::DiskWriteLock* lock) const {
    int error = lock->Acquire(DiskDevicePath(disk_));
    if (error == EBUSY) return VDS_E_DEVICE_IN_USE;
    return error == 0 ? S_OK : HresultFromErrno(error);
  }

  // A logical partition added in front of others moves them up a number (the chain of
  // boot records is kept in offset order): the kernel drops them before the table is
  // written and takes them under their new numbers after, on the disk and on each other
  // loop device of its image that lists them too (one mounted there could not be renumbered
  // on that door). Refused before anything is written while one of them is in use on any.
  HRESULT DropMovedLogicals(const DiskLayout& before, const PartitionRequest& request, const platform::DiskDoors& doors,
                            platform::DroppedPartitions* dropped, std::vector<DoorDrop>* other_doors_dropped) const {
    if (request.style != TableStyle::kMbr || before.style != TableStyle::kMbr) {
      return S_OK;  // nothing to move, or the write will answer
    }
    auto container = std::find_if(before.partitions.begin(), before.partitions.end(),
                                  [](const PartitionEntry& entry) { return entry.container; });
    if (container == before.partitions.end() || request.offset < container->offset ||
        request.offset >= container->offset + container->size) {
      return S_OK;  // a primary partition: the logical ones keep their numbers
    }
    std::vector<std::size_t> moved;
    for (const PartitionEntry& entry : before.partitions) {
      if (entry.logical && entry.offset > request.offset) moved.push_back(entry.number);
    }
    if (moved.empty()) return S_OK;
    for (const BlockDisk& door : OtherDoorsShowingAlike(disk_, doors.loops)) {
      DoorDrop drop;
      drop.fd = platform::FileDescriptor(open(DiskDevicePath(door).c_str(), O_RDONLY | O_CLOEXEC));
      if (!drop.fd.valid()) return HresultFromErrno(errno);
      drop.dropped = std::make_unique<platform::DroppedPartitions>(drop.fd.get(), DiskDeviceNumber(door));
      HRESULT status = DropKernelPartitions(door, moved, drop.dropped.get());
      other_doors_dropped->push_back(std::move(drop));  // whatever was dropped comes back on a refusal
      if (FAILED(status)) return status;
    }
    return DropKernelPartitions(disk_, moved, dropped);
  }

  // What the kernel makes of the partition just written, as a finished async object. A
  // partition the kernel does not take leaves neither its list nor the disk holding it. One
  // it takes puts back in its list, too, the table's others it has lost, and is listed by
  // the image's other loop devices.
  HRESULT HandOutOutcome(const DiskLayout& after, const PartitionEntry& created, const platform::DiskDoors& doors,
                         platform::SavedAreas* saved, platform::DroppedPartitions* dropped,
                         std::vector<DoorDrop>* other_doors_dropped, IVdsAsync** async) const {
    uint64_t kernel_size = KernelSizeOf(after, created);
    HRESULT result = created.logical ? SyncKernelLogicals(disk_, after)
                                     : RegisterKernelPartition(disk_, created.number, created.offset, kernel_size);
    if (SUCCEEDED(result) && !WaitForKernelPartition(disk_, created.number, created.offset, kernel_size)) {
      UnregisterKernelPartition(disk_, created.number, created.offset, kernel_size);
      result = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    if (FAILED(result)) {
      saved->Restore();
      DiskLayout restored;
      if (created.logical && SUCCEEDED(ReadDiskLayout(DiskDevicePath(disk_), &restored))) {
        SyncKernelLogicals(disk_, restored);
      }
      connection_->Forget(disk_);
    } else {
      dropped->Keep();
      for (DoorDrop& door : *other_doors_dropped) door.dropped->Keep();  // listed under their new numbers below
      MendKernelListsOfImage(disk_, doors.loops, after);
    }
    VDS_ASYNC_OUTPUT output{};
    if (SUCCEEDED(result)) {
      output.type = VDS_ASYNCOUT_CREATEPARTITION;
      output.cp.ullOffset = created.offset;
      output.cp.volumeId = VolumeIdOf(after, created);
    }
    return HandOut(NewCompletedAsync(result, output), async);
  }

  HRESULT Properties(const DiskLayout& layout, VDS_DISK_PROP* properties) const {
    VDS_DISK_PROP filled{};
    filled.id = DiskObjectId(disk_.number);
    filled.status = kDiskStatusOnline;
    filled.health = kHealthHealthy;
    filled.dwDeviceType = kFileDeviceDisk;
    filled.dwMediaType = kFixedMedia;
    filled.ullSize = layout.disk_size;
    filled.ulBytesPerSector = layout.sector_size;
    filled.PartitionStyle = layout.style == TableStyle::kGpt   ? VDS_PST_GPT
                            : layout.style == TableStyle::kMbr ? VDS_PST_MBR
                                                               : VDS_PST_UNKNOWN;
    if (layout.style == TableStyle::kGpt) filled.DiskGuid = layout.gpt_disk_id;
    if (layout.style == TableStyle::kMbr) filled.dwSignature = layout.mbr_signature;
    HRESULT status = FillStrings(&filled);
    if (SUCCEEDED(status)) *properties = filled;
    return status;
  }

  // The five strings, all or none.
  HRESULT FillStrings(VDS_DISK_PROP* properties) const {
    const std::string& model = model_;
    CoTaskMemPtr<WCHAR> address(CoTaskMemWideString(disk_.address));  // major:minor
    CoTaskMemPtr<WCHAR> name(CoTaskMemWideString(DiskName(disk_)));
    CoTaskMemPtr<WCHAR> friendly(CoTaskMemWideString(model.empty() ? disk_.kernel_name : model));
    CoTaskMemPtr<WCHAR> adaptor(CoTaskMemWideString(disk_.kernel_name));
    CoTaskMemPtr<WCHAR> device(CoTaskMemWideString(DiskDevicePath(disk_)));
    if (!address.get() || !name.get() || !friendly.get() || !adaptor.get() || !device.get()) return E_OUTOFMEMORY;
    properties->pwszDiskAddress = address.Detach();
    properties->pwszName = name.Detach();
    properties->pwszFriendlyName = friendly.Detach();
    properties->pwszAdaptorName = adaptor.Detach();
    properties->pwszDevicePath = device.Detach();
    return S_OK;
  }

  BlockDisk disk_;
  SharedConnectionCache connection_;
  std::string model_;
};

}  // namespace

IVdsDisk* NewDisk(const BlockDisk& disk, const SharedConnectionCache& connection) {
  return new (std::nothrow) Disk(disk, connection);
}

}  // namespace linux_vds
