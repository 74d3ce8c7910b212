// SPDX-License-Identifier: Apache-2.0
// The service object's connection, its object lists and the GUID text forms.
#include "disk/vds_service.h"

#include <cstdio>

#include "disk/vds_com.h"
#include "disk/vds_records.h"
#include "log/log.h"

namespace Tivolan {

namespace {

// Log scopes and messages are fixed texts (hosts and tools read them), misspellings included.
const char kInitScope[] = "Tivolan::CVdsService::Init";

// A walk whose Next gives no object this many times in a row (failures or null objects)
// is abandoned: a broken enumerator must not hold the host's thread for ever.
constexpr int kMaxEmptyNextInARow = 16;

// Appends to list every enumerated object that offers iid, running on_added on each first.
template <typename T, typename OnAdded>
void WalkEnumeration(const char* scope, IEnumVdsObject* enumeration, REFIID iid, ObjectList<T>* list,
                     OnAdded on_added) {
  HRESULT result = S_OK;
  for (int empty_in_a_row = 0; empty_in_a_row < kMaxEmptyNextInARow;) {
    ComPtr<IUnknown> object;
    ULONG fetched = 0;
    result = enumeration->Next(1, object.Put(), &fetched);
    if (result == S_FALSE) return;
    if (FAILED(result) || !object) {
      ++empty_in_a_row;
      continue;
    }
    empty_in_a_row = 0;
    ComPtr<T> wanted;
    if (FAILED(QueryInterfaceInto(object.get(), iid, &wanted)) || !wanted) continue;
    on_added(wanted.get());
    list->push_back(std::move(wanted));
  }
  LogError(scope, "Next gave no object %d times in a row, last:%d; enumeration abandoned", kMaxEmptyNextInARow,
           result);
}

// One parent's contribution to a refresh: the enumeration its query gave, or one error line.
template <typename T, typename OnAdded>
void AppendEnumerated(const char* scope, const char* query_error, HRESULT query_result,
                      IEnumVdsObject* enumeration, REFIID iid, ObjectList<T>* list, OnAdded on_added) {
  if (FAILED(query_result) || !enumeration) {
    LogError(scope, query_error, query_result);
    return;
  }
  WalkEnumeration(scope, enumeration, iid, list, on_added);
}

void LogDisk(IVdsDisk* disk) {
  DiskProperties properties(disk);
  if (SUCCEEDED(properties.result()))
    LogInfo("Tivolan::CVdsService::InitVdsDisk", "Get vds disk: %ws", properties.prop().pwszName);
}

void LogVolume(IVdsVolume* volume) {
  VolumeProperties properties(volume);
  if (SUCCEEDED(properties.result()))
    // The comma is U+FF0C in code page 936 (A3 AC), carried into the log as it stands.
    LogInfo("Tivolan::CVdsService::InitVdsVolume", "Get vds volume: %s\xA3\xAC name : %ws",
            CVdsService::GuidToString(properties.prop().id).c_str(), properties.prop().pwszName);
}

int HexDigitValue(WCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to width hex digits, at least one, as a "%0<width>x" conversion does.
bool ReadHex(LPCWSTR* text, int width, uint32_t* value) {
  uint32_t number = 0;
  int digits = 0;
  for (LPCWSTR p = *text; digits < width; ++p, ++digits) {
    int digit = HexDigitValue(*p);
    if (digit < 0) break;
    number = number * 16 + static_cast<uint32_t>(digit);
  }
  *text += digits;
  *value = number;
  return digits > 0;
}

}  // namespace

CVdsService::CVdsService() : msr_partition_type{}, basic_data_partition_type{} { Init(); }

CVdsService::~CVdsService() {
  ClearObjectList(volumes);
  ClearObjectList(volumes2);
  ClearObjectList(disks);
  ClearObjectList(packs);
  ClearObjectList(sw_providers);
  vds_service.Reset();
  if (com_initialized) VdsCom().uninitialize();
  // The lists' storage goes with the members, volumes2 first and sw_providers last.
}

// Runs from the constructor only: the service pointer is null and every list empty here.
void CVdsService::Init() {
  HRESULT result = VdsCom().initialize(nullptr, COINIT_MULTITHREADED);
  com_initialized = SUCCEEDED(result);  // S_FALSE too: this thread was already in the MTA
  if (com_initialized)
    ConnectService();
  else
    LogError(kInitScope, "Unable to CoInitialize:%d", result);
  msr_partition_type = GUID{};
  StringToGuid(WSTR("e3c9e316-0b5c-4db8-817d-f92df00215ae"), &msr_partition_type);
  basic_data_partition_type = GUID{};
  StringToGuid(WSTR("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"), &basic_data_partition_type);
}

void CVdsService::ConnectService() {
  ComPtr<IVdsServiceLoader> loader;
  HRESULT result = VdsCom().create_instance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader,
                                            reinterpret_cast<LPVOID*>(loader.Put()));
  if (FAILED(result)) {
    LogError(kInitScope, "Unable to CoCreateInstance:%d", result);
    return;
  }
  result = loader->LoadService(nullptr, vds_service.Put());
  loader.Reset();
  if (FAILED(result)) {
    vds_service.Reset();
    LogError(kInitScope, "Unable to LoadService:%d", result);
    return;
  }
  result = vds_service->WaitForServiceReady();
  if (FAILED(result)) {
    LogError(kInitScope, "Unable to WaitForServiceReady:%d", result);
    vds_service.Reset();
    return;
  }
  LogInfo(kInitScope, "VDS Service Loaded");
}

void CVdsService::InitVdsSwProvider() {
  ClearObjectList(sw_providers);
  if (!vds_service) return;  // Init has logged why
  ComPtr<IEnumVdsObject> enumeration;
  HRESULT result = vds_service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, enumeration.Put());
  const char* scope = "Tivolan::CVdsService::InitVdsSwProvider";
  AppendEnumerated(scope, "Unable to QueryProviders:%d or enum obj is null", result, enumeration.get(),
                   IID_IVdsSwProvider, &sw_providers,
                   [scope](IVdsSwProvider*) { LogInfo(scope, "Get vds sw provider"); });
}

void CVdsService::InitVdsSwPack() {
  ClearObjectList(packs);
  const char* scope = "Tivolan::CVdsService::InitVdsSwPack";
  for (const ComPtr<IVdsSwProvider>& provider : sw_providers) {
    ComPtr<IEnumVdsObject> enumeration;
    HRESULT result = provider->QueryPacks(enumeration.Put());
    AppendEnumerated(scope, "Unable to QueryPacks:%d or enum obj is null", result, enumeration.get(), IID_IVdsPack,
                     &packs, [scope](IVdsPack*) { LogInfo(scope, "Get vds pack"); });
  }
}

void CVdsService::InitVdsDisk(IVdsPack* pack) {
  ComPtr<IEnumVdsObject> enumeration;
  HRESULT result = pack->QueryDisks(enumeration.Put());
  AppendEnumerated("Tivolan::CVdsService::InitVdsDisk", "Unable to QueryDisks:%d or enum obj is null", result,
                   enumeration.get(), IID_IVdsDisk, &disks, LogDisk);
}

void CVdsService::InitVdsVolume(IVdsPack* pack) {
  ComPtr<IEnumVdsObject> enumeration;
  HRESULT result = pack->QueryVolumes(enumeration.Put());
  AppendEnumerated("Tivolan::CVdsService::InitVdsVolume", "Unable to QueryVolumes:%d or enum obj is null", result,
                   enumeration.get(), IID_IVdsVolume, &volumes, LogVolume);
}

void CVdsService::InitVdsVolume2() {
  InitVdsSwProvider();
  InitVdsSwPack();
  ClearObjectList(volumes2);
  for (const ComPtr<IVdsPack>& pack : packs) {
    ComPtr<IEnumVdsObject> enumeration;
    HRESULT result = pack->QueryVolumes(enumeration.Put());
    AppendEnumerated("Tivolan::CVdsService::InitVdsVolume2", "Unable to QueryVolumes:%d or enum obj is null", result,
                     enumeration.get(), IID_IVdsVolume2, &volumes2, [](IVdsVolume2*) {});
  }
}

void CVdsService::RefreshDisks() {
  InitVdsSwProvider();
  InitVdsSwPack();
  ClearObjectList(disks);
  for (const ComPtr<IVdsPack>& pack : packs) InitVdsDisk(pack.get());
}

void CVdsService::RefreshVolumes() {
  InitVdsSwProvider();
  InitVdsSwPack();
  ClearObjectList(volumes);
  for (const ComPtr<IVdsPack>& pack : packs) InitVdsVolume(pack.get());
}

std::string CVdsService::GuidToString(const GUID& guid) {
  char text[64] = {};
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

void CVdsService::StringToGuid(LPCWSTR text, GUID* guid) {
  // Fields in order with their widths; a hyphen comes before fields 1, 2, 3 and 5.
  constexpr int kWidths[11] = {8, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2};
  uint32_t fields[11] = {};
  for (int i = 0; i < 11; ++i) {
    bool hyphen_before = i == 1 || i == 2 || i == 3 || i == 5;
    if (hyphen_before && *text++ != '-') break;
    if (!ReadHex(&text, kWidths[i], &fields[i])) break;
  }
  guid->Data1 = fields[0];
  guid->Data2 = static_cast<uint16_t>(fields[1]);
  guid->Data3 = static_cast<uint16_t>(fields[2]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(fields[3 + i]);
}

}  // namespace Tivolan
