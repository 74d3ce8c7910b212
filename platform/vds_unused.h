// SPDX-License-Identifier: Apache-2.0
// The volume service's methods that the disk library never calls, answered once for
// everything that implements the interfaces (the Linux service and the tests' fake): each
// Vds*Unused fills every such slot of its interface with E_NOTIMPL and leaves the rest,
// and IUnknown, to the class deriving from it. ComInterface names the interface it stands for.
#pragma once

#include "platform/port_only.h"

#include "platform/vds.h"

struct VdsServiceUnused : IVdsService {
  using ComInterface = IVdsService;
  HRESULT STDMETHODCALLTYPE IsServiceReady() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_SERVICE_PROP*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryMaskedDisks(IEnumVdsObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryUnallocatedDisks(IEnumVdsObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObject(VDS_OBJECT_ID, VDS_OBJECT_TYPE, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryDriveLetters(WCHAR, DWORD, VDS_DRIVE_LETTER_PROP*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryFileSystemTypes(VDS_FILE_SYSTEM_TYPE_PROP**, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reenumerate() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Refresh() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CleanupObsoleteMountPoints() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Advise(IVdsAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reboot() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFlags(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearFlags(ULONG) override { return E_NOTIMPL; }
};

struct VdsEnumUnused : IEnumVdsObject {
  using ComInterface = IEnumVdsObject;
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVdsObject**) override { return E_NOTIMPL; }
};

struct VdsSwProviderUnused : IVdsSwProvider {
  using ComInterface = IVdsSwProvider;
  HRESULT STDMETHODCALLTYPE CreatePack(IVdsPack**) override { return E_NOTIMPL; }
};

struct VdsPackUnused : IVdsPack {
  using ComInterface = IVdsPack;
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_PACK_PROP*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetProvider(IVdsProvider**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateVolume(int, VDS_INPUT_DISK*, LONG, ULONG, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddDisk(VDS_OBJECT_ID, VDS_PARTITION_STYLE, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MigrateDisks(VDS_OBJECT_ID*, LONG, VDS_OBJECT_ID, BOOL, BOOL, HRESULT*, BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ReplaceDisk(VDS_OBJECT_ID, VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveMissingDisk(VDS_OBJECT_ID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Recover(IVdsAsync**) override { return E_NOTIMPL; }
};

struct VdsDiskUnused : IVdsDisk {
  using ComInterface = IVdsDisk;
  HRESULT STDMETHODCALLTYPE GetPack(IVdsPack**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIdentificationData(VDS_LUN_INFORMATION*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConvertStyle(VDS_PARTITION_STYLE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFlags(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearFlags(ULONG) override { return E_NOTIMPL; }
};

struct VdsVolumeUnused : IVdsVolume {
  using ComInterface = IVdsVolume;
  HRESULT STDMETHODCALLTYPE GetPack(IVdsPack**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPlexes(IEnumVdsObject**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Extend(VDS_INPUT_DISK*, LONG, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddPlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BreakPlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemovePlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Delete(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFlags(ULONG, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearFlags(ULONG) override { return E_NOTIMPL; }
};

struct VdsVolumeMFUnused : IVdsVolumeMF {
  using ComInterface = IVdsVolumeMF;
  HRESULT STDMETHODCALLTYPE GetFileSystemProperties(VDS_FILE_SYSTEM_PROP*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Format(int, LPWSTR, DWORD, BOOL, BOOL, BOOL, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryAccessPaths(LPWSTR**, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryReparsePoints(VDS_REPARSE_POINT_PROP**, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteAccessPath(LPWSTR, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Mount() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Dismount(BOOL, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFileSystemFlags(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearFileSystemFlags(ULONG) override { return E_NOTIMPL; }
};

struct VdsVolumeMF3Unused : IVdsVolumeMF3 {
  using ComInterface = IVdsVolumeMF3;
  HRESULT STDMETHODCALLTYPE FormatEx2(LPWSTR, WORD, ULONG, LPWSTR, DWORD, IVdsAsync**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OfflineVolume() override { return E_NOTIMPL; }
};

struct VdsAsyncUnused : IVdsAsync {
  using ComInterface = IVdsAsync;
  HRESULT STDMETHODCALLTYPE Cancel() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT*, ULONG*) override { return E_NOTIMPL; }
};
