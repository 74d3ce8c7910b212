// SPDX-License-Identifier: Apache-2.0
// What a table's write overwrites, saved before its first write and written back when the
// request fails after writing (a disk full, a file size limit, an I/O error near the end,
// the kernel refusing the new partitions), so that the disk keeps the bytes it had.
#pragma once

#include "platform/port_only.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class SavedAreas {
 public:
  explicit SavedAreas(int fd) : fd_(fd) {}

  // Saves the first and the last MiB (MBR, both GPT headers and entry arrays) and writes
  // the outermost sectors of each back unchanged: a device that refuses a write at either
  // end refuses it now, before anything has changed. 0 or a negative errno.
  int SaveEnds();
  // Saves [offset, offset + size): 0 or a negative errno.
  int Save(uint64_t offset, uint64_t size);
  // Writes back every saved area, later saves first: the earliest save of a byte holds what
  // it was before the request. 0 or a negative errno.
  int Restore();

 private:
  struct Area {
    uint64_t offset;
    std::string bytes;
  };
  int DeviceSize(uint64_t* size) const;
  int WriteWhole(uint64_t offset, const std::string& bytes) const;

  int fd_;
  std::vector<Area> areas_;
};

}  // namespace platform
