// SPDX-License-Identifier: Apache-2.0
/* Tivolan: physical disks, raw partition tables, and partitions and volumes through the
 * volume service. Host header, usable from C and C++. GetDiskList alone is C++: DiskMap
 * is a standard map shared with the host, so host and library must be built with one
 * compiler and standard library. */
#ifndef TIVOLAN_H
#define TIVOLAN_H

#include <stdint.h>

#ifdef _WIN32
#include <windows.h>
typedef wchar_t TIVOLAN_WCHAR;
#else
#ifndef __cplusplus
#include <uchar.h>
#endif
typedef void* HANDLE;
typedef char16_t TIVOLAN_WCHAR;
/* On Linux a HANDLE carries a file descriptor (of a block device or an image file). */
static inline HANDLE TivolanHandleFromFd(int fd) { return (HANDLE)(intptr_t)fd; }
static inline int TivolanFdFromHandle(HANDLE handle) { return (int)(intptr_t)handle; }
#endif

#ifdef __cplusplus
#include <map>
#include <string>

/* Serial number -> "\\?\PhysicalDriveN". */
typedef std::map<std::string, std::string> DiskMap;

/* Nonzero when the device list was obtained (however many disks were found), 0 otherwise. */
extern "C" int GetDiskList(DiskMap* disk_map);

extern "C" {
#endif

/* partition_style: 0 MBR, 1 GPT. Nonzero on success. The handle stays the host's. */
int InitializeDisk(HANDLE disk_handle, int32_t partition_style);

/* Volume service operations; results are HRESULTs (negative: failure). Text is in the ANSI
 * code page (UTF-8 on Linux); names and paths of more than 259 UTF-16 units are refused
 * (E_INVALIDARG), null pointers too (E_POINTER). Buffers are written only on success, and
 * only whole: a path that does not fit volume_path_size bytes with its terminator gives
 * HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER).
 * unique_id must hold TIVOLAN_MAX_UNIQUE_ID_SIZE bytes: longer ids are refused with that status. */
#define TIVOLAN_MAX_UNIQUE_ID_SIZE 256
int32_t VDSCreatePartition(const char* disk_name, uint64_t offset, uint64_t size,
                           int32_t partition_style, int32_t partition_type, int32_t boot_indicator,
                           char* volume_path, int32_t volume_path_size);
int32_t VDSGetVolumeUniqueIdByVolumePathName(const char* volume_path, uint32_t* unique_id_size,
                                             uint8_t* unique_id);
int32_t VDSAddAccessPath(const char* volume_path, const TIVOLAN_WCHAR* access_path);

#ifdef __cplusplus
}
#endif

#endif
