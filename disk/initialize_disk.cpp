// SPDX-License-Identifier: Apache-2.0
// Raw disk initialisation: one IOCTL_DISK_CREATE_DISK request on the host's handle.
#include <cstddef>
#include <set>
#include <vector>

#include "disk/physical_disk.h"
#include "log/log.h"

namespace Tivolan {
namespace {

const char kScope[] = "Tivolan::InitializeDisk";
constexpr DWORD kGptPartitionCount = 128;

// Tries for a signature no disk on the machine carries before giving up.
constexpr int kSignatureTries = 16;
constexpr DWORD kDriveLayoutBufferSize =
    offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + 128 * sizeof(PARTITION_INFORMATION_EX);

// The signatures of the machine's MBR disks, read with IOCTL_DISK_GET_DRIVE_LAYOUT_EX. A disk
// that cannot be opened or read is passed over, as is the whole list when it cannot be had.
std::set<DWORD> SignaturesInUse() {
  std::set<DWORD> signatures;
  std::vector<BYTE> buffer(kDriveLayoutBufferSize);
  VisitDisks(GENERIC_READ, [&](HANDLE disk) {
    DWORD returned = 0;
    if (!CurrentDiskApi().DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                                          kDriveLayoutBufferSize, &returned, nullptr) ||
        returned < offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry)) {
      return;
    }
    const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
    if (layout->PartitionStyle == PARTITION_STYLE_MBR) signatures.insert(layout->Mbr.Signature);
  });
  return signatures;
}

// A new MBR signature: random and nonzero, taken from a new GUID (the seam's randomness), and
// none that a disk on the machine already carries: two disks with one signature give their
// partitions at one offset the same unique id, and the system takes one of them offline.
bool NewMbrSignature(DWORD* signature) {
  std::set<DWORD> in_use = SignaturesInUse();
  for (int tries = 0; tries < kSignatureTries; ++tries) {
    GUID random = {};
    HRESULT result = CurrentDiskApi().CoCreateGuid(&random);
    if (result != S_OK) {
      LogError(kScope, "Failed to generate guid:%d", static_cast<int>(result));
      return false;
    }
    if (random.Data1 != 0 && in_use.count(random.Data1) == 0) {
      *signature = random.Data1;
      return true;
    }
  }
  LogError(kScope, "no disk signature free after %d tries", kSignatureTries);
  return false;
}

// Fills the style's part of the request: a new MBR signature, or a new GUID as the GPT
// disk id. False (logged) when neither can be had.
bool FillCreateDisk(int32_t partition_style, CREATE_DISK* request) {
  request->PartitionStyle = static_cast<PARTITION_STYLE>(partition_style);
  if (partition_style == PARTITION_STYLE_MBR) return NewMbrSignature(&request->Mbr.Signature);
  HRESULT result = CurrentDiskApi().CoCreateGuid(&request->Gpt.DiskId);
  if (result != S_OK) {
    LogError(kScope, "Failed to generate guid:%d", static_cast<int>(result));
    return false;
  }
  request->Gpt.MaxPartitionCount = kGptPartitionCount;
  return true;
}

}  // namespace

int InitializeDisk(HANDLE disk_handle, int32_t partition_style) {
  if (partition_style != PARTITION_STYLE_MBR && partition_style != PARTITION_STYLE_GPT) {
    LogError(kScope, "invalid partition style:%d", partition_style);
    return 0;
  }
  CREATE_DISK request = {};  // what the style leaves unused stays zero
  if (!FillCreateDisk(partition_style, &request)) return 0;
  const DiskApi& api = CurrentDiskApi();
  DWORD bytes_returned = 0;
  BOOL result = api.DeviceIoControl(disk_handle, IOCTL_DISK_CREATE_DISK, &request, sizeof(request), nullptr, 0,
                                    &bytes_returned, nullptr);
  if (!result) {
    LogError(kScope, "Failed to initialize disk to style %d:%d", partition_style,
             static_cast<int>(api.GetLastError()));
    return 0;
  }
  return result;
}

}  // namespace Tivolan
