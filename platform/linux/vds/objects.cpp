#include "platform/linux/vds/objects.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/linux/vds/access_path.h"
#include "platform/linux/vds/com_object.h"
#include "platform/linux/vds/ids.h"
#include "platform/linux/vds/partitions.h"
#include "platform/linux/vds/vds_values.h"

namespace linux_vds {
namespace {

// Hands a list of new objects out as an enumerator; they are released with it.
template <typename Object>
HRESULT HandOutList(std::vector<Object*> objects, IEnumVdsObject** out) {
  std::vector<ComPtr<IUnknown>> held;
  for (Object* object : objects) held.emplace_back(object ? object->Unknown() : nullptr);  // adopts all, to release all
  for (const ComPtr<IUnknown>& object : held) {
    if (!object) return E_OUTOFMEMORY;
  }
  return HandOut(NewEnumerator(std::move(held)), out);
}

class Enumerator final : public ComObject<IEnumVdsObject> {
 public:
  explicit Enumerator(std::vector<ComPtr<IUnknown>> objects) : objects_(std::move(objects)) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG count, IUnknown** objects, ULONG* fetched) override {
    if (!objects || (!fetched && count != 1)) return E_POINTER;
    ULONG given = 0;
    for (; given < count && next_ < objects_.size(); ++given) {
      objects[given] = objects_[next_++].get();
      objects[given]->AddRef();
    }
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVdsObject**) override { return E_NOTIMPL; }

 private:
  std::vector<ComPtr<IUnknown>> objects_;
  std::size_t next_ = 0;
};

// A creation that has finished by the time its caller gets this object.
class CompletedAsync final : public ComObject<IVdsAsync> {
 public:
  CompletedAsync(HRESULT result, const VDS_ASYNC_OUTPUT& output) : result_(result), output_(output) {}

  HRESULT STDMETHODCALLTYPE Cancel() override { return E_NOTIMPL; }
  // The operation's status comes back both through result and as Wait's own.
  HRESULT STDMETHODCALLTYPE Wait(HRESULT* result, VDS_ASYNC_OUTPUT* output) override {
    if (!result || !output) return E_POINTER;
    *result = result_;
    *output = output_;
    return result_;
  }
  HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT*, ULONG*) override { return E_NOTIMPL; }

 private:
  HRESULT result_;
  VDS_ASYNC_OUTPUT output_;
};

// What a volume object knows of its partition, taken when the pack listed it.
struct VolumeRecord {
  BlockDisk disk;
  std::size_t number = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  GUID id{};
  std::vector<uint8_t> unique_id;
  std::string device_path;  // the partition's device node, or where it will be
};

class Volume final : public ComObject<IVdsVolume, IVdsVolume2, IVdsVolumeMF, IVdsVolumeMF3> {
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
  HRESULT STDMETHODCALLTYPE GetPack(IVdsPack**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPlexes(IEnumVdsObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Extend(VDS_INPUT_DISK*, LONG, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddPlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BreakPlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemovePlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Delete(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFlags(ULONG, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearFlags(ULONG) override { return E_NOTIMPL; }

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
  HRESULT STDMETHODCALLTYPE GetFileSystemProperties(VDS_FILE_SYSTEM_PROP*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Format(int, LPWSTR, DWORD, BOOL, BOOL, BOOL, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddAccessPath(LPWSTR path) override {
    if (!path) return E_POINTER;
    return Guarded([&] {
      KernelPartition partition = FindKernelPartition(record_.disk, record_.number);
      if (partition.device_path.empty() || partition.offset != record_.offset) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
      return MountOnFolder(partition.device_path, path);
    });
  }
  HRESULT STDMETHODCALLTYPE QueryAccessPaths(LPWSTR**, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryReparsePoints(VDS_REPARSE_POINT_PROP**, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteAccessPath(LPWSTR, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Mount() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Dismount(BOOL, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFileSystemFlags(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearFileSystemFlags(ULONG) override { return E_NOTIMPL; }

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
  HRESULT STDMETHODCALLTYPE FormatEx2(LPWSTR, WORD, ULONG, LPWSTR, DWORD, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OfflineVolume() override { return E_NOTIMPL; }

 private:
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

// The name the kernel gives partition N of a disk: "sda1", "loop0p1", "nvme0n1p1".
std::string PartitionDevicePath(const BlockDisk& disk, std::size_t number) {
  KernelPartition partition = FindKernelPartition(disk, number);
  if (!partition.device_path.empty()) return partition.device_path;
  bool digit_last = !disk.kernel_name.empty() && std::isdigit(static_cast<unsigned char>(disk.kernel_name.back()));
  return DiskDevicePath(disk) + (digit_last ? "p" : "") + std::to_string(number);
}

Volume* NewVolume(const BlockDisk& disk, const DiskLayout& layout, const PartitionEntry& partition) {
  VolumeRecord record{disk, partition.number, partition.offset, partition.size, VolumeIdOf(layout, partition),
                      UniqueIdOf(layout, partition), PartitionDevicePath(disk, partition.number)};
  return new (std::nothrow) Volume(std::move(record));
}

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
  std::u16string wide(name, std::find(name, name + 36, u'\0'));
  for (char16_t unit : wide) request->gpt_name += unit < 0x80 ? static_cast<char>(unit) : '?';  // GPT names here are ASCII
  return S_OK;
}

class Disk final : public ComObject<IVdsDisk, IVdsCreatePartitionEx> {
 public:
  explicit Disk(BlockDisk disk) : disk_(std::move(disk)) {}

  // IVdsDisk
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_DISK_PROP* properties) override {
    if (!properties) return E_POINTER;
    return Guarded([&] {
      DiskLayout layout;
      HRESULT status = ReadDiskLayout(DiskDevicePath(disk_), &layout);
      return FAILED(status) ? status : Properties(layout, properties);
    });
  }
  HRESULT STDMETHODCALLTYPE GetPack(IVdsPack**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIdentificationData(VDS_LUN_INFORMATION*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) override {
    if (!extents || !count) return E_POINTER;
    *extents = nullptr;
    *count = 0;
    return Guarded([&] {
      DiskLayout layout;
      HRESULT status = ReadDiskLayout(DiskDevicePath(disk_), &layout);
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
  HRESULT STDMETHODCALLTYPE ConvertStyle(VDS_PARTITION_STYLE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFlags(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearFlags(ULONG) override { return E_NOTIMPL; }

  // IVdsCreatePartitionEx: the work is done before the call returns; the async object
  // hands out its outcome.
  HRESULT STDMETHODCALLTYPE CreatePartitionEx(ULONGLONG offset, ULONGLONG size, ULONG align,
                                              CREATE_PARTITION_PARAMETERS* parameters, IVdsAsync** async) override {
    if (!parameters || !async) return E_POINTER;
    *async = nullptr;
    return Guarded([&] {
      PartitionRequest request;
      DiskLayout after;
      PartitionEntry created;
      HRESULT status = RequestOf(offset, size, align, *parameters, &request);
      if (SUCCEEDED(status)) status = AddPartition(DiskDevicePath(disk_), request, &after, &created);
      if (FAILED(status)) return status;
      VDS_ASYNC_OUTPUT output{};
      bool visible = WaitForKernelPartition(disk_, created.number, created.offset, created.size, !created.container);
      if (visible) {
        output.type = VDS_ASYNCOUT_CREATEPARTITION;
        output.cp.ullOffset = created.offset;
        output.cp.volumeId = VolumeIdOf(after, created);
      }
      HRESULT result = visible ? S_OK : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
      return HandOut(new (std::nothrow) CompletedAsync(result, output), async);
    });
  }

 private:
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
    std::string model = DiskAttribute(disk_, "device/model");
    CoTaskMemPtr<WCHAR> address(CoTaskMemWideString(DiskAttribute(disk_, "dev")));  // major:minor
    CoTaskMemPtr<WCHAR> name(CoTaskMemWideString(DiskName(disk_)));
    CoTaskMemPtr<WCHAR> friendly(CoTaskMemWideString(model.empty() ? disk_.kernel_name : model));
    CoTaskMemPtr<WCHAR> adaptor(CoTaskMemWideString(disk_.kernel_name));
    CoTaskMemPtr<WCHAR> device(CoTaskMemWideString(DiskDevicePath(disk_)));
    if (!address.get() || !name.get() || !friendly.get() || !adaptor.get() || !device.get()) return E_OUTOFMEMORY;
    filled.pwszDiskAddress = address.Detach();
    filled.pwszName = name.Detach();
    filled.pwszFriendlyName = friendly.Detach();
    filled.pwszAdaptorName = adaptor.Detach();
    filled.pwszDevicePath = device.Detach();
    *properties = filled;
    return S_OK;
  }

  BlockDisk disk_;
};

class Pack final : public ComObject<IVdsPack> {
 public:
  explicit Pack(BlockDisk disk) : disk_(std::move(disk)) {}

  HRESULT STDMETHODCALLTYPE GetProperties(VDS_PACK_PROP*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetProvider(IVdsProvider**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryVolumes(IEnumVdsObject** volumes) override {
    if (!volumes) return E_POINTER;
    *volumes = nullptr;
    return Guarded([&] {
      DiskLayout layout;
      HRESULT status = ReadDiskLayout(DiskDevicePath(disk_), &layout);
      if (FAILED(status)) return status;
      std::vector<Volume*> list;
      for (const PartitionEntry& partition : layout.partitions) {
        if (IsVolume(layout, partition)) list.push_back(NewVolume(disk_, layout, partition));
      }
      return HandOutList(std::move(list), volumes);
    });
  }
  HRESULT STDMETHODCALLTYPE QueryDisks(IEnumVdsObject** disks) override {
    if (!disks) return E_POINTER;
    *disks = nullptr;
    return Guarded([&] { return HandOutList(std::vector<Disk*>{new (std::nothrow) Disk(disk_)}, disks); });
  }
  HRESULT STDMETHODCALLTYPE CreateVolume(int, VDS_INPUT_DISK*, LONG, ULONG, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddDisk(VDS_OBJECT_ID, VDS_PARTITION_STYLE, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MigrateDisks(VDS_OBJECT_ID*, LONG, VDS_OBJECT_ID, BOOL, BOOL, HRESULT*, BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ReplaceDisk(VDS_OBJECT_ID, VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveMissingDisk(VDS_OBJECT_ID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Recover(IVdsAsync**) override { return E_NOTIMPL; }

 private:
  BlockDisk disk_;
};

}  // namespace

IEnumVdsObject* NewEnumerator(std::vector<ComPtr<IUnknown>> objects) {
  return new (std::nothrow) Enumerator(std::move(objects));
}

IVdsPack* NewPack(const BlockDisk& disk) { return new (std::nothrow) Pack(disk); }

}  // namespace linux_vds
