// SPDX-License-Identifier: Apache-2.0
// The service object's connection, its object lists and the GUID text forms.
#include "disk/vds_service.h"

#include <cstdio>

#include "disk/vds_com.h"
#include "disk/vds_records.h"
#include "log/log.h"

namespace Tivolan {

namespace {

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

template <typename ListedDisk>
void ListDisk(IVdsDisk* disk, std::vector<ListedDisk>* listed) {
  DiskProperties properties(disk);
  const WCHAR* name = SUCCEEDED(properties.result()) ? properties.prop().pwszName : nullptr;
  listed->push_back({properties.result(), name ? name : std::basic_string<WCHAR>(), name != nullptr});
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

// Releases every member in list order, then empties the list.
template <typename T>
void ClearObjectList(ObjectList<T>& list) {
  for (ComPtr<T>& member : list) member.Reset();
  list.clear();
}

// Rebuilds list from the enumerations that query gives for each parent, in parent order; a
// parent whose query fails contributes nothing and one error line.
template <typename Parent, typename T, typename Query, typename OnAdded>
void RefillFromParents(const char* scope, const char* query_error, const ObjectList<Parent>& parents, Query query,
                       REFIID iid, ObjectList<T>* list, OnAdded on_added) {
  ClearObjectList(*list);
  for (const ComPtr<Parent>& parent : parents) {
    ComPtr<IEnumVdsObject> enumeration;
    HRESULT result = query(parent.get(), enumeration.Put());
    AppendEnumerated(scope, query_error, result, enumeration.get(), iid, list, on_added);
  }
}

}  // namespace

CVdsService::CVdsService() { EnterComAndLoadService(); }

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
void CVdsService::EnterComAndLoadService() {
  HRESULT result = VdsCom().initialize(nullptr, COINIT_MULTITHREADED);
  com_initialized = SUCCEEDED(result);  // S_FALSE too: this thread was already in the MTA
  if (com_initialized)
    LoadReadyService();
  else
    LogError(kInitScope, "Unable to CoInitialize:%d", result);
}

void CVdsService::LoadReadyService() {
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

void CVdsService::RefreshProvidersAndPacks() {
  ClearObjectList(sw_providers);
  if (vds_service) {  // else the constructor has logged why
    ComPtr<IEnumVdsObject> enumeration;
    HRESULT result = vds_service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, enumeration.Put());
    const char* scope = "Tivolan::CVdsService::InitVdsSwProvider";
    AppendEnumerated(scope, "Unable to QueryProviders:%d or enum obj is null", result, enumeration.get(),
                     IID_IVdsSwProvider, &sw_providers,
                     [scope](IVdsSwProvider*) { LogInfo(scope, "Get vds sw provider"); });
  }
  const char* scope = "Tivolan::CVdsService::InitVdsSwPack";
  RefillFromParents(
      scope, "Unable to QueryPacks:%d or enum obj is null", sw_providers,
      [](IVdsSwProvider* provider, IEnumVdsObject** packs) { return provider->QueryPacks(packs); }, IID_IVdsPack,
      &packs, [scope](IVdsPack*) { LogInfo(scope, "Get vds pack"); });
}

namespace {

HRESULT QueryDisksOf(IVdsPack* pack, IEnumVdsObject** disks) { return pack->QueryDisks(disks); }
HRESULT QueryVolumesOf(IVdsPack* pack, IEnumVdsObject** volumes) { return pack->QueryVolumes(volumes); }

}  // namespace

void CVdsService::RefreshDisks() {
  RefreshProvidersAndPacks();
  listed_disks.clear();
  RefillFromParents("Tivolan::CVdsService::InitVdsDisk", "Unable to QueryDisks:%d or enum obj is null", packs,
                    QueryDisksOf, IID_IVdsDisk, &disks, [this](IVdsDisk* disk) { ListDisk(disk, &listed_disks); });
}

void CVdsService::RefreshVolumes() {
  RefreshProvidersAndPacks();
  RefillFromParents("Tivolan::CVdsService::InitVdsVolume", "Unable to QueryVolumes:%d or enum obj is null", packs,
                    QueryVolumesOf, IID_IVdsVolume, &volumes, LogVolume);
}

void CVdsService::RefreshVolumes2() {
  RefreshProvidersAndPacks();
  RefillFromParents("Tivolan::CVdsService::InitVdsVolume2", "Unable to QueryVolumes:%d or enum obj is null", packs,
                    QueryVolumesOf, IID_IVdsVolume2, &volumes2, [](IVdsVolume2*) {});
}

std::string CVdsService::GuidToString(const GUID& guid) {
  char text[64] = {};
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

}  // namespace Tivolan
