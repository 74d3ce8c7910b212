// SPDX-License-Identifier: Apache-2.0
#include "tests/fakes/fake_vds.h"

#include <algorithm>
#include <cstring>

#include "disk/vds_com.h"
#ifndef _WIN32
#include "platform/posix/windows_calls.h"  // CoTaskMemAlloc; on Windows <objbase.h>
#endif

namespace fake_vds {

namespace {

// Plays the volume service as a graph of scripted COM objects. A call enters through the COM
// functions, reaches the loader and the service, then goes down through providers and packs to
// disks and volumes, each successful query answered by a new enumeration. The FakeVds owns the
// objects until it dies, so reaching zero references destroys nothing and a late call can still be
// noted. Blocks it allocates are tracked until they come back. Outstanding sums up both and has to
// be read while the FakeVds lives.
bool Listed(const std::vector<IID>& iids, REFIID iid) {
  return std::any_of(iids.begin(), iids.end(), [&](const IID& listed) { return IsEqualGUID(listed, iid); });
}

// Answers a parent's query as scripted; the enumeration goes out with one reference.
HRESULT Enumerate(FakeVds* vds, const Query& query, IEnumVdsObject** out) {
  *out = nullptr;
  // A scripted success with null_enumeration leaves the caller a success code and a null pointer.
  if (FAILED(query.result) || query.null_enumeration) return query.result;
  // The enumeration copies the query, so steps added to the parent later show only in the next
  // query, which starts again at the first step.
  FakeEnumeration* enumeration = vds->Make<FakeEnumeration>(query);
  enumeration->HandOut();
  *out = enumeration;
  return query.result;
}

}  // namespace

FakeVds* FakeVds::current = nullptr;

// ---- reference counting ----

IUnknown* FakeObject::HandOut() {
  // No Use() here: a new object has zero references, and its first handing out would be noted as a
  // misuse.
  ++references_;
  return Self();
}

HRESULT FakeObject::Answer(REFIID iid, void** out) {
  Use();
  if (!out) return E_POINTER;
  *out = nullptr;
  // An interface in both lists is refused, since this test comes first.
  if (Listed(refused, iid)) return E_NOINTERFACE;
  if (Listed(null_answers, iid)) return S_OK;
  void* found = Interface(iid);
  if (!found) return E_NOINTERFACE;
  // Counted only when a pointer really goes out; the refused and null answers above owe no
  // Release.
  ++references_;
  *out = found;
  return S_OK;
}

ULONG FakeObject::AddReference() {
  Use();
  return static_cast<ULONG>(++references_);
}

ULONG FakeObject::ReleaseReference() {
  // The count stops at zero, so a surplus release adds a note and cannot cancel out a reference
  // handed out later.
  if (references_ <= 0) {
    vds_->NoteMisuse(label_ + " released once too often");
    return 0;
  }
  return static_cast<ULONG>(--references_);
}

void FakeObject::Use() {
  if (references_ <= 0) vds_->NoteMisuse(label_ + " used after its last release");
}

// ---- the objects ----

HRESULT FakeEnumeration::Next(ULONG count, IUnknown** objects, ULONG* fetched) {
  Use();
  ++next_calls;
  if (count != 1) vds_->NoteMisuse("Next asked for more than one object");
  *objects = nullptr;
  *fetched = 0;
  // With two steps, calls one and two give them and the third, like those after it, gives S_FALSE,
  // or E_FAIL when never_ends is set.
  if (position_ >= query_.steps.size()) return query_.never_ends ? E_FAIL : S_FALSE;
  const Step& step = query_.steps[position_++];
  // The object and the result are scripted apart: a step can succeed with no object and a fetched
  // count of 0, or fail and still hand out an object that must be released.
  if (step.object) {
    *objects = step.object->HandOut();
    *fetched = 1;
  }
  return step.result;
}

// Returns at once. Its return value tells how the wait went and *result how the operation went, so
// either can fail alone.
HRESULT FakeAsync::Wait(HRESULT* result, VDS_ASYNC_OUTPUT* output) {
  Use();
  *result = operation_result;
  output->type = output_type;
  output->cp.ullOffset = 0;
  output->cp.volumeId = volume_id;
  return wait_result;
}

HRESULT FakeVolume::GetProperties(VDS_VOLUME_PROP* properties) {
  Use();
  if (FAILED(properties_result)) return properties_result;
  properties->id = id;
  properties->pwszName = vds_->AllocateText(name);
  return properties_result;
}

HRESULT FakeVolume::GetProperties2(VDS_VOLUME_PROP2* properties) {
  Use();
  // Taken before the failure check, so a failing call records it too.
  references_when_asked = references();
  if (FAILED(properties2_result)) return properties2_result;
  properties->id = id;
  properties->pwszName = vds_->AllocateText(name);
  properties->cbUniqueId = static_cast<ULONG>(unique_id.size());
  // An empty unique_id still gives a block the caller must free, with cbUniqueId 0.
  properties->pUniqueId = static_cast<BYTE*>(vds_->Allocate(unique_id.size()));
  std::copy(unique_id.begin(), unique_id.end(), properties->pUniqueId);
  return properties2_result;
}

HRESULT FakeVolume::AddAccessPath(LPWSTR path) {
  Use();
  references_when_asked = references();
  added_access_paths.push_back(path);
  return access_path_result;
}

HRESULT FakeVolume::QueryVolumeGuidPathnames(LPWSTR** list, ULONG* count) {
  Use();
  *list = nullptr;
  *count = 0;
  if (FAILED(paths_result)) return paths_result;
  // An empty list still comes as an array the caller must free.
  *list = static_cast<LPWSTR*>(vds_->Allocate(sizeof(LPWSTR) * std::max<std::size_t>(paths.size(), 1)));
  for (const Text& path : paths) (*list)[(*count)++] = vds_->AllocateText(path);
  return paths_result;
}

// The nested Make finishes before Make<FakeDisk> appends the disk, so the async object precedes
// its disk in objects_ and back() is still the disk when the outer Make returns.
FakeDisk::FakeDisk(FakeVds* vds, std::string label)
    : Fake(vds, std::move(label)), async(vds->Make<FakeAsync>()) {}

HRESULT FakeDisk::GetProperties(VDS_DISK_PROP* properties) {
  Use();
  if (FAILED(properties_result)) return properties_result;
  properties->pwszDiskAddress = vds_->AllocateText(WSTR("Port0Path0Target0Lun0"));
  properties->pwszName = vds_->AllocateText(name);
  properties->pwszFriendlyName = vds_->AllocateText(WSTR("Test disk"));
  properties->pwszAdaptorName = vds_->AllocateText(WSTR("Test adaptor"));
  properties->pwszDevicePath = vds_->AllocateText(WSTR("\\\\?\\test#disk"));
  return properties_result;
}

HRESULT FakeDisk::QueryExtents(VDS_DISK_EXTENT** list, LONG* count) {
  Use();
  ++extents_calls;
  *list = nullptr;
  *count = 0;
  if (FAILED(extents_result)) return extents_result;
  *list = static_cast<VDS_DISK_EXTENT*>(vds_->Allocate(sizeof(VDS_DISK_EXTENT) * std::max<std::size_t>(extents.size(), 1)));
  std::copy(extents.begin(), extents.end(), *list);
  *count = static_cast<LONG>(extents.size());
  return extents_result;
}

HRESULT FakeDisk::CreatePartitionEx(ULONGLONG offset, ULONGLONG size, ULONG align,
                                    CREATE_PARTITION_PARAMETERS* parameters, IVdsAsync** out) {
  Use();
  ++create_calls;
  created_offset = offset;
  created_size = size;
  created_align = align;
  std::memcpy(&created_params, parameters, sizeof(created_params));
  *out = nullptr;
  // Independent of create_result: a failed creation may still hand out the async object, and a
  // successful one may not.
  if (create_gives_async) {
    async->HandOut();
    *out = async;
  }
  return create_result;
}

HRESULT FakePack::QueryVolumes(IEnumVdsObject** out) {
  Use();
  return Enumerate(vds_, volumes, out);
}

HRESULT FakePack::QueryDisks(IEnumVdsObject** out) {
  Use();
  return Enumerate(vds_, disks, out);
}

HRESULT FakeProvider::QueryPacks(IEnumVdsObject** out) {
  Use();
  return Enumerate(vds_, packs, out);
}

HRESULT FakeService::WaitForServiceReady() {
  Use();
  return wait_result;
}

HRESULT FakeService::QueryProviders(DWORD masks, IEnumVdsObject** out) {
  Use();
  ++query_provider_calls;
  last_provider_mask = masks;
  return Enumerate(vds_, providers, out);
}

HRESULT FakeLoader::LoadService(LPWSTR machine_name, IVdsService** out) {
  Use();
  machine_name_given = machine_name != nullptr;
  *out = nullptr;
  if (FAILED(load_result)) return load_result;
  *out = static_cast<IVdsService*>(vds_->service);
  vds_->service->HandOut();
  return load_result;
}

// ---- the COM seam ----

struct FakeCom {
  static HRESULT Initialize(LPVOID, DWORD co_init) {
    FakeVds* vds = FakeVds::current;
    ++vds->initialize_calls;
    if (co_init != COINIT_MULTITHREADED) vds->NoteMisuse("CoInitializeEx outside the multithreaded apartment");
    // S_FALSE also counts as success, because COM wants a CoUninitialize for it as well.
    if (SUCCEEDED(vds->initialize_result)) ++vds->com_depth_;
    return vds->initialize_result;
  }
  static void Uninitialize() {
    FakeVds* vds = FakeVds::current;
    ++vds->uninitialize_calls;
    // The depth stays negative: an extra call at 0 makes it -1, the next successful initialize
    // brings it to 0, and CreateInstance then still answers CO_E_NOTINITIALIZED.
    if (--vds->com_depth_ < 0) vds->NoteMisuse("CoUninitialize without CoInitializeEx");
  }
  static HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object) {
    FakeVds* vds = FakeVds::current;
    ++vds->create_calls;
    // With &= one wrong call keeps the flag false, whatever later calls pass.
    vds->create_arguments_right &= IsEqualGUID(clsid, CLSID_VdsLoader) && !outer &&
                                   context == CLSCTX_LOCAL_SERVER && IsEqualGUID(iid, IID_IVdsServiceLoader);
    *object = nullptr;
    if (vds->com_depth_ <= 0) return CO_E_NOTINITIALIZED;
    if (FAILED(vds->create_result)) return vds->create_result;
    vds->loader->HandOut();
    *object = static_cast<IVdsServiceLoader*>(vds->loader);
    return vds->create_result;
  }
  static void Free(LPVOID memory) { FakeVds::current->Free(memory); }
};

namespace {
Tivolan::VdsComFunctions FakeComTable() {
  Tivolan::VdsComFunctions com = {};
  com.initialize = FakeCom::Initialize;
  com.uninitialize = FakeCom::Uninitialize;
  com.create_instance = FakeCom::CreateInstance;
  com.free_memory = FakeCom::Free;
  return com;
}


}  // namespace

// ---- the graph ----

FakeVds::FakeVds() : com_(FakeComTable()) {
  loader = Make<FakeLoader>();  // after objects_ exists
  service = Make<FakeService>();
  // The COM functions are static and find their fake only through this pointer, so it must be set
  // before the first COM call.
  current = this;
}

FakeVds::~FakeVds() {
  current = nullptr;
  // Frees directly, since Free() would erase from the set while this loop walks it.
  for (void* block : live_blocks_) CoTaskMemFree(block);
}

FakeProvider* FakeVds::AddProvider() {
  auto* provider = Make<FakeProvider>("provider " + std::to_string(service->providers.steps.size()));
  service->providers.steps.push_back({S_OK, provider});
  return provider;
}

// The number is the step count before the append, so the first pack of the first provider is
// "provider 0 pack 0".
FakePack* FakeVds::AddPack(FakeProvider* provider) {
  auto* pack = Make<FakePack>(provider->label() + " pack " + std::to_string(provider->packs.steps.size()));
  provider->packs.steps.push_back({S_OK, pack});
  return pack;
}

FakeDisk* FakeVds::AddDisk(FakePack* pack, const Text& name) {
  auto* disk = Make<FakeDisk>(pack->label() + " disk " + std::to_string(pack->disks.steps.size()));
  disk->name = name;
  pack->disks.steps.push_back({S_OK, disk});
  return disk;
}

FakeVolume* FakeVds::AddVolume(FakePack* pack, const GUID& id, std::vector<Text> paths) {
  auto* volume = Make<FakeVolume>(pack->label() + " volume " + std::to_string(pack->volumes.steps.size()));
  volume->id = id;
  // Names count from 1 and start again in each pack, so the first volumes of two packs share a
  // name ending in 1; their ids and labels tell them apart.
  volume->name = WSTR("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume") + Text(1, WCHAR('1' + pack->volumes.steps.size()));
  volume->paths = std::move(paths);
  pack->volumes.steps.push_back({S_OK, volume});
  return volume;
}

std::string FakeVds::Outstanding() const {
  std::string report;
  for (const auto& object : objects_)
    if (object->references() != 0)
      report += object->label() + " holds " + std::to_string(object->references()) + " reference(s); ";
  if (!live_blocks_.empty()) report += std::to_string(live_blocks_.size()) + " block(s) not freed; ";
  if (com_depth_ != 0) report += "COM entered " + std::to_string(com_depth_) + " time(s) more than left; ";
  // Misuse notes are never cleared, so a misuse shows even when all counts end balanced.
  for (const std::string& note : misuse_notes_) report += note + "; ";
  return report;
}

void* FakeVds::Allocate(std::size_t bytes) {
  // A request for 0 bytes takes one, so an empty array is still a block to track and free.
  void* block = CoTaskMemAlloc(bytes ? bytes : 1);
  live_blocks_.insert(block);
  ++allocations;
  return block;
}

LPWSTR FakeVds::AllocateText(const Text& text) {
  // One more WCHAR for the terminator: "Test disk" has 9 characters and takes 10.
  auto* copy = static_cast<LPWSTR>(Allocate((text.size() + 1) * sizeof(WCHAR)));
  std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
  return copy;
}

void FakeVds::Free(void* memory) {
  if (!memory) return;
  // An unknown pointer never reaches CoTaskMemFree, so a double free becomes a note instead of
  // damaging the heap.
  if (live_blocks_.erase(memory) == 0) {
    NoteMisuse("a block freed that the service did not hand out, or freed twice");
    return;
  }
  CoTaskMemFree(memory);
}

void FakeVds::NoteMisuse(const std::string& what) { misuse_notes_.push_back(what); }

GUID TestGuid(uint8_t seed) {
  GUID guid;
  std::memset(&guid, seed, sizeof(guid));
  return guid;
}

}  // namespace fake_vds
