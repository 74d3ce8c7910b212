// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/layout.h"

#include <algorithm>

#include "platform/linux/vds/ids.h"
#include "platform/linux/vds/vds_values.h"

namespace linux_vds {

// Models what a partition table means to the volume service: which entries are volumes, what
// extents the disk shows, and whether a requested partition fits. All of it is computed from a
// DiskLayout passed in, and only DropProtectiveMbr changes one. CheckPlacement validates the
// request first, then picks the rules for the extended partition's inside or for the top level.
// ExtentsOf walks the same two levels, taking ids from VolumeIdOf. Both rely on the partitions
// being sorted by offset or on ranges being half-open.
const GUID kMsrPartitionType = {0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
const GUID kEspPartitionType = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};

namespace {

constexpr std::size_t kMbrPrimaryEntries = 4;

uint64_t EndOf(const PartitionEntry& partition) { return partition.offset + partition.size; }

bool Overlaps(uint64_t offset, uint64_t end, const PartitionEntry& partition) {
  // Ranges are half-open, so neighbours may touch: a request for [1 MiB, 2 MiB) does not overlap a
  // partition starting at 2 MiB, since 2 < 2 fails.
  return offset < EndOf(partition) && partition.offset < end;
}

const PartitionEntry* FindContainer(const DiskLayout& layout) {
  for (const PartitionEntry& partition : layout.partitions) {
    if (partition.container) return &partition;
  }
  return nullptr;
}

int ExtentTypeOf(const DiskLayout& layout, const PartitionEntry& partition) {
  if (partition.container) return VDS_DET_UNKNOWN;
  if (layout.style == TableStyle::kGpt && partition.gpt_type == kMsrPartitionType) return VDS_DET_MSR;
  if (layout.style == TableStyle::kGpt && partition.gpt_type == kEspPartitionType) return VDS_DET_ESP;
  return VDS_DET_DATA;
}

VDS_DISK_EXTENT Extent(const GUID& disk_id, int type, uint64_t offset, uint64_t size, const GUID& volume_id) {
  VDS_DISK_EXTENT extent{};
  extent.diskId = disk_id;
  extent.type = type;
  extent.ullOffset = offset;
  extent.ullSize = size;
  extent.volumeId = volume_id;
  return extent;
}

// The partitions of one level (primaries, or the logical ones) with the free space
// between them inside [begin, end).
void AddLevel(const DiskLayout& layout, const GUID& disk_id, bool logical, uint64_t begin, uint64_t end,
              std::vector<VDS_DISK_EXTENT>* extents) {
  // Everything below free_from is already accounted for. With begin at 1 MiB and a partition of 2
  // MiB at 3 MiB, the loop emits 2 MiB of free space at 1 MiB, then the partition, and moves on to
  // 5 MiB. This needs the partitions in offset order.
  uint64_t free_from = begin;
  for (const PartitionEntry& partition : layout.partitions) {
    if (partition.logical != logical) continue;
    if (partition.offset > free_from) {
      extents->push_back(Extent(disk_id, VDS_DET_FREE, free_from, partition.offset - free_from, GUID{}));
    }
    extents->push_back(Extent(disk_id, ExtentTypeOf(layout, partition), partition.offset, partition.size,
                              VolumeIdOf(layout, partition)));
    // The maximum keeps the mark from moving back when a table holds a partition nested in an
    // earlier one; otherwise occupied space would be listed as free.
    free_from = std::max(free_from, EndOf(partition));
  }
  // Compared before subtracting, because a partition reaching past end would make the unsigned
  // difference wrap to a huge size.
  if (end > free_from) extents->push_back(Extent(disk_id, VDS_DET_FREE, free_from, end - free_from, GUID{}));
}

HRESULT CheckArguments(const DiskLayout& layout, const PartitionRequest& request) {
  if (layout.style == TableStyle::kNone) return VDS_E_DISK_NOT_INITIALIZED;
  if (request.style != layout.style) return E_INVALIDARG;
  if (request.size == 0 || request.offset % layout.sector_size || request.size % layout.sector_size) {
    return E_INVALIDARG;
  }
  // Catches a sum that wraps past 64 bits, so the checks after this one can add offset and size
  // freely.
  if (request.offset + request.size < request.offset) return VDS_E_INVALID_SPACE;
  // 0 marks an unused entry; a protective entry would turn the table into a GPT's front.
  if (request.style == TableStyle::kMbr && (request.mbr_type == 0 || request.mbr_type == kMbrProtectiveType)) {
    return E_INVALIDARG;
  }
  return S_OK;
}

// The room kept at the extended partition's start: 1024 bytes with 512-byte sectors, 4096 with
// 4096-byte ones.
uint64_t ContainerStub(uint32_t sector_size) { return std::max<uint64_t>(1024, sector_size); }

HRESULT CheckLogical(const DiskLayout& layout, const PartitionEntry& container, const PartitionRequest& request) {
  uint64_t end = request.offset + request.size;
  for (const PartitionEntry& partition : layout.partitions) {
    if (partition.logical && Overlaps(request.offset, end, partition)) return VDS_E_PARTITION_EXISTS_AT_RANGE;
  }
  if (IsMbrExtendedType(request.mbr_type)) return VDS_E_INVALID_OPERATION;
  // With 512-byte sectors and a container at 1 MiB, the lowest offset accepted is 1 MiB + 1024.
  return request.offset < container.offset + ContainerStub(layout.sector_size) ? VDS_E_INVALID_SPACE : S_OK;
}

HRESULT CheckPrimary(const DiskLayout& layout, const PartitionRequest& request) {
  uint64_t end = request.offset + request.size;
  std::size_t entries = 0;
  for (const PartitionEntry& partition : layout.partitions) {
    if (partition.logical) continue;
    // The container counts as a primary here, so a request that crosses its edge is refused as an
    // overlap.
    if (Overlaps(request.offset, end, partition)) return VDS_E_PARTITION_EXISTS_AT_RANGE;
    ++entries;
  }
  if (request.offset < layout.usable_begin || end > layout.usable_end) return VDS_E_INVALID_SPACE;
  if (layout.style == TableStyle::kGpt) return entries >= layout.max_entries ? VDS_E_PARTITION_LIMIT_REACHED : S_OK;
  if (IsMbrExtendedType(request.mbr_type) && FindContainer(layout)) return VDS_E_INVALID_OPERATION;
  // The extended partition uses one of the four slots: three primaries and a container leave no
  // room for a fourth primary.
  return entries >= kMbrPrimaryEntries ? VDS_E_PARTITION_LIMIT_REACHED : S_OK;
}

}  // namespace

void DropProtectiveMbr(DiskLayout* layout) {
  if (layout->style != TableStyle::kMbr) return;
  bool protective = std::any_of(layout->partitions.begin(), layout->partitions.end(),
                                [](const PartitionEntry& partition) { return partition.mbr_type == kMbrProtectiveType; });
  if (!protective) return;
  // Only the geometry survives. Signature, usable area and partitions return to their defaults, so
  // nothing of the old table leaks into a layout of style kNone.
  DiskLayout none;
  none.sector_size = layout->sector_size;
  none.disk_size = layout->disk_size;
  *layout = none;
}

// A GPT partition is named by its own GUID; one whose GUID is null (another program's
// careless table) has no name, and must not answer for "no volume", the null id of an MSR.
bool IsVolume(const DiskLayout& layout, const PartitionEntry& partition) {
  if (partition.container) return false;
  if (layout.style != TableStyle::kGpt) return true;
  return partition.gpt_type != kMsrPartitionType && !IsNullGuid(partition.gpt_id);
}

GUID VolumeIdOf(const DiskLayout& layout, const PartitionEntry& partition) {
  if (!IsVolume(layout, partition)) return GUID{};
  if (layout.style == TableStyle::kGpt) return partition.gpt_id;
  // Built from the offset and not the partition number, so the id stays the same when logical
  // partitions are renumbered.
  return MbrVolumeId(layout.mbr_signature, partition.offset);
}

// Unlike VolumeIdOf, this does not ask IsVolume: an MSR or an extended partition gets bytes too.
std::vector<uint8_t> UniqueIdOf(const DiskLayout& layout, const PartitionEntry& partition) {
  if (layout.style == TableStyle::kGpt) return GptUniqueId(partition.gpt_id);
  return MbrUniqueId(layout.mbr_signature, partition.offset);
}

uint64_t KernelSizeOf(const DiskLayout& layout, const PartitionEntry& partition) {
  // An extended partition of 10 GiB on 512-byte sectors gives 1024 bytes; the minimum covers one
  // smaller than the stub.
  return partition.container ? std::min(partition.size, ContainerStub(layout.sector_size)) : partition.size;
}

std::vector<VDS_DISK_EXTENT> ExtentsOf(const DiskLayout& layout, const GUID& disk_id) {
  std::vector<VDS_DISK_EXTENT> extents;
  if (layout.style == TableStyle::kNone) return extents;
  AddLevel(layout, disk_id, false, layout.usable_begin, layout.usable_end, &extents);
  if (const PartitionEntry* container = FindContainer(layout)) {
    // The container's own extent came from the first pass; this one adds what lies inside it, so
    // the two overlap on purpose.
    AddLevel(layout, disk_id, true, container->offset, EndOf(*container), &extents);
  }
  // Stable, because free space at the very start of the container has the container's own offset,
  // and the container, pushed first, must stay in front of it.
  std::stable_sort(extents.begin(), extents.end(),
                   [](const VDS_DISK_EXTENT& a, const VDS_DISK_EXTENT& b) { return a.ullOffset < b.ullOffset; });
  return extents;
}

HRESULT CheckPlacement(const DiskLayout& layout, const PartitionRequest& request) {
  HRESULT status = CheckArguments(layout, request);
  if (FAILED(status)) return status;
  const PartitionEntry* container = FindContainer(layout);
  // The request must lie wholly inside to count as logical. For a container at [100, 200) MiB,
  // [150, 200) goes to CheckLogical, while [150, 210) goes to CheckPrimary and fails there as an
  // overlap. The sum cannot wrap, as CheckArguments has refused that.
  bool inside_container = container && request.offset >= container->offset &&
                          request.offset + request.size <= EndOf(*container);
  return inside_container ? CheckLogical(layout, *container, request) : CheckPrimary(layout, request);
}

}  // namespace linux_vds
