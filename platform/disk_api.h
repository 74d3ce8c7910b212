// SPDX-License-Identifier: Apache-2.0
// The storage services the disk core is written in, and the one point through which it
// reaches them. On Windows these are SetupAPI, kernel32's file and device control calls,
// and CoCreateGuid; on Linux the stand-ins in platform/linux/ have the same names and records
// (their calls, which the core makes only through DiskApi, are platform/linux/storage_calls.h's),
// with these meanings:
//  - The disk interface class lists the whole-disk block devices under /sys/block whose
//    size is not 0; a member's device path is its device node ("/dev/vda").
//  - CreateFileW opens a path (OPEN_EXISTING only; no share modes on Linux); the HANDLE
//    carries the descriptor.
//  - DeviceIoControl answers IOCTL_STORAGE_QUERY_PROPERTY (the standard device property,
//    built from sysfs), IOCTL_STORAGE_GET_DEVICE_NUMBER (platform/linux/disk_number.h)
//    IOCTL_DISK_CREATE_DISK (libfdisk, on a block device or an image file) and
//    IOCTL_DISK_GET_DRIVE_LAYOUT_EX (the table's style and id, read from its first sector).
//  - Errors come back through GetLastError as Win32 numbers.
#pragma once

#include <cstddef>

#include "platform/seam.h"
#include "platform/windows_base.h"

#ifdef _WIN32
#include <setupapi.h>
#include <winioctl.h>
#else
#include <cstdint>

typedef void* HDEVINFO;
typedef void* HWND;
typedef uintptr_t ULONG_PTR;
typedef DWORD* PDWORD;
typedef const WCHAR* PCWSTR;
struct SP_DEVINFO_DATA;  // never used by the core; always passed as null
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

extern const GUID GUID_DEVINTERFACE_DISK;

constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
constexpr DWORD SPINT_ACTIVE = 0x1;

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
typedef SP_DEVICE_INTERFACE_DATA* PSP_DEVICE_INTERFACE_DATA;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];  // zero-terminated, as long as the buffer the caller sized
};
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_W* PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;

constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;
constexpr DWORD IOCTL_DISK_CREATE_DISK = 0x7C058;

enum STORAGE_PROPERTY_ID { StorageDeviceProperty = 0 };
enum STORAGE_QUERY_TYPE { PropertyStandardQuery = 0 };

struct STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  BYTE AdditionalParameters[1];
};

struct STORAGE_DESCRIPTOR_HEADER {
  DWORD Version;
  DWORD Size;  // of the whole descriptor
};

enum STORAGE_BUS_TYPE { BusTypeUnknown = 0 };

struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  // Offsets of zero-terminated texts from the start of the descriptor; 0: not reported.
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  STORAGE_BUS_TYPE BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};

typedef DWORD DEVICE_TYPE;
constexpr DEVICE_TYPE FILE_DEVICE_DISK = 0x07;

struct STORAGE_DEVICE_NUMBER {
  DEVICE_TYPE DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;  // 0 for the whole disk
};

enum PARTITION_STYLE { PARTITION_STYLE_MBR = 0, PARTITION_STYLE_GPT = 1, PARTITION_STYLE_RAW = 2 };

struct CREATE_DISK_MBR {
  DWORD Signature;
};

struct CREATE_DISK_GPT {
  GUID DiskId;
  DWORD MaxPartitionCount;
};

struct CREATE_DISK {
  PARTITION_STYLE PartitionStyle;
  union {
    CREATE_DISK_MBR Mbr;
    CREATE_DISK_GPT Gpt;
  };
};

// The table's style and id (IOCTL_DISK_GET_DRIVE_LAYOUT_EX). The stand-in reports no
// entries (PartitionCount 0): the library reads only the style and the MBR signature.
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x70050;

struct PARTITION_INFORMATION_MBR {
  BYTE PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  DWORD HiddenSectors;
};

struct PARTITION_INFORMATION_GPT {
  GUID PartitionType;
  GUID PartitionId;
  uint64_t Attributes;
  WCHAR Name[36];
};

struct PARTITION_INFORMATION_EX {
  PARTITION_STYLE PartitionStyle;
  int64_t StartingOffset;
  int64_t PartitionLength;
  DWORD PartitionNumber;
  BOOLEAN RewritePartition;
  BOOLEAN IsServicePartition;
  union {
    PARTITION_INFORMATION_MBR Mbr;
    PARTITION_INFORMATION_GPT Gpt;
  };
};

struct DRIVE_LAYOUT_INFORMATION_MBR {
  DWORD Signature;
  DWORD CheckSum;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
  GUID DiskId;
  int64_t StartingUsableOffset;
  int64_t UsableLength;
  DWORD MaxPartitionCount;
};

struct DRIVE_LAYOUT_INFORMATION_EX {
  DWORD PartitionStyle;
  DWORD PartitionCount;
  union {
    DRIVE_LAYOUT_INFORMATION_MBR Mbr;
    DRIVE_LAYOUT_INFORMATION_GPT Gpt;
  };
  PARTITION_INFORMATION_EX PartitionEntry[1];
};

#endif

// The records as the 64-bit platform lays them out (the Windows headers agree).
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "SP_DEVICE_INTERFACE_DETAIL_DATA_W fixed part");
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4, "DevicePath");
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12, "STORAGE_PROPERTY_QUERY");
static_assert(offsetof(STORAGE_PROPERTY_QUERY, QueryType) == 4, "QueryType");
static_assert(sizeof(STORAGE_DESCRIPTOR_HEADER) == 8, "STORAGE_DESCRIPTOR_HEADER");
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40, "STORAGE_DEVICE_DESCRIPTOR fixed part");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RemovableMedia) == 10, "RemovableMedia");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == 12, "VendorIdOffset");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) == 24, "SerialNumberOffset");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28, "BusType");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) == 36, "RawDeviceProperties");
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12, "STORAGE_DEVICE_NUMBER");
static_assert(offsetof(STORAGE_DEVICE_NUMBER, DeviceNumber) == 4, "DeviceNumber");
static_assert(sizeof(CREATE_DISK) == 24, "CREATE_DISK");
static_assert(offsetof(CREATE_DISK, Mbr.Signature) == 4, "Mbr.Signature");
static_assert(offsetof(CREATE_DISK, Gpt.DiskId) == 4, "Gpt.DiskId");
static_assert(offsetof(CREATE_DISK, Gpt.MaxPartitionCount) == 20, "Gpt.MaxPartitionCount");
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144, "PARTITION_INFORMATION_EX");
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Mbr.Signature) == 8, "Mbr.Signature");
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48, "PartitionEntry");

// The services the disk core uses, one entry each, named and typed as the platform's.
struct DiskApi {
  HDEVINFO(WINAPI* SetupDiGetClassDevsW)(const GUID*, PCWSTR, HWND, DWORD);
  BOOL(WINAPI* SetupDiEnumDeviceInterfaces)(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                            PSP_DEVICE_INTERFACE_DATA);
  BOOL(WINAPI* SetupDiGetDeviceInterfaceDetailW)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                                 PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD,
                                                 PSP_DEVINFO_DATA);
  BOOL(WINAPI* SetupDiDestroyDeviceInfoList)(HDEVINFO);
  HANDLE(WINAPI* CreateFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* CloseHandle)(HANDLE);
  BOOL(WINAPI* DeviceIoControl)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  DWORD(WINAPI* GetLastError)();
  HRESULT(WINAPI* CoCreateGuid)(GUID*);
};

// The platform's own services, and the table the core calls (the system's unless a test
// installed another).
template <>
const DiskApi& platform::Seam<DiskApi>::System();
inline const DiskApi& SystemDiskApi() { return platform::Seam<DiskApi>::System(); }
inline const DiskApi& CurrentDiskApi() { return platform::Seam<DiskApi>::Current(); }
