// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/partitions.h"

#include <fcntl.h>
#include <libfdisk.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/linux/saved_areas.h"
#include "platform/linux/vds/ids.h"
#include "platform/linux/vds/plain_tables.h"
#include "platform/linux/vds/vds_values.h"
#include "platform/posix/handles.h"

namespace linux_vds {
namespace {

struct FdiskUnref {
  void operator()(fdisk_context* context) const { fdisk_unref_context(context); }
  void operator()(fdisk_table* table) const { fdisk_unref_table(table); }
  void operator()(fdisk_partition* partition) const { fdisk_unref_partition(partition); }
  void operator()(fdisk_parttype* type) const { fdisk_unref_parttype(type); }
  void operator()(fdisk_iter* iterator) const { fdisk_free_iter(iterator); }
  void operator()(fdisk_script* script) const { fdisk_unref_script(script); }
  void operator()(fdisk_labelitem* item) const { fdisk_unref_labelitem(item); }
};
template <typename T>
using FdiskPtr = std::unique_ptr<T, FdiskUnref>;

constexpr uint64_t kMbrMaxSectors = uint64_t{1} << 32;
constexpr std::size_t kMaxChainRecords = 256;  // a chain that loops, or longer than any kernel follows

HRESULT FromFdisk(int rc) { return rc == -ENOMEM ? E_OUTOFMEMORY : HresultFromErrno(-rc); }

HRESULT Open(const std::string& device_path, bool writable, FdiskPtr<fdisk_context>* context) {
  context->reset(fdisk_new_context());
  if (!*context) return E_OUTOFMEMORY;
  // Not to list other signatures on the device (a probe of the whole device, several
  // milliseconds a disk): the service adds to the table it finds and never wipes anything.
  fdisk_enable_listonly(context->get(), 1);
  int rc = fdisk_assign_device(context->get(), device_path.c_str(), writable ? 0 : 1);
  return rc < 0 ? FromFdisk(rc) : S_OK;
}

// Flushes the device and closes it: all that the written table's durability needs
// (fdisk_deassign_device always fsyncs a device it wrote). Its nosync argument leaves out
// sync(2), a flush of every file system on the machine.
int Close(fdisk_context* context) { return fdisk_deassign_device(context, 1); }

// The size of the device and of its logical sector, as libfdisk finds them; a file that is no
// device (node: its fstat) is read through the page cache from here on.
bool DeviceGeometry(int fd, const struct stat& node, uint32_t* sector_size, uint64_t* bytes) {
  if (!S_ISBLK(node.st_mode)) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT);
    *sector_size = 512;
    *bytes = static_cast<uint64_t>(node.st_size);
    return true;
  }
  int logical = 0;
  if (ioctl(fd, BLKSSZGET, &logical) != 0 || logical <= 0 || ioctl(fd, BLKGETSIZE64, bytes) != 0) return false;
  *sector_size = static_cast<uint32_t>(logical);
  return true;
}

// One sector's bytes in memory that a direct read may fill (aligned to a page).
class SectorBuffer {
 public:
  explicit SectorBuffer(uint32_t size)
      : size_(size), bytes_(static_cast<unsigned char*>(std::aligned_alloc(kPage, (size + kPage - 1) / kPage * kPage))) {}
  ~SectorBuffer() { std::free(bytes_); }
  SectorBuffer(const SectorBuffer&) = delete;
  SectorBuffer& operator=(const SectorBuffer&) = delete;
  bool valid() const { return bytes_ != nullptr; }
  unsigned char* bytes() const { return bytes_; }
  uint32_t size() const { return size_; }

 private:
  static constexpr std::size_t kPage = 4096;
  uint32_t size_;
  unsigned char* bytes_;
};

// 0, or the errno of a read that failed (EIO for one cut short). A device that refuses a
// direct read is read through the page cache instead.
int ReadAt(int fd, off_t offset, const SectorBuffer& sector) {
  ssize_t count = pread(fd, sector.bytes(), sector.size(), offset);
  if (count < 0 && errno == EINVAL && (fcntl(fd, F_GETFL) & O_DIRECT) != 0 &&
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT) == 0) {
    count = pread(fd, sector.bytes(), sector.size(), offset);
  }
  return count == static_cast<ssize_t>(sector.size()) ? 0 : count < 0 ? errno : EIO;
}

// A block device is read past the page cache: the kernel drops a device's cache at its last
// close anyway, so a cached read only put pages there that the close then had to take down
// again, with every processor told to drop its buffer heads. An image file is read through
// the cache, which it keeps (DeviceGeometry).
int OpenForSectorReads(const std::string& device_path) {
  int fd = open(device_path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  return fd >= 0 ? fd : open(device_path.c_str(), O_RDONLY | O_CLOEXEC);  // a file system without direct reads
}

// Where a table's sectors are read from: the device itself, even a loop device's over a file.
// The path the loop driver keeps for its file is free text that whoever attached it chose: an
// open of it may wait on a stalled file system or an on-access scanner, or reach a FIFO or a
// device node, none of which a listing may wait on or touch.
class SectorSource {
 public:
  explicit SectorSource(const std::string& device_path) : device_(OpenForSectorReads(device_path)) {
    struct stat node;
    valid_ = device_.valid() && fstat(device_.get(), &node) == 0 &&
             DeviceGeometry(device_.get(), node, &sector_size_, &bytes_) && sector_size_ >= 512 && bytes_ >= sector_size_;
  }
  bool valid() const { return valid_; }  // open, and its geometry known
  uint32_t sector_size() const { return sector_size_; }
  uint64_t bytes() const { return bytes_; }
  // 0, or the errno of a read that failed (EIO for one cut short, as the device answers past
  // its file's end).
  int Read(uint64_t offset, const SectorBuffer& sector) const {
    return ReadAt(device_.get(), static_cast<off_t>(offset), sector);
  }

 private:
  platform::FileDescriptor device_;
  bool valid_ = false;
  uint32_t sector_size_ = 0;
  uint64_t bytes_ = 0;
};

// A plain table (plain_tables.h) read from the sectors that hold it; false for libfdisk to read.
bool ReadPlainTable(const SectorSource& source, const SectorBuffer& first, const SectorBuffer& last,
                    uint64_t disk_sectors, DiskLayout* layout) {
  uint32_t sector_size = first.size();
  FirstSectorKind kind = KindOfFirstSector(first.bytes());
  if (kind == FirstSectorKind::kPlainMbr) return ReadPlainMbr(first.bytes(), sector_size, disk_sectors, layout);
  if (kind != FirstSectorKind::kGptCandidate) return false;
  SectorBuffer header(sector_size);
  uint64_t entries_sector = 0, entries_sectors = 0;
  if (!header.valid() || source.Read(sector_size, header) != 0 ||
      !GptEntriesOf(header.bytes(), sector_size, disk_sectors, &entries_sector, &entries_sectors))
    return false;
  SectorBuffer entries(static_cast<uint32_t>(entries_sectors * sector_size));
  return entries.valid() && source.Read(entries_sector * sector_size, entries) == 0 &&
         ReadPlainGpt(header.bytes(), entries.bytes(), last.bytes(), sector_size, disk_sectors, layout);
}

// libfdisk finds an MBR, and a GPT's protective MBR, only behind the boot signature 55 AA at
// bytes 510-511; without it the disk holds no table the service uses. With it, the device's
// last sector must read as well: a GPT keeps its backup there, and a device that answers
// errors (an image truncated under its loop device) is one whose table cannot be trusted.
// A plain table is then read here, in a few sector reads; libfdisk's context (a probe of the
// device's topology and every label it knows) costs far more. S_FALSE: libfdisk is to read
// the table.
HRESULT ReadFirstAndLastSector(const std::string& device_path, DiskLayout* layout) {
  SectorSource source(device_path);
  if (!source.valid()) return S_FALSE;
  uint32_t sector_size = source.sector_size();
  uint64_t bytes = source.bytes();
  SectorBuffer first(sector_size);
  if (!first.valid()) return E_OUTOFMEMORY;
  int error = source.Read(0, first);
  if (error != 0) return HresultFromErrno(error);
  uint64_t disk_sectors = bytes / sector_size;
  if (first.bytes()[510] != 0x55 || first.bytes()[511] != 0xAA) {
    *layout = DiskLayout{};
    layout->sector_size = sector_size;
    layout->disk_size = disk_sectors * sector_size;
    return S_OK;
  }
  SectorBuffer last(sector_size);
  if (!last.valid()) return E_OUTOFMEMORY;
  error = source.Read(bytes - sector_size, last);
  if (error != 0) return HresultFromErrno(error);
  return ReadPlainTable(source, first, last, disk_sectors, layout) ? S_OK : S_FALSE;
}

void ReadLabelId(fdisk_context* context, DiskLayout* layout) {
  char* id = nullptr;
  if (fdisk_get_disklabel_id(context, &id) != 0 || !id) return;
  if (layout->style == TableStyle::kGpt) {
    ParseGuid(id, &layout->gpt_disk_id);
  } else {
    layout->mbr_signature = static_cast<uint32_t>(std::strtoul(id, nullptr, 16));  // "0x1234abcd"
  }
  std::free(id);
}

uint64_t LabelNumber(fdisk_context* context, int item_id) {
  FdiskPtr<fdisk_labelitem> item(fdisk_new_labelitem());
  uint64_t value = 0;
  if (item && fdisk_get_disklabel_item(context, item_id, item.get()) == 0) fdisk_labelitem_get_data_u64(item.get(), &value);
  return value;
}

void ReadUsableArea(fdisk_context* context, DiskLayout* layout) {
  uint64_t sector = layout->sector_size;
  if (layout->style == TableStyle::kGpt) {
    // The header's usable area: libfdisk's own first LBA is rounded up to its alignment.
    layout->usable_begin = LabelNumber(context, GPT_LABELITEM_FIRSTLBA) * sector;
    layout->usable_end = (LabelNumber(context, GPT_LABELITEM_LASTLBA) + 1) * sector;
    layout->max_entries = fdisk_get_npartitions(context);
  } else {
    layout->usable_begin = sector;  // everything after the MBR, as far as 32-bit sector numbers reach
    layout->usable_end = std::min<uint64_t>(fdisk_get_nsectors(context), kMbrMaxSectors) * sector;
  }
}

PartitionEntry EntryOf(const DiskLayout& layout, fdisk_partition* partition) {
  PartitionEntry entry;
  entry.number = fdisk_partition_get_partno(partition) + 1;
  entry.offset = fdisk_partition_get_start(partition) * layout.sector_size;
  entry.size = fdisk_partition_get_size(partition) * layout.sector_size;
  entry.container = fdisk_partition_is_container(partition);
  entry.logical = fdisk_partition_is_nested(partition);
  entry.boot = fdisk_partition_is_bootable(partition);
  if (fdisk_parttype* type = fdisk_partition_get_type(partition)) {
    entry.mbr_type = static_cast<uint8_t>(fdisk_parttype_get_code(type));
    if (const char* text = fdisk_parttype_get_string(type)) ParseGuid(text, &entry.gpt_type);
  }
  if (const char* uuid = fdisk_partition_get_uuid(partition)) ParseGuid(uuid, &entry.gpt_id);
  return entry;
}

HRESULT ReadPartitions(fdisk_context* context, DiskLayout* layout) {
  fdisk_table* raw_table = nullptr;
  int rc = fdisk_get_partitions(context, &raw_table);
  FdiskPtr<fdisk_table> table(raw_table);
  if (rc < 0) return FromFdisk(rc);
  FdiskPtr<fdisk_iter> iterator(fdisk_new_iter(FDISK_ITER_FORWARD));
  if (!iterator) return E_OUTOFMEMORY;
  fdisk_partition* partition = nullptr;
  while (fdisk_table_next_partition(table.get(), iterator.get(), &partition) == 0) {
    if (fdisk_partition_is_used(partition)) layout->partitions.push_back(EntryOf(*layout, partition));
  }
  std::sort(layout->partitions.begin(), layout->partitions.end(),
            [](const PartitionEntry& a, const PartitionEntry& b) { return a.offset < b.offset; });
  return S_OK;
}

HRESULT FillLayout(fdisk_context* context, DiskLayout* layout) {
  *layout = DiskLayout{};
  layout->sector_size = static_cast<uint32_t>(fdisk_get_sector_size(context));
  layout->disk_size = fdisk_get_nsectors(context) * layout->sector_size;
  if (fdisk_is_label(context, GPT)) {
    layout->style = TableStyle::kGpt;
  } else if (fdisk_is_label(context, DOS)) {
    layout->style = TableStyle::kMbr;
  } else {
    return S_OK;  // no table, or one of a kind the service does not handle
  }
  ReadLabelId(context, layout);
  ReadUsableArea(context, layout);
  HRESULT status = ReadPartitions(context, layout);
  if (SUCCEEDED(status)) DropProtectiveMbr(layout);
  return status;
}

HRESULT TemplateOf(const DiskLayout& layout, const PartitionRequest& request, FdiskPtr<fdisk_partition>* partition) {
  partition->reset(fdisk_new_partition());
  FdiskPtr<fdisk_parttype> type(fdisk_new_parttype());
  if (!*partition || !type) return E_OUTOFMEMORY;
  fdisk_partition* pa = partition->get();
  fdisk_partition_set_start(pa, request.offset / layout.sector_size);
  fdisk_partition_set_size(pa, request.size / layout.sector_size);
  fdisk_partition_size_explicit(pa, 1);  // exactly this size: no rounding to the alignment grain
  fdisk_partition_partno_follow_default(pa, 1);
  int rc = 0;
  if (request.style == TableStyle::kMbr) {
    rc = fdisk_parttype_set_code(type.get(), request.mbr_type);
  } else {
    rc = fdisk_parttype_set_typestr(type.get(), GuidText(request.gpt_type).c_str());
    if (rc == 0 && !IsNullGuid(request.gpt_id)) rc = fdisk_partition_set_uuid(pa, GuidText(request.gpt_id).c_str());
    if (rc == 0 && !request.gpt_name.empty()) rc = fdisk_partition_set_name(pa, request.gpt_name.c_str());
  }
  if (rc == 0) rc = fdisk_partition_set_type(pa, type.get());
  return rc < 0 ? FromFdisk(rc) : S_OK;
}

// libfdisk moves a start or size it finds unsuitable; the service creates exactly what
// was asked or nothing.
bool PlacedAsAsked(fdisk_context* context, std::size_t partno, const DiskLayout& layout,
                   const PartitionRequest& request) {
  fdisk_partition* raw = nullptr;
  if (fdisk_get_partition(context, partno, &raw) != 0) return false;
  FdiskPtr<fdisk_partition> placed(raw);
  return fdisk_partition_get_start(raw) * layout.sector_size == request.offset &&
         fdisk_partition_get_size(raw) * layout.sector_size == request.size;
}

HRESULT SetFlags(fdisk_context* context, std::size_t partno, const PartitionRequest& request) {
  int rc = 0;
  if (request.style == TableStyle::kMbr && request.boot) rc = fdisk_toggle_partition_flag(context, partno, DOS_FLAG_ACTIVE);
  if (request.style == TableStyle::kGpt && request.gpt_attributes) {
    rc = fdisk_gpt_set_partition_attrs(context, partno, request.gpt_attributes);
  }
  return rc < 0 ? FromFdisk(rc) : S_OK;
}

// Without a script libfdisk asks its caller (primary or extended?) for an MBR template;
// with an empty one it takes the template as given, as sfdisk does. The script and the
// context hold each other, so the script is taken back before the context goes.
class ScriptInUse {
 public:
  explicit ScriptInUse(fdisk_context* context) : context_(context) {
    FdiskPtr<fdisk_script> script(fdisk_new_script(context));
    set_ = script && fdisk_set_script(context, script.get()) == 0;
  }
  ~ScriptInUse() {
    if (set_) fdisk_set_script(context_, nullptr);
  }
  ScriptInUse(const ScriptInUse&) = delete;
  ScriptInUse& operator=(const ScriptInUse&) = delete;
  bool set() const { return set_; }

 private:
  fdisk_context* context_;
  bool set_ = false;
};

HRESULT AddToTable(fdisk_context* context, const DiskLayout& layout, const PartitionRequest& request,
                   std::size_t* partno) {
  FdiskPtr<fdisk_partition> partition;
  HRESULT status = TemplateOf(layout, request, &partition);
  if (FAILED(status)) return status;
  ScriptInUse script(context);
  if (!script.set()) return E_OUTOFMEMORY;
  int rc = fdisk_add_partition(context, partition.get(), partno);
  if (rc == -ENOMEM) return E_OUTOFMEMORY;
  if (rc < 0 || !PlacedAsAsked(context, *partno, layout, request)) return VDS_E_INVALID_SPACE;
  return SetFlags(context, *partno, request);
}

// libfdisk chains a new logical partition's boot record after the last one, and the chain
// is in number order; readers that walk it (libblkid: "EBR link does not advance") stop at a
// link that goes back. So the logical partitions are added again in offset order, and those
// behind the new one move up a number (the kernel's list follows, SyncKernelLogicals).
// rechained tells whether they were added again.
HRESULT ChainInOffsetOrder(fdisk_context* context, bool* rechained) {
  std::vector<FdiskPtr<fdisk_partition>> logicals;
  for (std::size_t partno = 4; partno < fdisk_get_npartitions(context); ++partno) {
    fdisk_partition* raw = nullptr;
    if (fdisk_get_partition(context, partno, &raw) != 0) continue;
    FdiskPtr<fdisk_partition> logical(raw);
    if (fdisk_partition_is_used(raw)) logicals.push_back(std::move(logical));
  }
  auto by_start = [](const FdiskPtr<fdisk_partition>& a, const FdiskPtr<fdisk_partition>& b) {
    return fdisk_partition_get_start(a.get()) < fdisk_partition_get_start(b.get());
  };
  *rechained = !std::is_sorted(logicals.begin(), logicals.end(), by_start);
  if (!*rechained) return S_OK;
  std::sort(logicals.begin(), logicals.end(), by_start);
  for (std::size_t partno = 4 + logicals.size(); partno-- > 4;) {
    int rc = fdisk_delete_partition(context, partno);
    if (rc < 0) return FromFdisk(rc);
  }
  for (const FdiskPtr<fdisk_partition>& logical : logicals) {
    fdisk_partition* pa = logical.get();
    uint64_t start = fdisk_partition_get_start(pa), size = fdisk_partition_get_size(pa);
    bool boot = fdisk_partition_is_bootable(pa) == 1;
    fdisk_partition_unset_partno(pa);
    fdisk_partition_partno_follow_default(pa, 1);
    fdisk_partition_size_explicit(pa, 1);
    std::size_t partno = 0;
    int rc = fdisk_add_partition(context, pa, &partno);
    if (rc == -ENOMEM) return E_OUTOFMEMORY;
    fdisk_partition* raw = nullptr;
    if (rc < 0 || fdisk_get_partition(context, partno, &raw) != 0) return VDS_E_INVALID_SPACE;
    FdiskPtr<fdisk_partition> placed(raw);
    if (fdisk_partition_get_start(raw) != start || fdisk_partition_get_size(raw) != size) return VDS_E_INVALID_SPACE;
    if ((fdisk_partition_is_bootable(raw) == 1) != boot) rc = fdisk_toggle_partition_flag(context, partno, DOS_FLAG_ACTIVE);
    if (rc < 0) return FromFdisk(rc);
  }
  return S_OK;
}

HRESULT FindCreated(fdisk_context* context, uint64_t offset, DiskLayout* after, PartitionEntry* created) {
  HRESULT status = FillLayout(context, after);
  if (FAILED(status)) return status;
  for (const PartitionEntry& entry : after->partitions) {
    if (entry.offset == offset) {
      *created = entry;
      return S_OK;
    }
  }
  return E_UNEXPECTED;
}

// Where the chain of the extended partition's boot records lies on the disk now: the first
// at the extended partition's start, each link (the second entry's start) relative to it.
std::vector<uint64_t> ChainOnDisk(int fd, const DiskLayout& layout, uint64_t container_offset) {
  std::vector<uint64_t> records;
  uint64_t record = container_offset;
  SectorBuffer buffer(512);  // the boot record's table; a larger sector holds it in its first 512 bytes
  const unsigned char* sector = buffer.bytes();
  while (buffer.valid() && records.size() < kMaxChainRecords &&
         std::find(records.begin(), records.end(), record) == records.end() &&
         ReadAt(fd, static_cast<off_t>(record), buffer) == 0 && sector[510] == 0x55 && sector[511] == 0xAA) {
    records.push_back(record);
    uint64_t link = sector[470] | sector[471] << 8 | sector[472] << 16 | static_cast<uint64_t>(sector[473]) << 24;
    if (link == 0) break;
    record = container_offset + link * layout.sector_size;
  }
  return records;
}

const PartitionEntry* ContainerOf(const DiskLayout& table) {
  auto container = std::find_if(table.partitions.begin(), table.partitions.end(),
                                [](const PartitionEntry& entry) { return entry.container; });
  return container == table.partitions.end() ? nullptr : &*container;
}

// Where libfdisk puts the boot record of a logical partition it places (the new one, and
// every one when it chains them again): the first one's at the extended partition's start,
// every other one a first LBA in front of its partition, one sector behind the first record
// where that falls on it. 0 where that would be in front of the extended partition.
uint64_t PlacedBootRecord(fdisk_context* context, const DiskLayout& table, const PartitionEntry& container,
                          const PartitionEntry& logical) {
  uint64_t grain = fdisk_get_first_lba(context) * table.sector_size;
  if (logical.number == 5) return container.offset;
  if (logical.offset < container.offset + grain) return 0;
  uint64_t record = logical.offset - grain;
  return record == container.offset ? record + table.sector_size : record;
}

// libfdisk puts a boot record where it computes it even when that is inside another
// partition (a logical one starting less than a first LBA behind the one in front), which
// would overwrite a sector of that partition's data: refused, nothing written.
HRESULT CheckBootRecordRoom(fdisk_context* context, const DiskLayout& table, const PartitionEntry& created,
                            bool rechained) {
  const PartitionEntry* container = ContainerOf(table);
  if (!container || !created.logical) return S_OK;
  for (const PartitionEntry& logical : table.partitions) {
    if (!logical.logical || (!rechained && logical.offset != created.offset)) continue;
    uint64_t record = PlacedBootRecord(context, table, *container, logical);
    for (const PartitionEntry& other : table.partitions) {
      if (!other.container && record >= other.offset && record < other.offset + other.size) return VDS_E_INVALID_SPACE;
    }
  }
  return S_OK;
}

// What fdisk_write_disklabel is about to overwrite, saved first. A GPT: the protective MBR,
// the primary header and entry array (up to the array's last sector; what lies between it
// and the usable area is never written), and the backup's array and header behind the usable
// area. An MBR: its first sector and
// the boot records of the extended partition, both those on the disk now (libfdisk
// rewrites a record whose link changes where it is) and those it places.
int SaveTableAreas(fdisk_context* context, const DiskLayout& table, platform::SavedAreas* saved) {
  uint64_t sector = table.sector_size;
  if (table.style == TableStyle::kGpt) {
    uint64_t entries_last = LabelNumber(context, GPT_LABELITEM_ENTRIESLASTLBA);
    uint64_t front = entries_last == 0 ? table.usable_begin : std::max<uint64_t>(entries_last + 1, 2) * sector;
    int result = saved->Save(0, front);
    if (result != 0 || table.usable_end >= table.disk_size) return result;
    return saved->Save(table.usable_end, table.disk_size - table.usable_end);
  }
  int result = saved->Save(0, sector);
  const PartitionEntry* container = ContainerOf(table);
  if (result != 0 || !container) return result;
  std::vector<uint64_t> records = ChainOnDisk(fdisk_get_devfd(context), table, container->offset);
  records.push_back(container->offset);
  for (const PartitionEntry& entry : table.partitions) {
    uint64_t record = entry.logical ? PlacedBootRecord(context, table, *container, entry) : 0;
    if (record != 0) records.push_back(record);
  }
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  for (uint64_t record : records) {
    if (result == 0) result = saved->Save(record, sector);
  }
  return result;
}

// libfdisk writes the first boot record of a new extended partition from a 512-byte buffer
// of its own, a whole sector long: on a disk of larger sectors, the rest of that sector
// would be whatever lay beyond the buffer in its memory. It is made zeros, as the record
// would be. 0 or the errno.
int ClearBootRecordTail(int fd, const DiskLayout& table, const PartitionEntry& created) {
  if (!created.container || table.sector_size <= 512) return 0;
  SectorBuffer buffer(table.sector_size);
  if (!buffer.valid()) return ENOMEM;
  int result = ReadAt(fd, static_cast<off_t>(created.offset), buffer);
  if (result != 0) return result;
  std::fill(buffer.bytes() + 512, buffer.bytes() + buffer.size(), 0);
  ssize_t count = pwrite(fd, buffer.bytes(), buffer.size(), static_cast<off_t>(created.offset));
  return count == static_cast<ssize_t>(buffer.size()) ? 0 : count < 0 ? errno : EIO;
}

}  // namespace

HRESULT ReadDiskLayout(const std::string& device_path, DiskLayout* layout) {
  HRESULT status = ReadFirstAndLastSector(device_path, layout);
  return status == S_FALSE ? ReadDiskLayoutWithLibfdisk(device_path, layout) : status;
}

bool ReadTableTheKernelTakes(const std::string& device_path, DiskLayout* layout) {
  if (FAILED(ReadDiskLayout(device_path, layout)) || layout->style == TableStyle::kNone) return false;
  SectorSource source(device_path);
  if (!source.valid()) return false;
  SectorBuffer first(source.sector_size());
  return first.valid() && source.Read(0, first) == 0 && IsTableToEveryReader(first.bytes());
}

HRESULT ReadDiskLayoutWithLibfdisk(const std::string& device_path, DiskLayout* layout) {
  FdiskPtr<fdisk_context> context;
  HRESULT status = Open(device_path, false, &context);
  return FAILED(status) ? status : FillLayout(context.get(), layout);
}

HRESULT AddPartition(const std::string& device_path, const PartitionRequest& request, DiskLayout* after,
                     PartitionEntry* created, platform::SavedAreas* saved) {
  FdiskPtr<fdisk_context> context;
  DiskLayout before;
  HRESULT status = Open(device_path, true, &context);
  if (SUCCEEDED(status)) status = FillLayout(context.get(), &before);
  if (SUCCEEDED(status)) status = CheckPlacement(before, request);
  if (FAILED(status)) return status;
  std::size_t partno = 0;
  bool rechained = false;
  status = AddToTable(context.get(), before, request, &partno);
  if (SUCCEEDED(status) && request.style == TableStyle::kMbr && partno >= 4) {
    ScriptInUse script(context.get());
    status = script.set() ? ChainInOffsetOrder(context.get(), &rechained) : E_OUTOFMEMORY;
  }
  if (SUCCEEDED(status)) status = FindCreated(context.get(), request.offset, after, created);
  if (SUCCEEDED(status)) status = CheckBootRecordRoom(context.get(), *after, *created, rechained);
  int rc = SUCCEEDED(status) ? SaveTableAreas(context.get(), *after, saved) : 0;
  if (rc < 0) status = FromFdisk(rc);
  if (FAILED(status)) return status;  // nothing written: the context goes with its changes
  rc = fdisk_write_disklabel(context.get());
  if (rc == 0) rc = -ClearBootRecordTail(fdisk_get_devfd(context.get()), *after, *created);
  int closed = Close(context.get());
  if (rc == 0) rc = closed;
  if (rc < 0) saved->Restore();
  return rc < 0 ? FromFdisk(rc) : S_OK;
}

}  // namespace linux_vds
