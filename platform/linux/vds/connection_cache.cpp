// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/connection_cache.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>

#include "platform/linux/kernel_partitions.h"
#include "platform/linux/storage_control.h"
#include "platform/linux/vds/partitions.h"
#include "platform/seam.h"

template <>
const linux_vds::TableReader& platform::Seam<linux_vds::TableReader>::System() {
  static const linux_vds::TableReader reader{&linux_vds::ReadDiskLayout};
  return reader;
}

namespace linux_vds {

// The same kernel name may come back as another device once a loop device is detached.
std::string ConnectionCache::KeyOf(const BlockDisk& disk) {
  return disk.kernel_name + "/" + std::to_string(disk.number);
}

void ConnectionCache::ListOnce() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (listed_) return;
  disks_ = ListBlockDisks();
  for (std::size_t index = 0; index < disks_.size(); ++index) index_.emplace(KeyOf(disks_[index]), index);
  tables_.resize(disks_.size());
  origins_.resize(disks_.size());
  sector_sizes_.resize(disks_.size());
  listed_ = true;
}

std::vector<BlockDisk> ConnectionCache::Disks() {
  ListOnce();
  return disks_;
}

std::size_t ConnectionCache::IndexOf(const BlockDisk& disk) {
  ListOnce();
  auto found = index_.find(KeyOf(disk));
  return found == index_.end() ? disks_.size() : found->second;
}

HRESULT ConnectionCache::Table(const BlockDisk& disk, DiskLayout* layout) {
  std::size_t index = IndexOf(disk);
  if (index < tables_.size()) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (const std::optional<Entry>& kept = tables_[index]) {
      *layout = kept->layout;
      return kept->status;
    }
  }
  // Read outside the lock: another disk's table need not wait for this one.
  Entry entry;
  entry.status = platform::Seam<TableReader>::Current().read(DiskDevicePath(disk), &entry.layout);
  if (index >= tables_.size()) {
    *layout = std::move(entry.layout);
    return entry.status;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  if (!tables_[index]) tables_[index] = std::move(entry);  // one stored meanwhile stays
  *layout = tables_[index]->layout;
  return tables_[index]->status;
}

void ConnectionCache::Store(const BlockDisk& disk, const DiskLayout& layout) {
  std::size_t index = IndexOf(disk);
  std::lock_guard<std::mutex> hold(mutex_);
  if (index < tables_.size()) tables_[index] = Entry{S_OK, layout};
}

void ConnectionCache::Forget(const BlockDisk& disk) {
  std::size_t index = IndexOf(disk);
  std::lock_guard<std::mutex> hold(mutex_);
  if (index < tables_.size()) tables_[index].reset();
}

platform::DiskOrigin ConnectionCache::OriginAt(std::size_t index) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!origins_[index]) origins_[index] = platform::OriginOf(DiskDeviceNumber(disks_[index]));
  return *origins_[index];
}

namespace {

// A partition has no queue of its own: its disk's is one folder up.
uint32_t LogicalSectorSize(dev_t device) {
  std::string folder = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)), text;
  if (!platform::ReadSysfsText(folder + "/queue/logical_block_size", &text) &&
      !platform::ReadSysfsText(folder + "/../queue/logical_block_size", &text))
    return 0;
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// The block device at the bottom of a stack of loop devices over block devices.
dev_t BottomOfStack(dev_t below) {
  for (int depth = 0; depth < 8; ++depth) {  // deeper than anyone stacks; also ends a cycle
    dev_t next = platform::LoopBackingDevice(below);
    if (next == 0) break;
    below = next;
  }
  return below;
}

}  // namespace

uint32_t ConnectionCache::SectorSizeAt(std::size_t index) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (sector_sizes_[index] != 0) return sector_sizes_[index];
  }
  uint32_t size = LogicalSectorSize(DiskDeviceNumber(disks_[index]));
  std::lock_guard<std::mutex> hold(mutex_);
  sector_sizes_[index] = size;
  return size;
}

bool ConnectionCache::ReadsAtForeignSectorSize(const BlockDisk& disk) {
  constexpr unsigned kLoopMajor = 7;
  std::size_t own = IndexOf(disk);
  if (own == disks_.size() || major(DiskDeviceNumber(disk)) != kLoopMajor) return false;
  uint32_t size = SectorSizeAt(own);
  dev_t below = platform::LoopBackingDevice(DiskDeviceNumber(disk));
  if (below != 0) {  // stacked: the device at the bottom holds the table as written for it
    uint32_t bottom = LogicalSectorSize(BottomOfStack(below));
    return bottom != 0 && bottom != size;
  }
  // Sector sizes first: the loop driver is asked only of a door whose size differs.
  for (std::size_t index = 0; index < disks_.size(); ++index) {
    if (index == own || major(DiskDeviceNumber(disks_[index])) != kLoopMajor || SectorSizeAt(index) == size) continue;
    if (OriginAt(index) == OriginAt(own) && platform::LoopBackingDevice(DiskDeviceNumber(disks_[index])) == 0)
      return true;
  }
  return false;
}

namespace {

bool HoldsVolumeOfSize(const DiskLayout& layout, uint64_t size) {
  return std::any_of(layout.partitions.begin(), layout.partitions.end(),
                     [&](const PartitionEntry& entry) { return entry.size == size && IsVolume(layout, entry); });
}

}  // namespace

// Asked of every other disk for every volume: a table read already is looked at where it is kept.
bool ConnectionCache::HoldsVolumeOfSizeAt(std::size_t index, uint64_t size) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (const std::optional<Entry>& kept = tables_[index])
      return SUCCEEDED(kept->status) && HoldsVolumeOfSize(kept->layout, size);
  }
  DiskLayout layout;
  return SUCCEEDED(Table(disks_[index], &layout)) && HoldsVolumeOfSize(layout, size);
}

bool ConnectionCache::ListedUnderAnotherDoor(const BlockDisk& disk, const PartitionEntry& partition) {
  ListOnce();  // disks_ stays as it is from here on
  const std::vector<BlockDisk>& disks = disks_;
  std::size_t own = IndexOf(disk);
  if (own == disks.size()) return false;
  int own_rank = -1;  // found once another door shows the volume: 0 where the kernel lists it here, 1 where not
  for (std::size_t index = 0; index < disks.size(); ++index) {
    // Where a disk's bytes lie is asked (of the loop driver) only of a disk with a volume of
    // this size: one without cannot show this volume.
    DiskLayout layout;
    if (index == own || !HoldsVolumeOfSizeAt(index, partition.size) || FAILED(Table(disks[index], &layout))) continue;
    for (const PartitionEntry& theirs : layout.partitions) {
      if (theirs.size != partition.size || !IsVolume(layout, theirs)) continue;
      platform::DiskOrigin mine = OriginAt(own), other = OriginAt(index);
      if (other.offset + theirs.offset != mine.offset + partition.offset) continue;
      other.offset = mine.offset;
      if (!(other == mine)) continue;  // other bytes
      if (own_rank < 0) own_rank = KernelListsPartitionAt(disk, partition.offset, partition.size) ? 0 : 1;
      int rank = KernelListsPartitionAt(disks[index], theirs.offset, theirs.size) ? 0 : 1;
      if (rank < own_rank || (rank == own_rank && index < own)) return true;
    }
  }
  return false;
}

}  // namespace linux_vds
