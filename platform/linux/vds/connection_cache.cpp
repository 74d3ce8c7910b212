// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/connection_cache.h"

#include <algorithm>

#include "platform/linux/vds/partitions.h"
#include "platform/seam.h"

template <>
const linux_vds::TableReader& platform::Seam<linux_vds::TableReader>::System() {
  static const linux_vds::TableReader reader{&linux_vds::ReadListedDiskLayout};
  return reader;
}

namespace linux_vds {

// The same kernel name may come back as another device once a loop device is detached.
std::string ConnectionCache::KeyOf(const BlockDisk& disk) {
  return disk.kernel_name + "/" + std::to_string(disk.number);
}

std::vector<BlockDisk> ConnectionCache::Disks() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!listed_) {
    disks_ = ListBlockDisks();
    listed_ = true;
  }
  return disks_;
}

HRESULT ConnectionCache::Table(const BlockDisk& disk, DiskLayout* layout) {
  std::string key = KeyOf(disk);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = tables_.find(key);
    if (found != tables_.end()) {
      *layout = found->second.layout;
      return found->second.status;
    }
  }
  // Read outside the lock: another disk's table need not wait for this one.
  Entry entry;
  entry.status = platform::Seam<TableReader>::Current().read(DiskDevicePath(disk), &entry.layout);
  std::lock_guard<std::mutex> hold(mutex_);
  const Entry& kept = tables_.emplace(key, std::move(entry)).first->second;  // one stored meanwhile stays
  *layout = kept.layout;
  return kept.status;
}

void ConnectionCache::Store(const BlockDisk& disk, const DiskLayout& layout) {
  std::lock_guard<std::mutex> hold(mutex_);
  tables_[KeyOf(disk)] = Entry{S_OK, layout};
}

void ConnectionCache::Forget(const BlockDisk& disk) {
  std::lock_guard<std::mutex> hold(mutex_);
  tables_.erase(KeyOf(disk));
}

platform::DiskOrigin ConnectionCache::OriginAt(std::size_t index) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (origins_.size() != disks_.size()) origins_.assign(disks_.size(), std::nullopt);
  if (!origins_[index]) origins_[index] = platform::OriginOf(DiskDeviceNumber(disks_[index]));
  return *origins_[index];
}

bool ConnectionCache::ListedUnderAnotherDoor(const BlockDisk& disk, const PartitionEntry& partition) {
  std::vector<BlockDisk> disks = Disks();
  auto own_entry = std::find_if(disks.begin(), disks.end(),
                                [&](const BlockDisk& listed) { return KeyOf(listed) == KeyOf(disk); });
  if (own_entry == disks.end()) return false;
  std::size_t own = static_cast<std::size_t>(own_entry - disks.begin());
  int own_rank = -1;  // found once another door shows the volume: 0 where the kernel lists it here, 1 where not
  for (std::size_t index = 0; index < disks.size(); ++index) {
    DiskLayout layout;
    if (index == own || FAILED(Table(disks[index], &layout))) continue;
    for (const PartitionEntry& theirs : layout.partitions) {
      // Where a disk's bytes lie is asked (of the loop driver) only of a disk with a volume
      // of this size: one without cannot show this volume.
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
