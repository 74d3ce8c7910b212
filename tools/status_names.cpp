// SPDX-License-Identifier: Apache-2.0
#include "tools/status_names.h"

#include <cstdio>

#include "tivolan.h"

namespace host {
namespace {

// Renders a status as one line for the host's messages, with a name and an explanation where the
// status is known. StatusText searches a constant table by value and joins three parts: name,
// number and meaning. The number does not depend on the table, so a status without a row still
// prints as hex and decimal alone. No state is changed between calls.
struct StatusName {
  int32_t status;
  const char* name;
  const char* meaning;
};

// The # operator takes the argument unexpanded, so the text reads "S_OK" even where S_OK is itself
// a macro. Rows whose status has no single constant here spell out their name by hand.
#define STATUS(name, meaning) {name, #name, meaning}
const StatusName kStatusNames[] = {
    STATUS(S_OK, "done"),
    STATUS(E_UNEXPECTED, "no such disk or volume service, or the service refused or failed the request"),
    STATUS(E_POINTER, "an argument was null"),
    STATUS(E_INVALIDARG, "an argument was refused (partition style, GPT type, a name or path too long, "
                         "MBR values on a GPT disk, an offset or size that is not whole sectors)"),
    STATUS(TIVOLAN_E_INSUFFICIENT_BUFFER, "the buffer for the answer is too small"),
    STATUS(VDS_E_NOT_SUPPORTED, "the volume service does not support this (on Linux: drive letters)"),
    STATUS(VDS_E_OBJECT_NOT_FOUND, "no volume has this path or id (or the volume service cannot be reached)"),
    STATUS(VDS_E_INVALID_SPACE, "the range lies outside the table's usable space"),
    STATUS(VDS_E_PARTITION_LIMIT_REACHED, "the table has no free entry"),
    STATUS(VDS_E_DEVICE_IN_USE, "another program held the disk's lock for more than 5 s; nothing was written"),
    STATUS(VDS_E_INVALID_OPERATION, "a second extended partition, or one inside the extended partition"),
    STATUS(VDS_E_PATH_NOT_FOUND, "the mount folder does not exist"),
    STATUS(VDS_E_DISK_NOT_INITIALIZED, "the disk has no partition table (tivolan_host init gives it one)"),
    STATUS(VDS_E_INCOMPATIBLE_FILE_SYSTEM, "the volume holds no file system that can be mounted"),
    STATUS(VDS_E_INVALID_PARTITION_LAYOUT, "the range overlaps a partition that is not exactly this one"),
    {TIVOLAN_STATUS(0x80070005UL), "HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)", "access denied (run as root)"},
    {TIVOLAN_STATUS(0x80070015UL), "HRESULT_FROM_WIN32(ERROR_NOT_READY)", "the system has no such partition"},
    {TIVOLAN_STATUS(0x80070091UL), "HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY)",
     "the folder is not empty or already a mount point"},
    {TIVOLAN_STATUS(0x8007010BUL), "HRESULT_FROM_WIN32(ERROR_DIRECTORY)", "the access path is not a folder"},
};
#undef STATUS

}  // namespace

std::string StatusText(int32_t status) {
  // Each part carries its own separator, so an unknown status leaves no stray space or colon.
  std::string name, meaning;
  for (const StatusName& known : kStatusNames)
    if (known.status == status) {
      name = std::string(known.name) + " ";
      meaning = std::string(": ") + known.meaning;
    }
  char number[40];
  // For 0x80070005 this gives "0x80070005 (-2147024891)", 24 characters, the longest form being no
  // longer than that.
  std::snprintf(number, sizeof(number), "0x%08X (%d)", static_cast<unsigned>(status), status);
  return name + number + meaning;
}

}  // namespace host
