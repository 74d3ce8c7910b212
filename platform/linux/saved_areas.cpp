// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/saved_areas.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

constexpr uint64_t kEndSize = 1 << 20;
// Written back at each end as the test that the device takes a write there: a multiple of
// every logical sector size, and small, as a write allocates a sparse image's blocks.
constexpr uint64_t kProbeSize = 4096;

}  // namespace

int SavedAreas::SaveEnds() {
  uint64_t size = 0;
  int result = DeviceSize(&size);
  uint64_t end_size = std::min<uint64_t>(size, kEndSize);
  if (result == 0) result = Save(0, end_size);
  if (result == 0 && size > end_size) result = Save(size - end_size, end_size);
  for (const Area& area : areas_) {
    uint64_t probe = std::min<uint64_t>(area.bytes.size(), kProbeSize);
    uint64_t outer = area.offset == 0 ? 0 : area.bytes.size() - probe;  // the end's outermost bytes
    if (result == 0) result = WriteWhole(area.offset + outer, area.bytes.substr(outer, probe));
  }
  return result;
}

int SavedAreas::Save(uint64_t offset, uint64_t size) {
  Area area{offset, std::string(size, '\0')};
  ssize_t got = pread(fd_, &area.bytes[0], size, static_cast<off_t>(offset));
  if (got != static_cast<ssize_t>(size)) return got < 0 ? -errno : -EIO;
  areas_.push_back(std::move(area));
  return 0;
}

int SavedAreas::Restore() {
  int result = 0;
  for (auto area = areas_.rbegin(); area != areas_.rend(); ++area) {
    int wrote = WriteWhole(area->offset, area->bytes);
    if (result == 0) result = wrote;
  }
  if (fsync(fd_) != 0 && result == 0) result = -errno;
  return result;
}

int SavedAreas::DeviceSize(uint64_t* size) const {
  struct stat status;
  if (fstat(fd_, &status) != 0) return -errno;
  if (!S_ISBLK(status.st_mode)) {
    *size = static_cast<uint64_t>(status.st_size);
    return 0;
  }
  return ioctl(fd_, BLKGETSIZE64, size) == 0 ? 0 : -errno;
}

int SavedAreas::WriteWhole(uint64_t offset, const std::string& bytes) const {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t wrote = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (wrote <= 0) return wrote < 0 ? -errno : -EIO;
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

}  // namespace platform
