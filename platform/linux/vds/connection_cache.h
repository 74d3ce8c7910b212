// SPDX-License-Identifier: Apache-2.0
// What one connection to the service has read of the machine: the list of disks and each
// disk's partition table. A caller walks every disk and every volume of every pack, twice
// in one partition creation; the disks are listed once per connection (which lives for one
// export call) and each table is read once, and again only after this connection wrote it.
// A change by another program meanwhile is seen by the next connection; a write always
// reads the table anew under the disk's lock.
#pragma once

#include "platform/port_only.h"

#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/disk_lock.h"
#include "platform/linux/vds/block_disks.h"
#include "platform/linux/vds/layout.h"

namespace linux_vds {

// How the service reads a table (partitions.h, ReadDiskLayout), behind a seam so that a
// test can count the reads a call makes.
struct TableReader {
  HRESULT (*read)(const std::string& device_path, DiskLayout* layout);
};

class ConnectionCache {
 public:
  // The disks, listed at the first request.
  std::vector<BlockDisk> Disks();
  // The disk's table, read at the first request; a failed read is kept as well.
  HRESULT Table(const BlockDisk& disk, DiskLayout* layout);
  // The table this connection has just written to the disk.
  void Store(const BlockDisk& disk, const DiskLayout& layout);
  // Read the disk's table again at the next request.
  void Forget(const BlockDisk& disk);
  // Whether another disk shows this partition's very bytes as a volume too and lists it
  // first: doors of one disk (a second loop device of its image, one stacked over its node)
  // show one volume, listed once: under a door whose kernel lists the partition (where it can
  // be mounted) before one whose kernel does not, then under the first by disk order.
  bool ListedUnderAnotherDoor(const BlockDisk& disk, const PartitionEntry& partition);
  // Whether this door may read an MBR at a sector size it was not written for (an MBR names
  // its partitions in sectors of a size it does not record, so another size shows "volumes"
  // at other offsets with the same signature): a loop device stacked over a block device of
  // another logical sector size, or a loop device of an image beside another loop device of
  // the same bytes with another sector size (which of the two was meant cannot be told).
  // Such a door's MBR shows no volumes, and no creation goes through it.
  bool ReadsAtForeignSectorSize(const BlockDisk& disk);

 private:
  struct Entry {
    HRESULT status = S_OK;
    DiskLayout layout;
  };
  static std::string KeyOf(const BlockDisk& disk);
  void ListOnce();  // disks_ and index_ are set once, under the lock, and never changed after
  // The disk's place in disks_, or disks_.size() for a disk not listed (whose table is not kept).
  std::size_t IndexOf(const BlockDisk& disk);
  // Where the bytes of disks_[index] lie, found at the first request.
  platform::DiskOrigin OriginAt(std::size_t index);
  // Whether the table of disks_[index] holds a volume of this size (read at the first request).
  bool HoldsVolumeOfSizeAt(std::size_t index, uint64_t size);

  std::mutex mutex_;  // the objects of one connection may be called on several threads
  bool listed_ = false;
  std::vector<BlockDisk> disks_;
  std::unordered_map<std::string, std::size_t> index_;  // key to index
  std::vector<std::optional<Entry>> tables_;  // of disks_, by index: asked of every disk for every volume
  std::vector<std::optional<platform::DiskOrigin>> origins_;  // of disks_, by index
  std::vector<uint32_t> sector_sizes_;  // of disks_, by index: 0 until read
  // The logical sector size of disks_[index], read at the first request.
  uint32_t SectorSizeAt(std::size_t index);
};

using SharedConnectionCache = std::shared_ptr<ConnectionCache>;

}  // namespace linux_vds
