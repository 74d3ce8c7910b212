// SPDX-License-Identifier: Apache-2.0
// Values of the volume service's records that only the service itself sets
// (from the public VDS documentation), and its status for an exception.
#pragma once

#include "platform/port_only.h"

#include "common/guarded.h"
#include "platform/posix/windows_calls.h"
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

// A method's status when an exception reached it (common/guarded.h).
inline HRESULT MethodFailure(bool out_of_memory) { return out_of_memory ? E_OUTOFMEMORY : E_UNEXPECTED; }

}  // namespace linux_vds
