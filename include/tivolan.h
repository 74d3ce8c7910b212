// SPDX-License-Identifier: Apache-2.0
/* Tivolan: physical disks, raw partition tables, and partitions and volumes through the
 * volume service. Host header, usable from C (C99 and later) and C++. GetDiskList alone is
 * C++: DiskMap is a standard map shared with the host, so host and library must be built
 * with one compiler and standard library.
 *
 * Every export runs on the calling thread and keeps nothing between calls; each writes
 * what failed to the log (README, "Log").
 *
 * Opt-outs, defined before this header is included:
 *   TIVOLAN_NO_HANDLE        Linux: no global `HANDLE` typedef (for a host with its own);
 *                            the exports take TIVOLAN_HANDLE either way.
 *   TIVOLAN_NO_STATUS_NAMES  no status macros below (for a host that takes them from the
 *                            system's headers). */
#ifndef TIVOLAN_H
#define TIVOLAN_H

#include <stdint.h>

#define TIVOLAN_VERSION_MAJOR 1
#define TIVOLAN_VERSION_MINOR 0
#define TIVOLAN_VERSION_PATCH 0

#ifdef _WIN32
#include <windows.h>
typedef HANDLE TIVOLAN_HANDLE;
typedef wchar_t TIVOLAN_WCHAR;
#else
typedef void* TIVOLAN_HANDLE;
#ifndef TIVOLAN_NO_HANDLE
typedef void* HANDLE;
#endif
/* UTF-16 text: char16_t in C++, its C equivalent in C. */
#ifdef __cplusplus
typedef char16_t TIVOLAN_WCHAR;
#else
typedef uint_least16_t TIVOLAN_WCHAR;
#endif
/* On Linux a handle carries a file descriptor (of a block device or an image file). */
static inline TIVOLAN_HANDLE TivolanHandleFromFd(int fd) { return (TIVOLAN_HANDLE)(intptr_t)fd; }
static inline int TivolanFdFromHandle(TIVOLAN_HANDLE handle) { return (int)(intptr_t)handle; }
#endif

/* partition_style of InitializeDisk and VDSCreatePartition. */
#define TIVOLAN_PARTITION_STYLE_MBR 0
#define TIVOLAN_PARTITION_STYLE_GPT 1

/* partition_type of VDSCreatePartition on GPT (on MBR it is the type byte, e.g. 0x07, 0x83). */
#define TIVOLAN_GPT_TYPE_MSR 2        /* Microsoft Reserved: no volume, volume_path "" */
#define TIVOLAN_GPT_TYPE_BASIC_DATA 3 /* basic data */

/* unique_id of VDSGetVolumeUniqueIdByVolumePathName holds this many bytes. */
#define TIVOLAN_MAX_UNIQUE_ID_SIZE 256

/* Statuses (HRESULTs) of the volume service exports, named as the system's headers name
 * them (Windows: winerror.h, vdserr.h); a name the system already defines is left as it is. */
#define TIVOLAN_STATUS(value) ((int32_t)(value))
/* HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER): a buffer or buffer size too small. */
#define TIVOLAN_E_INSUFFICIENT_BUFFER TIVOLAN_STATUS(0x8007007AUL)
#ifndef TIVOLAN_NO_STATUS_NAMES
#ifndef S_OK
#define S_OK TIVOLAN_STATUS(0)
#endif
#ifndef E_UNEXPECTED
#define E_UNEXPECTED TIVOLAN_STATUS(0x8000FFFFUL)
#endif
#ifndef E_POINTER
#define E_POINTER TIVOLAN_STATUS(0x80004003UL)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG TIVOLAN_STATUS(0x80070057UL)
#endif
#ifndef VDS_E_NOT_SUPPORTED
#define VDS_E_NOT_SUPPORTED TIVOLAN_STATUS(0x80042400UL)
#endif
#ifndef VDS_E_OBJECT_NOT_FOUND
#define VDS_E_OBJECT_NOT_FOUND TIVOLAN_STATUS(0x80042405UL)
#endif
#ifndef VDS_E_INVALID_SPACE
#define VDS_E_INVALID_SPACE TIVOLAN_STATUS(0x80042406UL)
#endif
#ifndef VDS_E_PARTITION_LIMIT_REACHED
#define VDS_E_PARTITION_LIMIT_REACHED TIVOLAN_STATUS(0x80042407UL)
#endif
#ifndef VDS_E_DEVICE_IN_USE
#define VDS_E_DEVICE_IN_USE TIVOLAN_STATUS(0x80042413UL)
#endif
#ifndef VDS_E_INVALID_OPERATION
#define VDS_E_INVALID_OPERATION TIVOLAN_STATUS(0x80042415UL)
#endif
#ifndef VDS_E_PATH_NOT_FOUND
#define VDS_E_PATH_NOT_FOUND TIVOLAN_STATUS(0x80042416UL)
#endif
#ifndef VDS_E_DISK_NOT_INITIALIZED
#define VDS_E_DISK_NOT_INITIALIZED TIVOLAN_STATUS(0x80042417UL)
#endif
#ifndef VDS_E_INCOMPATIBLE_FILE_SYSTEM
#define VDS_E_INCOMPATIBLE_FILE_SYSTEM TIVOLAN_STATUS(0x80042425UL)
#endif
#ifndef VDS_E_INVALID_PARTITION_LAYOUT
#define VDS_E_INVALID_PARTITION_LAYOUT TIVOLAN_STATUS(0x80042563UL)
#endif
#endif

#ifdef __cplusplus
#include <map>
#include <string>

/* Serial number -> "\\?\PhysicalDriveN". */
typedef std::map<std::string, std::string> DiskMap;

/* Adds an entry for every present disk with a serial number and never removes one; returns
 * nonzero when the device list was obtained (however many disks were found), 0 otherwise;
 * opens each disk briefly, so a disk that is slow to answer holds the call. */
extern "C" int GetDiskList(DiskMap* disk_map);

extern "C" {
#endif

/* Writes an empty MBR or GPT (partition_style, TIVOLAN_PARTITION_STYLE_*) through a handle
 * the host opened for reading and writing and keeps; nonzero on success; blocks while the
 * table is written and synced, and up to 5 s while another writer holds the disk. */
int InitializeDisk(TIVOLAN_HANDLE disk_handle, int32_t partition_style);

/* Volume service operations; results are HRESULTs (negative: failure). Text is in the ANSI
 * code page (UTF-8 on Linux); names and paths of more than 259 UTF-16 units are refused
 * (E_INVALIDARG), null pointers too (E_POINTER). Buffers are written only on success, and
 * only whole: a path that does not fit volume_path_size bytes with its terminator gives
 * TIVOLAN_E_INSUFFICIENT_BUFFER. */

/* Creates a partition of `size` bytes at byte `offset` of the disk named
 * "\\?\PhysicalDriveN" (MBR: partition_type the type byte, boot_indicator nonzero for
 * active; GPT: TIVOLAN_GPT_TYPE_*), and puts its volume GUID path into volume_path; S_OK
 * also when exactly that partition already existed, VDS_E_INVALID_PARTITION_LAYOUT when the
 * range is taken otherwise; blocks until the system lists the new partition (on Linux up to
 * 5 s for its device node, and up to 5 s for another writer of the disk). */
int32_t VDSCreatePartition(const char* disk_name, uint64_t offset, uint64_t size,
                           int32_t partition_style, int32_t partition_type, int32_t boot_indicator,
                           char* volume_path, int32_t volume_path_size);
/* Copies the unique id of the volume named by its volume GUID path into unique_id
 * (TIVOLAN_MAX_UNIQUE_ID_SIZE bytes) and its length into *unique_id_size; S_OK, or
 * VDS_E_OBJECT_NOT_FOUND for no such volume; blocks while the volume service lists volumes. */
int32_t VDSGetVolumeUniqueIdByVolumePathName(const char* volume_path, uint32_t* unique_id_size,
                                             uint8_t* unique_id);
/* Adds an access path (UTF-16: a drive letter "X:\" on Windows, an empty folder on both) to
 * the volume named by its volume GUID path; S_OK or the service's refusal; on Linux it
 * mounts the volume's file system there, blocking for the mount. */
int32_t VDSAddAccessPath(const char* volume_path, const TIVOLAN_WCHAR* access_path);

#ifdef __cplusplus
}
#endif

#endif
