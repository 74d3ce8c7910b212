// Exports of the physical disk operations. Nothing throws across them.
#include <new>

#include "common/export.h"
#include "disk/physical_disk.h"
#include "log/log.h"

LIBRARY_EXPORT int GetDiskList(DiskMap* disk_map) {
  try {
    return Tivolan::GetDiskList(disk_map);
  } catch (const std::bad_alloc&) {
    // Entries made before stay in the host's map.
    LogError("Tivolan::GetDiskList", "out of memory");
    return 0;
  }
}

LIBRARY_EXPORT int InitializeDisk(HANDLE disk_handle, int32_t partition_style) {
  return Tivolan::InitializeDisk(disk_handle, partition_style);
}
