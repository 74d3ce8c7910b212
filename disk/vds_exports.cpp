// The exported volume service operations of Tivolan. Nothing throws across an export:
// the one exception the operations can meet is running out of memory.
#include "tivolan.h"

#include "disk/vds_operations.h"
#include "log/log.h"

#ifdef _WIN32
#define TIVOLAN_EXPORT  // the .def file exports it
#else
#define TIVOLAN_EXPORT __attribute__((visibility("default")))
#endif

namespace {

template <typename Operation>
int32_t Guarded(const char* scope, Operation operation) {
  try {
    return static_cast<int32_t>(operation());
  } catch (...) {
    LogError(scope, "out of memory");
    return static_cast<int32_t>(E_OUTOFMEMORY);
  }
}

}  // namespace

extern "C" {

TIVOLAN_EXPORT int32_t VDSCreatePartition(const char* disk_name, uint64_t offset, uint64_t size,
                                          int32_t partition_style, int32_t partition_type, int32_t boot_indicator,
                                          char* volume_path, int32_t volume_path_size) {
  return Guarded("Tivolan::VDSCreatePartition", [&] {
    return Tivolan::VDSCreatePartition(disk_name, offset, size, partition_style, partition_type, boot_indicator,
                                       volume_path, volume_path_size);
  });
}

TIVOLAN_EXPORT int32_t VDSGetVolumeUniqueIdByVolumePathName(const char* volume_path, uint32_t* unique_id_size,
                                                            uint8_t* unique_id) {
  return Guarded("Tivolan::VDSGetVolumeUniqueIdByVolumePathName", [&] {
    return Tivolan::VDSGetVolumeUniqueIdByVolumePathName(volume_path, unique_id_size, unique_id);
  });
}

TIVOLAN_EXPORT int32_t VDSAddAccessPath(const char* volume_path, const TIVOLAN_WCHAR* access_path) {
  return Guarded("Tivolan::VDSAddAccessPath", [&] { return Tivolan::VDSAddAccessPath(volume_path, access_path); });
}

}  // extern "C"
