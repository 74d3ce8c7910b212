// SPDX-License-Identifier: Apache-2.0
// A disk's partition table as the volume service sees it, and the rules over it: which
// partitions are volumes and with which ids, the extents, and where a new partition may go.
// Pure functions of the table; partitions.cpp reads and writes the tables themselves.
#pragma once

#include "platform/port_only.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vds.h"

namespace linux_vds {

enum class TableStyle { kNone, kMbr, kGpt };

struct PartitionEntry {
  std::size_t number = 0;  // the kernel's: MBR primaries 1-4, logical ones from 5
  uint64_t offset = 0;     // bytes
  uint64_t size = 0;       // bytes
  bool container = false;  // the MBR extended partition
  bool logical = false;    // inside it
  uint8_t mbr_type = 0;
  bool boot = false;
  GUID gpt_type{};
  GUID gpt_id{};
};

struct DiskLayout {
  TableStyle style = TableStyle::kNone;
  uint32_t sector_size = 512;
  uint64_t disk_size = 0;
  uint64_t usable_begin = 0;  // bytes where partitions may lie: [begin, end)
  uint64_t usable_end = 0;
  std::size_t max_entries = 0;  // GPT partition entries
  uint32_t mbr_signature = 0;
  GUID gpt_disk_id{};
  std::vector<PartitionEntry> partitions;  // by offset
};

struct PartitionRequest {
  TableStyle style = TableStyle::kNone;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint8_t mbr_type = 0;
  bool boot = false;
  GUID gpt_type{};
  GUID gpt_id{};  // null: a new random one
  uint64_t gpt_attributes = 0;
  std::string gpt_name;  // UTF-8
};

extern const GUID kMsrPartitionType;
extern const GUID kEspPartitionType;

// An MBR that holds a protective entry (0xEE) is the front of a GPT; read as MBR, its GPT
// was not valid. Such a disk counts as one without a table: no volumes, no extents, and
// creating on it answers VDS_E_DISK_NOT_INITIALIZED.
void DropProtectiveMbr(DiskLayout* layout);
// Every partition but an extended one, an MSR, and a GPT partition with a null GUID.
bool IsVolume(const DiskLayout& layout, const PartitionEntry& partition);
// The volume id of a volume partition; the null GUID for any other partition.
GUID VolumeIdOf(const DiskLayout& layout, const PartitionEntry& partition);
std::vector<uint8_t> UniqueIdOf(const DiskLayout& layout, const PartitionEntry& partition);

// How much of the partition the kernel registers: all of it, but of an extended partition
// only its first 1 KiB (or sector, if larger), as the kernel's own table scan does.
uint64_t KernelSizeOf(const DiskLayout& layout, const PartitionEntry& partition);

// Partitions and free space by offset; free space inside the extended partition too.
std::vector<VDS_DISK_EXTENT> ExtentsOf(const DiskLayout& layout, const GUID& disk_id);

// S_OK when the request may be carried out on this table; else the refusal:
// VDS_E_PARTITION_EXISTS_AT_RANGE when it overlaps a partition, VDS_E_INVALID_SPACE
// outside the usable area, VDS_E_PARTITION_LIMIT_REACHED, VDS_E_INVALID_OPERATION for a
// second or nested extended partition, VDS_E_DISK_NOT_INITIALIZED, E_INVALIDARG. A logical
// partition must leave the start of the extended partition (what the kernel registers of
// it) free: VDS_E_INVALID_SPACE otherwise.
HRESULT CheckPlacement(const DiskLayout& layout, const PartitionRequest& request);

}  // namespace linux_vds
