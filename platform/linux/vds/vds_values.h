// Values of the volume service's records and statuses that only the service itself sets
// (from the public VDS documentation), and the guard that keeps exceptions inside it.
#pragma once

#include <new>

#include "platform/vds.h"

namespace linux_vds {

// VDS_DISK_STATUS, VDS_VOLUME_STATUS, VDS_HEALTH, VDS_TRANSITION_STATE, VDS_VOLUME_TYPE.
constexpr int kDiskStatusOnline = 1;
constexpr int kVolumeStatusOnline = 1;
constexpr int kHealthHealthy = 1;
constexpr int kTransitionStable = 1;
constexpr int kVolumeTypeSimple = 10;
constexpr DWORD kFileDeviceDisk = 7;  // FILE_DEVICE_DISK
constexpr DWORD kFixedMedia = 12;     // MEDIA_TYPE FixedMedia

constexpr HRESULT VDS_E_NOT_SUPPORTED = static_cast<HRESULT>(0x80042400);
constexpr HRESULT VDS_E_INVALID_SPACE = static_cast<HRESULT>(0x80042406);
constexpr HRESULT VDS_E_PARTITION_LIMIT_REACHED = static_cast<HRESULT>(0x80042407);
constexpr HRESULT VDS_E_INVALID_OPERATION = static_cast<HRESULT>(0x80042415);
constexpr HRESULT VDS_E_PATH_NOT_FOUND = static_cast<HRESULT>(0x80042416);
constexpr HRESULT VDS_E_DISK_NOT_INITIALIZED = static_cast<HRESULT>(0x80042417);
constexpr HRESULT VDS_E_INCOMPATIBLE_FILE_SYSTEM = static_cast<HRESULT>(0x80042425);

constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_TIMEOUT = 1460;

// An errno value as the Win32-error HRESULT a Windows caller would see for it.
inline HRESULT HresultFromErrno(int error) { return HRESULT_FROM_WIN32(Win32ErrorFromErrno(error)); }

// Runs body, turning an escaping exception into a status: no exception leaves a method.
template <typename Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace linux_vds
