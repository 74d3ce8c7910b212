// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/connection_cache.h"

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

}  // namespace linux_vds
