// SPDX-License-Identifier: Apache-2.0
// The volume service's COM interfaces and records, declared from the public interface
// definitions (slot order is declaration order: a mis-ordered vtable crashes). Used by the
// disk library's core on both platforms and by the Linux service that implements them.
// Methods the library never calls keep their slot with a minimal signature.
#pragma once

#include <cstddef>

#include "platform/windows_base.h"

#ifdef GetObject
#undef GetObject  // <windows.h> maps it to GetObjectW; the service method keeps its own name
#endif

// Lays out, byte for byte, the records that cross between the disk library and the volume service,
// and the abstract interfaces both sides call through. Control starts at a loader, which yields
// the service; the service hands out enumerators, whose objects lead from providers to packs and
// on to disks and volumes. Further abilities of a disk or volume sit on separate interfaces
// reached with QueryInterface. Slow operations return an IVdsAsync, and their outcome is known
// only after waiting on it. Compile-time checks pin the record layouts, and the identifiers at the
// end name the interfaces in QueryInterface.
typedef GUID VDS_OBJECT_ID;
typedef int VDS_OBJECT_TYPE;
typedef int VDS_PARTITION_STYLE;
typedef int VDS_ASYNC_OUTPUT_TYPE;
typedef int VDS_DISK_EXTENT_TYPE;

// Records of methods the library never calls: opaque.
struct VDS_SERVICE_PROP;
// Incomplete types are enough here, because the method signatures take them by pointer only; a
// slot can be declared without knowing the record, but no code can create or read one.
struct VDS_PACK_PROP;
struct VDS_PROVIDER_PROP;
struct VDS_DRIVE_LETTER_PROP;
struct VDS_FILE_SYSTEM_TYPE_PROP;
struct VDS_FILE_SYSTEM_PROP;
struct VDS_LUN_INFORMATION;
struct VDS_INPUT_DISK;
struct VDS_REPARSE_POINT_PROP;
struct IVdsAdviseSink;

// A bit for the masks argument of IVdsService::QueryProviders, which restricts the enumeration to
// software providers, the objects that answer to IVdsSwProvider.
constexpr DWORD VDS_QUERY_SOFTWARE_PROVIDERS = 1;
// Partition styles of the service (not the raw-disk request's MBR 0 / GPT 1).
constexpr VDS_PARTITION_STYLE VDS_PST_UNKNOWN = 0;
// The two numberings overlap, so a value must be converted rather than passed across: 1 means MBR
// here but GPT in the raw-disk request.
constexpr VDS_PARTITION_STYLE VDS_PST_MBR = 1;
constexpr VDS_PARTITION_STYLE VDS_PST_GPT = 2;
// The tag in VDS_ASYNC_OUTPUT::type that says its cp member is the one filled in.
constexpr VDS_ASYNC_OUTPUT_TYPE VDS_ASYNCOUT_CREATEPARTITION = 10;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_UNKNOWN = 0;
// An extent list describes gaps as well as partitions: this type marks unallocated space, so a
// walk that looks for partitions must skip it.
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_FREE = 1;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_DATA = 2;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_OEM = 3;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_ESP = 4;
constexpr VDS_DISK_EXTENT_TYPE VDS_DET_MSR = 5;

// The hexadecimal literals do not fit a signed 32-bit HRESULT, hence the casts; the set top bit
// makes each value negative, which is what FAILED tests. The 0x8004 prefix is the
// interface-specific facility, so these codes have their meaning only when they come from the
// volume service's interfaces.
constexpr HRESULT VDS_E_NOT_SUPPORTED = static_cast<HRESULT>(0x80042400);
constexpr HRESULT VDS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042405);
constexpr HRESULT VDS_E_INVALID_SPACE = static_cast<HRESULT>(0x80042406);
constexpr HRESULT VDS_E_PARTITION_LIMIT_REACHED = static_cast<HRESULT>(0x80042407);
constexpr HRESULT VDS_E_DEVICE_IN_USE = static_cast<HRESULT>(0x80042413);
constexpr HRESULT VDS_E_INVALID_OPERATION = static_cast<HRESULT>(0x80042415);
constexpr HRESULT VDS_E_PATH_NOT_FOUND = static_cast<HRESULT>(0x80042416);
constexpr HRESULT VDS_E_DISK_NOT_INITIALIZED = static_cast<HRESULT>(0x80042417);
constexpr HRESULT VDS_E_INCOMPATIBLE_FILE_SYSTEM = static_cast<HRESULT>(0x80042425);
// CreatePartitionEx's refusal of a range that an existing partition occupies.
constexpr HRESULT VDS_E_PARTITION_EXISTS_AT_RANGE = static_cast<HRESULT>(0x80042563);

// MBR partition types that hold logical partitions (CHS, LBA, and the Linux one) and get no
// volume; what the core and the Linux service both mean by "extended".
constexpr bool IsMbrExtendedType(BYTE type) { return type == 0x05 || type == 0x0F || type == 0x85; }
// The MBR type of a GPT's protective entry: a table that holds it is read as the front of a GPT.
constexpr BYTE kMbrProtectiveType = 0xEE;

// What IVdsVolumeMF::AddAccessPath takes: at most MAX_PATH - 1 units of well-formed UTF-16
// (every surrogate in its pair), so that no conversion turns it into another path.
inline bool IsValidAccessPath(const WCHAR* path) {
  // Counts UTF-16 units, not characters, so a surrogate pair adds two. The path must not be null;
  // an empty one passes with length 0.
  std::size_t length = 0;
  for (; path[length] != 0; ++length) {
    // Stops an overlong path early instead of scanning to its end. With MAX_PATH at 260, a
    // non-zero unit at index 259 would be the 260th and leave no room for the terminator, so it is
    // refused.
    if (length + 1 >= MAX_PATH) return false;
    WCHAR unit = path[length];
    if (unit >= 0xDC00 && unit < 0xE000) return false;  // a low surrogate without its high one
    if (unit >= 0xD800 && unit < 0xDC00) {
      // Reading one unit ahead stays inside the string, since the current unit is not the
      // terminator. If the next one is the terminator, 0 is below 0xDC00 and the lone high
      // surrogate is refused.
      WCHAR next = path[length + 1];
      if (next < 0xDC00 || next >= 0xE000) return false;
      // Steps over the low half, which the check for a stray low surrogate would otherwise refuse
      // on the next round.
      ++length;
    }
  }
  // Still needed after the check in the loop, because a pair advances by two. With a high
  // surrogate at index 258 and its low one at 259, length goes to 260; if the terminator follows,
  // the loop ends without another check and only this comparison refuses the path.
  return length < MAX_PATH;
}

// Filled in by IVdsDisk::GetProperties. The strings it points to are separate allocations that
// pass to the caller, which releases them with CoTaskMemFree; freeing or dropping the record alone
// leaks them.
struct VDS_DISK_PROP {
  VDS_OBJECT_ID id;
  int status;
  int ReserveMode;
  int health;
  DWORD dwDeviceType;
  DWORD dwMediaType;
  // In bytes. The 16-byte id and five 4-byte fields end at 36, so four bytes of padding precede
  // this field to align it at 40.
  ULONGLONG ullSize;
  ULONG ulBytesPerSector;
  ULONG ulSectorsPerTrack;
  ULONG ulTracksPerCylinder;
  ULONG ulFlags;
  int BusType;
  // Selects the union member below: the signature for VDS_PST_MBR, the GUID for VDS_PST_GPT. Check
  // it before reading either, since they share the same bytes.
  VDS_PARTITION_STYLE PartitionStyle;
  // Takes the size of its larger member, the 16-byte GUID, whichever is in use: it starts at 72,
  // so the first string pointer lies at 88.
  union {
    DWORD dwSignature;
    GUID DiskGuid;
  };
  LPWSTR pwszDiskAddress;
  LPWSTR pwszName;
  LPWSTR pwszFriendlyName;
  LPWSTR pwszAdaptorName;
  LPWSTR pwszDevicePath;
};

struct VDS_VOLUME_PROP {
  VDS_OBJECT_ID id;
  int type;
  int status;
  int health;
  int TransitionState;
  ULONGLONG ullSize;
  ULONG ulFlags;
  int RecommendedFileSystemType;
  LPWSTR pwszName;
};

// Not an extension of VDS_VOLUME_PROP, though the fields agree up to RecommendedFileSystemType:
// offset 48 holds cbUniqueId here and pwszName there. A pointer to one must not be cast to the
// other.
struct VDS_VOLUME_PROP2 {
  VDS_OBJECT_ID id;
  int type;
  int status;
  int health;
  int TransitionState;
  ULONGLONG ullSize;
  ULONG ulFlags;
  int RecommendedFileSystemType;
  // The length in bytes of the buffer at pUniqueId, which is binary data and has no terminator to
  // stop at.
  ULONG cbUniqueId;
  LPWSTR pwszName;
  BYTE* pUniqueId;
};

// IVdsDisk::QueryExtents returns these as an array, so the whole size matters and not only the
// field offsets: memberIdx ends at 76, and the four bytes of tail padding make the stride 80.
struct VDS_DISK_EXTENT {
  VDS_OBJECT_ID diskId;
  VDS_DISK_EXTENT_TYPE type;
  ULONGLONG ullOffset;
  ULONGLONG ullSize;
  VDS_OBJECT_ID volumeId;
  VDS_OBJECT_ID plexId;
  ULONG memberIdx;
};

// The input of IVdsCreatePartitionEx::CreatePartitionEx. style decides which half of the union is
// read, so it has to be set together with the matching half. Both halves start at offset 8,
// aligned for the 64-bit attributes, even though the MBR half holds only single bytes.
struct CREATE_PARTITION_PARAMETERS {
  VDS_PARTITION_STYLE style;
  union {
    struct {
      BYTE partitionType;
      BOOLEAN bootIndicator;
    } MbrPartInfo;
    struct {
      GUID partitionType;
      GUID partitionId;
      ULONGLONG attributes;
      // A fixed array inside the record, not a pointer: 36 units of two bytes, the length of the
      // name in a GPT partition entry.
      WCHAR name[36];
    } GptPartInfo;
  };
};

// Written by IVdsAsync::Wait into the caller's memory. Only the result of creating a partition is
// declared, so cp may be read only when type is VDS_ASYNCOUT_CREATEPARTITION.
struct VDS_ASYNC_OUTPUT {
  VDS_ASYNC_OUTPUT_TYPE type;
  union {
    struct {
      ULONGLONG ullOffset;
      VDS_OBJECT_ID volumeId;
    } cp;
  };
};

// The numbers hold for 8-byte pointers only: five of them from offset 88 end at 128, so a 32-bit
// build stops here. Without the check, a shifted field would compile and be misread by the other
// side.
static_assert(sizeof(VDS_DISK_PROP) == 128 && offsetof(VDS_DISK_PROP, ullSize) == 40 &&
                  offsetof(VDS_DISK_PROP, PartitionStyle) == 68 && offsetof(VDS_DISK_PROP, dwSignature) == 72 &&
                  offsetof(VDS_DISK_PROP, pwszDiskAddress) == 88 && offsetof(VDS_DISK_PROP, pwszName) == 96 &&
                  offsetof(VDS_DISK_PROP, pwszDevicePath) == 120,
              "VDS_DISK_PROP layout");
static_assert(sizeof(VDS_VOLUME_PROP) == 56 && offsetof(VDS_VOLUME_PROP, ullSize) == 32 &&
                  offsetof(VDS_VOLUME_PROP, pwszName) == 48,
              "VDS_VOLUME_PROP layout");
static_assert(sizeof(VDS_VOLUME_PROP2) == 72 && offsetof(VDS_VOLUME_PROP2, cbUniqueId) == 48 &&
                  offsetof(VDS_VOLUME_PROP2, pwszName) == 56 && offsetof(VDS_VOLUME_PROP2, pUniqueId) == 64,
              "VDS_VOLUME_PROP2 layout");
static_assert(sizeof(VDS_DISK_EXTENT) == 80 && offsetof(VDS_DISK_EXTENT, type) == 16 &&
                  offsetof(VDS_DISK_EXTENT, ullOffset) == 24 && offsetof(VDS_DISK_EXTENT, ullSize) == 32 &&
                  offsetof(VDS_DISK_EXTENT, volumeId) == 40 && offsetof(VDS_DISK_EXTENT, plexId) == 56 &&
                  offsetof(VDS_DISK_EXTENT, memberIdx) == 72,
              "VDS_DISK_EXTENT layout");
// Also guards the width of WCHAR: a name of 36 two-byte units from offset 48 ends at 120, while a
// four-byte wchar_t would end it at 192.
static_assert(sizeof(CREATE_PARTITION_PARAMETERS) == 120 &&
                  offsetof(CREATE_PARTITION_PARAMETERS, MbrPartInfo.partitionType) == 8 &&
                  offsetof(CREATE_PARTITION_PARAMETERS, MbrPartInfo.bootIndicator) == 9 &&
                  offsetof(CREATE_PARTITION_PARAMETERS, GptPartInfo.partitionType) == 8 &&
                  offsetof(CREATE_PARTITION_PARAMETERS, GptPartInfo.partitionId) == 24 &&
                  offsetof(CREATE_PARTITION_PARAMETERS, GptPartInfo.attributes) == 40 &&
                  offsetof(CREATE_PARTITION_PARAMETERS, GptPartInfo.name) == 48,
              "CREATE_PARTITION_PARAMETERS layout");
static_assert(sizeof(VDS_ASYNC_OUTPUT) == 32 && offsetof(VDS_ASYNC_OUTPUT, cp.ullOffset) == 8 &&
                  offsetof(VDS_ASYNC_OUTPUT, cp.volumeId) == 16,
              "VDS_ASYNC_OUTPUT layout");

// Declared ahead because the interfaces below name each other in their signatures before they are
// defined.
struct IEnumVdsObject;
struct IVdsService;
struct IVdsPack;
struct IVdsAsync;

// The entry point, created from CLSID_VdsLoader. As in each interface here, IUnknown's three
// methods take slots 0 to 2, so the first method declared is slot 3.
struct IVdsServiceLoader : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE LoadService(LPWSTR machine_name, IVdsService** service) = 0;
};

struct IVdsService : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE IsServiceReady() = 0;
  // Loading the service does not mean it has finished starting. This call blocks until it has and
  // returns the outcome of its start, so it belongs before the first query.
  virtual HRESULT STDMETHODCALLTYPE WaitForServiceReady() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_SERVICE_PROP* properties) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryProviders(DWORD masks, IEnumVdsObject** providers) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryMaskedDisks(IEnumVdsObject** disks) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryUnallocatedDisks(IEnumVdsObject** disks) = 0;
  // Slot 9, after IUnknown's three methods and the six above. The id is passed by value, as a
  // 16-byte structure, so the caller and the implementation must both declare it that way.
  virtual HRESULT STDMETHODCALLTYPE GetObject(VDS_OBJECT_ID id, VDS_OBJECT_TYPE type, IUnknown** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryDriveLetters(WCHAR first, DWORD count, VDS_DRIVE_LETTER_PROP* letters) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryFileSystemTypes(VDS_FILE_SYSTEM_TYPE_PROP** types, LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reenumerate() = 0;
  virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;
  virtual HRESULT STDMETHODCALLTYPE CleanupObsoleteMountPoints() = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(IVdsAdviseSink* sink, DWORD* cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reboot() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearFlags(ULONG flags) = 0;
};

struct IEnumVdsObject : public IUnknown {
  // Can succeed with fewer objects than asked for: S_FALSE marks the end of the enumeration, and
  // it passes SUCCEEDED, so a loop has to test for S_OK or look at *fetched. Each pointer returned
  // carries a reference that the caller releases.
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, IUnknown** objects, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumVdsObject** copy) = 0;
};

struct IVdsProvider : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_PROVIDER_PROP* properties) = 0;
};

// Not derived from IVdsProvider.
struct IVdsSwProvider : public IUnknown {
  // The enumerator yields plain IUnknown pointers; each has to be asked for IVdsPack with
  // QueryInterface before its methods can be called.
  virtual HRESULT STDMETHODCALLTYPE QueryPacks(IEnumVdsObject** packs) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePack(IVdsPack** pack) = 0;
};

struct IVdsPack : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_PACK_PROP* properties) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProvider(IVdsProvider** provider) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryVolumes(IEnumVdsObject** volumes) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryDisks(IEnumVdsObject** disks) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateVolume(int type, VDS_INPUT_DISK* disks, LONG count, ULONG stripe_size,
                                                 IVdsAsync** async) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddDisk(VDS_OBJECT_ID disk, VDS_PARTITION_STYLE style, BOOL as_hot_spare) = 0;
  virtual HRESULT STDMETHODCALLTYPE MigrateDisks(VDS_OBJECT_ID* disks, LONG count, VDS_OBJECT_ID target_pack,
                                                 BOOL force, BOOL query_only, HRESULT* results, BOOL* reboot) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReplaceDisk(VDS_OBJECT_ID old_disk, VDS_OBJECT_ID new_disk, IVdsAsync** async) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveMissingDisk(VDS_OBJECT_ID disk) = 0;
  virtual HRESULT STDMETHODCALLTYPE Recover(IVdsAsync** async) = 0;
};

struct IVdsDisk : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_DISK_PROP* properties) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPack(IVdsPack** pack) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIdentificationData(VDS_LUN_INFORMATION* lun) = 0;
  // Gives back one block holding count records, allocated by the service and released by the
  // caller with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE ConvertStyle(VDS_PARTITION_STYLE style) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearFlags(ULONG flags) = 0;
};

struct IVdsVolume : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PROP* properties) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPack(IVdsPack** pack) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryPlexes(IEnumVdsObject** plexes) = 0;
  virtual HRESULT STDMETHODCALLTYPE Extend(VDS_INPUT_DISK* disks, LONG count, IVdsAsync** async) = 0;
  virtual HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG bytes, IVdsAsync** async) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddPlex(VDS_OBJECT_ID volume, IVdsAsync** async) = 0;
  virtual HRESULT STDMETHODCALLTYPE BreakPlex(VDS_OBJECT_ID plex, IVdsAsync** async) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemovePlex(VDS_OBJECT_ID plex, IVdsAsync** async) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(BOOL force) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG flags, BOOL revert_on_close) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearFlags(ULONG flags) = 0;
};

// A separate interface of the volume object with its own table, where slot 3 is GetProperties2.
// Reach it with QueryInterface; casting an IVdsVolume pointer would call the wrong method.
struct IVdsVolume2 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetProperties2(VDS_VOLUME_PROP2* properties) = 0;
};

struct IVdsVolumeMF : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetFileSystemProperties(VDS_FILE_SYSTEM_PROP* properties) = 0;
  virtual HRESULT STDMETHODCALLTYPE Format(int type, LPWSTR label, DWORD unit_size, BOOL force, BOOL quick,
                                           BOOL compression, IVdsAsync** async) = 0;
  // IsValidAccessPath above states which paths are acceptable here.
  virtual HRESULT STDMETHODCALLTYPE AddAccessPath(LPWSTR path) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryAccessPaths(LPWSTR** paths, LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryReparsePoints(VDS_REPARSE_POINT_PROP** points, LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteAccessPath(LPWSTR path, BOOL force) = 0;
  virtual HRESULT STDMETHODCALLTYPE Mount() = 0;
  virtual HRESULT STDMETHODCALLTYPE Dismount(BOOL force, BOOL permanent) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFileSystemFlags(ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearFileSystemFlags(ULONG flags) = 0;
};

struct IVdsVolumeMF3 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryVolumeGuidPathnames(LPWSTR** paths, ULONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE FormatEx2(LPWSTR file_system, WORD revision, ULONG unit_size, LPWSTR label,
                                              DWORD options, IVdsAsync** async) = 0;
  virtual HRESULT STDMETHODCALLTYPE OfflineVolume() = 0;
};

struct IVdsCreatePartitionEx : public IUnknown {
  // A successful return says only that the work has begun. Whether the partition exists, and its
  // offset and volume id, come from Wait on the returned IVdsAsync.
  virtual HRESULT STDMETHODCALLTYPE CreatePartitionEx(ULONGLONG offset, ULONGLONG size, ULONG align,
                                                      CREATE_PARTITION_PARAMETERS* parameters, IVdsAsync** async) = 0;
};

struct IVdsAsync : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  // Reports two results: the return value says whether the waiting itself worked, *result how the
  // operation ended. Both must be checked before output is used.
  virtual HRESULT STDMETHODCALLTYPE Wait(HRESULT* result, VDS_ASYNC_OUTPUT* output) = 0;
  // Asks for progress without blocking, unlike Wait.
  virtual HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* result, ULONG* percent_completed) = 0;
};

// Being inline constexpr, these identifiers can be defined in a header included by many sources
// and need no separate GUID library to link against.
inline constexpr CLSID CLSID_VdsLoader = {0x9C38ED61, 0xD565, 0x4728, {0xAE, 0xEE, 0xC8, 0x09, 0x52, 0xF0, 0xEC, 0xDE}};
// QueryInterface compares all 16 bytes, so a single wrong digit in one of these shows up only at
// run time, as E_NOINTERFACE.
inline constexpr IID IID_IVdsServiceLoader = {0xE0393303, 0x90D4, 0x4A97, {0xAB, 0x71, 0xE9, 0xB6, 0x71, 0xEE, 0x27, 0x29}};
inline constexpr IID IID_IVdsService = {0x0818A8EF, 0x9BA9, 0x40D8, {0xA6, 0xF9, 0xE2, 0x28, 0x33, 0xCC, 0x77, 0x1E}};
inline constexpr IID IID_IVdsProvider = {0x10C5E575, 0x7984, 0x4E81, {0xA5, 0x6B, 0x43, 0x1F, 0x5F, 0x92, 0xAE, 0x42}};
inline constexpr IID IID_IVdsSwProvider = {0x9AA58360, 0xCE33, 0x4F92, {0xB6, 0x58, 0xED, 0x24, 0xB1, 0x44, 0x25, 0xB8}};
inline constexpr IID IID_IVdsPack = {0x3B69D7F5, 0x9D94, 0x4648, {0x91, 0xCA, 0x79, 0x93, 0x9B, 0xA2, 0x63, 0xBF}};
inline constexpr IID IID_IEnumVdsObject = {0x118610B7, 0x8D94, 0x4030, {0xB5, 0xB8, 0x50, 0x08, 0x89, 0x78, 0x8E, 0x4E}};
inline constexpr IID IID_IVdsDisk = {0x07E5C822, 0xF00C, 0x47A1, {0x8F, 0xCE, 0xB2, 0x44, 0xDA, 0x56, 0xFD, 0x06}};
inline constexpr IID IID_IVdsVolume = {0x88306BB2, 0xE71F, 0x478C, {0x86, 0xA2, 0x79, 0xDA, 0x20, 0x0A, 0x0F, 0x11}};
inline constexpr IID IID_IVdsVolume2 = {0x72AE6713, 0xDCBB, 0x4A03, {0xB3, 0x6B, 0x37, 0x1F, 0x6A, 0xC6, 0xB5, 0x3D}};
inline constexpr IID IID_IVdsVolumeMF = {0xEE2D5DED, 0x6236, 0x4169, {0x93, 0x1D, 0xB9, 0x77, 0x8C, 0xE0, 0x3D, 0xC6}};
inline constexpr IID IID_IVdsVolumeMF3 = {0x6788FAF9, 0x214E, 0x4B85, {0xBA, 0x59, 0x26, 0x69, 0x53, 0x61, 0x6E, 0x09}};
inline constexpr IID IID_IVdsCreatePartitionEx = {0x9882F547, 0xCFC3, 0x420B, {0x97, 0x50, 0x00, 0xDF, 0xBE, 0xC5, 0x06, 0x62}};
inline constexpr IID IID_IVdsAsync = {0xD5D23B6D, 0x5A55, 0x4492, {0x98, 0x89, 0x39, 0x7A, 0x3C, 0x2D, 0x2D, 0xBC}};
