// Values of the volume service's records that only the service itself sets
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
