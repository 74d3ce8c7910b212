// SPDX-License-Identifier: Apache-2.0
// The exports of Tivolan and its unload hook. Nothing throws across an export: an exception
// (in practice, running out of memory) becomes a logged failure. A host thread's cancel is
// held off through each call (every wait in it is bounded) and acts once it has returned.
#include "tivolan.h"

#include "common/export.h"
#include "common/guarded.h"
#include "common/module_unload.h"
#include "disk/physical_disk.h"
#include "disk/vds_operations.h"
#include "log/log.h"
#include "platform/host_cancel.h"

namespace {

// An export's result when an exception reached it, logged as what it was.
template <typename Result>
auto LoggedFailure(const char* scope, Result result) {
  return [=](bool out_of_memory) {
    LogError(scope, out_of_memory ? "out of memory" : "unexpected exception");
    return result;
  };
}

// One export's call: its log lines written together at its end, an exception turned into the
// logged failure, and the host's cancel held off all through.
template <typename Result, typename Body>
Result Call(const char* scope, Result failure, Body body) {
  return platform::WithHostCancelHeld([&] {
    LogCallLines lines;
    return Guarded(LoggedFailure(scope, failure), body);
  });
}

constexpr int32_t kOutOfMemory = static_cast<int32_t>(E_OUTOFMEMORY);

void UnloadTivolan() { ReleaseLogFilePath(); }

// A host that forks while another of its threads logs through this library: the child finds
// the log whole (glibc drops the handlers at the unload).
struct LogForkHandlers {
  LogForkHandlers() { HoldLogAcrossForks(); }
} g_log_fork_handlers;

}  // namespace

LIBRARY_EXPORT int GetDiskList(DiskMap* disk_map) {
  // Entries made before an allocation failure stay in the host's map.
  return Call("Tivolan::GetDiskList", 0, [&] { return Tivolan::GetDiskList(disk_map); });
}

LIBRARY_EXPORT int InitializeDisk(HANDLE disk_handle, int32_t partition_style) {
  return Call("Tivolan::InitializeDisk", 0, [&] { return Tivolan::InitializeDisk(disk_handle, partition_style); });
}

LIBRARY_EXPORT int32_t VDSCreatePartition(const char* disk_name, uint64_t offset, uint64_t size,
                                          int32_t partition_style, int32_t partition_type, int32_t boot_indicator,
                                          char* volume_path, int32_t volume_path_size) {
  return Call("Tivolan::VDSCreatePartition", kOutOfMemory, [&] {
    return Tivolan::VDSCreatePartition(disk_name, offset, size, partition_style, partition_type, boot_indicator,
                                       volume_path, volume_path_size);
  });
}

LIBRARY_EXPORT int32_t VDSGetVolumeUniqueIdByVolumePathName(const char* volume_path, uint32_t* unique_id_size,
                                                            uint8_t* unique_id) {
  return Call("Tivolan::VDSGetVolumeUniqueIdByVolumePathName", kOutOfMemory, [&] {
    return Tivolan::VDSGetVolumeUniqueIdByVolumePathName(volume_path, unique_id_size, unique_id);
  });
}

LIBRARY_EXPORT int32_t VDSAddAccessPath(const char* volume_path, const TIVOLAN_WCHAR* access_path) {
  return Call("Tivolan::VDSAddAccessPath", kOutOfMemory,
              [&] { return Tivolan::VDSAddAccessPath(volume_path, access_path); });
}

DEFINE_MODULE_UNLOAD(UnloadTivolan)
