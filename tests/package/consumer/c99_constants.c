// SPDX-License-Identifier: Apache-2.0
/* A C99 host (strict, -pedantic) that names what it passes and gets back by the headers'
 * constants, and a host with a HANDLE of its own beside tivolan.h. The version macros must
 * be the project's (EXPECTED_VERSION_*, given by the build); the statuses must be what the
 * library answers.
 *   c99_constants */
#include <stdio.h>
#include <string.h>

#ifndef _WIN32
// TIVOLAN_NO_HANDLE has to be defined before tivolan.h is included, since a macro defined later
// cannot affect what the header declares. C99 does not allow a second typedef of the same name,
// least of all one of another type.
typedef struct HostHandle* HANDLE; /* the host's own, not void* */
#define TIVOLAN_NO_HANDLE
#endif
#include <quenlink.h>
#include <tivolan.h>

#if QUENLINK_VERSION_MAJOR != EXPECTED_VERSION_MAJOR || QUENLINK_VERSION_MINOR != EXPECTED_VERSION_MINOR || \
    QUENLINK_VERSION_PATCH != EXPECTED_VERSION_PATCH
#error "quenlink.h's version is not the project's"
#endif
#if TIVOLAN_VERSION_MAJOR != EXPECTED_VERSION_MAJOR || TIVOLAN_VERSION_MINOR != EXPECTED_VERSION_MINOR || \
    TIVOLAN_VERSION_PATCH != EXPECTED_VERSION_PATCH
#error "tivolan.h's version is not the project's"
#endif

static int failures = 0;

// A mismatch is counted and the run goes on, so one run reports every wrong status; main turns a
// nonzero count into exit status 1.
static void Expect(int32_t got, int32_t expected, const char* what) {
  if (got == expected) return;
  // The cast through uint32_t comes first because a negative status would sign-extend where long
  // has 64 bits: 0x80004003 would print as FFFFFFFF80004003.
  printf("%s: got 0x%08lX, expected 0x%08lX\n", what, (unsigned long)(uint32_t)got, (unsigned long)(uint32_t)expected);
  ++failures;
}

int main(void) {
  char path[64];
  uint8_t id[TIVOLAN_MAX_UNIQUE_ID_SIZE];
  uint32_t id_size = 0;
  // Spelled out unit by unit because an L"" literal has wchar_t elements, whose width may differ
  // from TIVOLAN_WCHAR.
  static const TIVOLAN_WCHAR folder[] = {'/', 0};
  const char* disk = "\\\\?\\PhysicalDrive4294967295";
  const char* no_volume = "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\";

  // Here 0 means refusal, unlike the status codes below, where 0 is S_OK.
  Expect(InitializeDisk((TIVOLAN_HANDLE)0, 7), 0, "InitializeDisk, style 7");
  Expect(VDSCreatePartition(NULL, 0, 0, TIVOLAN_PARTITION_STYLE_GPT, TIVOLAN_GPT_TYPE_BASIC_DATA, 0, path,
                            sizeof(path)),
         E_POINTER, "VDSCreatePartition, no disk name");
  // The disk does not exist, yet the bad argument must be what is reported, so arguments have to
  // be checked before the disk is looked up.
  Expect(VDSCreatePartition(disk, 1048576, 1048576, 2, TIVOLAN_GPT_TYPE_BASIC_DATA, 0, path, sizeof(path)),
         E_INVALIDARG, "VDSCreatePartition, style 2");
  Expect(VDSCreatePartition(disk, 1048576, 1048576, TIVOLAN_PARTITION_STYLE_GPT, TIVOLAN_GPT_TYPE_BASIC_DATA + 1,
                            0, path, sizeof(path)),
         E_INVALIDARG, "VDSCreatePartition, GPT type 4");
  Expect(VDSCreatePartition(disk, 1048576, 1048576, TIVOLAN_PARTITION_STYLE_MBR, 0x83, 0, path, 0),
         TIVOLAN_E_INSUFFICIENT_BUFFER, "VDSCreatePartition, no room for the path");
  // With valid arguments and room for the path, the call gets as far as the missing disk.
  Expect(VDSCreatePartition(disk, 1048576, 1048576, TIVOLAN_PARTITION_STYLE_GPT, TIVOLAN_GPT_TYPE_MSR, 0, path,
                            sizeof(path)),
         E_UNEXPECTED, "VDSCreatePartition, no such disk");
  Expect(VDSGetVolumeUniqueIdByVolumePathName(no_volume, &id_size, id), VDS_E_OBJECT_NOT_FOUND,
         "VDSGetVolumeUniqueIdByVolumePathName, no such volume");
  Expect(VDSAddAccessPath(no_volume, NULL), E_POINTER, "VDSAddAccessPath, no access path");
  Expect(VDSAddAccessPath(no_volume, folder), VDS_E_OBJECT_NOT_FOUND, "VDSAddAccessPath, no such volume");
  Expect(VDS_E_INVALID_PARTITION_LAYOUT, (int32_t)0x80042563UL, "VDS_E_INVALID_PARTITION_LAYOUT");
  Expect(S_OK, 0, "S_OK");
  Expect(ClientSetConnectPort(QUENLINK_MIN_PORT - 1), 1, "ClientSetConnectPort below the range");
  Expect(ClientSetConnectPort(QUENLINK_MAX_PORT), 0, "ClientSetConnectPort, the highest port");
  // Depends on the call just above: the highest port was the last one accepted.
  Expect(ClientGetConnectPort(), QUENLINK_MAX_PORT, "ClientGetConnectPort");
  // Nothing here sets the listen port, so the default must still stand after the client's port
  // changed.
  Expect(ServerGetListenPort(), QUENLINK_DEFAULT_PORT, "ServerGetListenPort");
  if (failures) return 1;
  printf("c99 constants passed (version %d.%d.%d)\n", TIVOLAN_VERSION_MAJOR, TIVOLAN_VERSION_MINOR,
         TIVOLAN_VERSION_PATCH);
  return 0;
}
