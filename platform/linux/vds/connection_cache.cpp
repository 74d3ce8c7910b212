// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/connection_cache.h"

#include <algorithm>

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

bool ConnectionCache::ListedUnderAnotherDoor(const BlockDisk& disk, const PartitionEntry& partition) {
  std::vector<BlockDisk> disks = Disks();
  std::vector<platform::DiskOrigin> origins;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (origins_.empty()) {
      for (const BlockDisk& listed : disks) origins_.push_back(platform::OriginOf(DiskDeviceNumber(listed)));
    }
    origins = origins_;
  }
  auto own_entry = std::find_if(disks.begin(), disks.end(),
                                [&](const BlockDisk& listed) { return KeyOf(listed) == KeyOf(disk); });
  if (own_entry == disks.end()) return false;
  std::size_t own = static_cast<std::size_t>(own_entry - disks.begin());
  uint64_t begin = origins[own].offset + partition.offset;
  int own_rank = -1;  // found once another door shows the volume: 0 where the kernel lists it here, 1 where not
  for (std::size_t index = 0; index < disks.size(); ++index) {
    platform::DiskOrigin other = origins[index];
    other.offset = origins[own].offset;
    if (index == own || !(other == origins[own])) continue;  // itself, or other bytes
    DiskLayout layout;
    if (FAILED(Table(disks[index], &layout))) continue;
    for (const PartitionEntry& theirs : layout.partitions) {
      if (origins[index].offset + theirs.offset != begin || theirs.size != partition.size || !IsVolume(layout, theirs))
        continue;
      if (own_rank < 0) own_rank = KernelListsPartitionAt(disk, partition.offset, partition.size) ? 0 : 1;
      int rank = KernelListsPartitionAt(disks[index], theirs.offset, theirs.size) ? 0 : 1;
      if (rank < own_rank || (rank == own_rank && index < own)) return true;
    }
  }
  return false;
}

}  // namespace linux_vds
