// SPDX-License-Identifier: Apache-2.0
// A scriptable volume service for the tests of the service object: an object graph of
// loader, service, providers, packs, disks and volumes behind the real interfaces, with a
// switch for each failure the service can show. It counts every reference and every
// CoTaskMem block it hands out and what comes back, and flags calls on objects whose
// references were all given back. Installed through the service object's COM seam for
// its lifetime (one at a time).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/vds_com.h"
#include "platform/com_object.h"
#include "platform/vds_unused.h"
#include "tests/common/scoped_install.h"

namespace fake_vds {

using Text = std::basic_string<WCHAR>;

class FakeVds;

// What one Next call hands back: its result and an object (handed out with a reference).
class FakeObject;
struct Step {
  HRESULT result = S_OK;
  FakeObject* object = nullptr;
};

// A parent's query for an enumeration: its result, whether it succeeds with no
// enumeration, and what the enumeration's Next calls give, then S_FALSE (or, when
// never_ends, failures for ever).
struct Query {
  HRESULT result = S_OK;
  bool null_enumeration = false;
  std::vector<Step> steps;
  bool never_ends = false;
};

class FakeObject {
 public:
  FakeObject(FakeVds* vds, std::string label) : vds_(vds), label_(std::move(label)) {}
  virtual ~FakeObject() = default;
  FakeObject(const FakeObject&) = delete;
  FakeObject& operator=(const FakeObject&) = delete;

  const std::string& label() const { return label_; }
  int references() const { return references_; }
  // The object as its first interface, with one more reference.
  IUnknown* HandOut();
  // QueryInterface answers for these: refused (E_NOINTERFACE), or success with null.
  std::vector<IID> refused;
  std::vector<IID> null_answers;
  virtual IUnknown* Self() = 0;

 protected:
  // The interface asked for (IID_IUnknown: Self()), or null.
  virtual void* Interface(REFIID iid) = 0;
  HRESULT Answer(REFIID iid, void** out);
  ULONG AddReference();
  ULONG ReleaseReference();
  // Every method calls this: a call after the last release is a misuse.
  void Use();
  FakeVds* vds_;

 private:
  std::string label_;
  int references_ = 0;
};

// A fake offering the listed interfaces, the first answering for IUnknown: ComObject finds
// the interface; FakeObject counts the references and answers as scripted.
template <typename First, typename... Rest>
class Fake : public FakeObject, public ComObject<First, Rest...> {
 public:
  Fake(FakeVds* vds, std::string label) : FakeObject(vds, std::move(label)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return Answer(iid, out); }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddReference(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseReference(); }
  IUnknown* Self() override { return static_cast<typename InterfaceOf<First>::Type*>(this); }

 protected:
  void* Interface(REFIID iid) override { return this->FindInterface(iid); }
};

class FakeEnumeration : public Fake<VdsEnumUnused> {
 public:
  FakeEnumeration(FakeVds* vds, const Query& query) : Fake(vds, "enumeration"), query_(query) {}
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IUnknown** objects, ULONG* fetched) override;
  int next_calls = 0;


 private:
  Query query_;
  std::size_t position_ = 0;
};

class FakeAsync : public Fake<VdsAsyncUnused> {
 public:
  explicit FakeAsync(FakeVds* vds) : Fake(vds, "async") {}
  HRESULT STDMETHODCALLTYPE Wait(HRESULT* result, VDS_ASYNC_OUTPUT* output) override;
  HRESULT wait_result = S_OK;
  HRESULT operation_result = S_OK;
  VDS_ASYNC_OUTPUT_TYPE output_type = VDS_ASYNCOUT_CREATEPARTITION;
  GUID volume_id{};

};

class FakeVolume : public Fake<VdsVolumeUnused, IVdsVolume2, VdsVolumeMFUnused, VdsVolumeMF3Unused> {
 public:
  FakeVolume(FakeVds* vds, std::string label) : Fake(vds, std::move(label)) {}
  // IVdsVolume
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PROP* properties) override;
  // IVdsVolume2
  HRESULT STDMETHODCALLTYPE GetProperties2(VDS_VOLUME_PROP2* properties) override;
  // IVdsVolumeMF
  HRESULT STDMETHODCALLTYPE AddAccessPath(LPWSTR path) override;
  // IVdsVolumeMF3
  HRESULT STDMETHODCALLTYPE QueryVolumeGuidPathnames(LPWSTR** paths, ULONG* count) override;

  GUID id{};
  Text name;
  std::vector<Text> paths;
  std::vector<BYTE> unique_id;
  HRESULT properties_result = S_OK;
  HRESULT properties2_result = S_OK;
  HRESULT paths_result = S_OK;
  HRESULT access_path_result = S_OK;
  std::vector<Text> added_access_paths;
  // References held on the volume when GetProperties2 or AddAccessPath last ran.
  int references_when_asked = 0;

};

class FakeDisk : public Fake<VdsDiskUnused, IVdsCreatePartitionEx> {
 public:
  FakeDisk(FakeVds* vds, std::string label);
  HRESULT STDMETHODCALLTYPE GetProperties(VDS_DISK_PROP* properties) override;
  HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) override;
  HRESULT STDMETHODCALLTYPE CreatePartitionEx(ULONGLONG offset, ULONGLONG size, ULONG align,
                                              CREATE_PARTITION_PARAMETERS* parameters, IVdsAsync** async) override;

  Text name;
  HRESULT properties_result = S_OK;
  std::vector<VDS_DISK_EXTENT> extents;
  HRESULT extents_result = S_OK;
  int extents_calls = 0;
  // The creation: its result, whether it hands out the async object, and what it was asked.
  HRESULT create_result = S_OK;
  bool create_gives_async = true;
  FakeAsync* async;
  int create_calls = 0;
  ULONGLONG created_offset = 0, created_size = 0;
  ULONG created_align = 1;
  CREATE_PARTITION_PARAMETERS created_params{};

};

class FakePack : public Fake<VdsPackUnused> {
 public:
  FakePack(FakeVds* vds, std::string label) : Fake(vds, std::move(label)) {}
  HRESULT STDMETHODCALLTYPE QueryVolumes(IEnumVdsObject** volumes) override;
  HRESULT STDMETHODCALLTYPE QueryDisks(IEnumVdsObject** disks) override;

  Query disks;
  Query volumes;

};

class FakeProvider : public Fake<VdsSwProviderUnused> {
 public:
  FakeProvider(FakeVds* vds, std::string label) : Fake(vds, std::move(label)) {}
  HRESULT STDMETHODCALLTYPE QueryPacks(IEnumVdsObject** packs) override;

  Query packs;

};

class FakeService : public Fake<VdsServiceUnused> {
 public:
  explicit FakeService(FakeVds* vds) : Fake(vds, "service") {}
  HRESULT STDMETHODCALLTYPE WaitForServiceReady() override;
  HRESULT STDMETHODCALLTYPE QueryProviders(DWORD masks, IEnumVdsObject** providers) override;

  HRESULT wait_result = S_OK;
  Query providers;
  int query_provider_calls = 0;
  DWORD last_provider_mask = 0;

};

class FakeLoader : public Fake<IVdsServiceLoader> {
 public:
  explicit FakeLoader(FakeVds* vds) : Fake(vds, "loader") {}
  HRESULT STDMETHODCALLTYPE LoadService(LPWSTR machine_name, IVdsService** service) override;

  HRESULT load_result = S_OK;
  bool machine_name_given = false;

};

class FakeVds {
 public:
  FakeVds();  // installs itself as the service object's COM
  ~FakeVds();
  FakeVds(const FakeVds&) = delete;
  FakeVds& operator=(const FakeVds&) = delete;

  // The graph. Each Add appends the new object to its parent's enumeration.
  FakeProvider* AddProvider();
  FakePack* AddPack(FakeProvider* provider);
  FakeDisk* AddDisk(FakePack* pack, const Text& name);
  FakeVolume* AddVolume(FakePack* pack, const GUID& id, std::vector<Text> paths);
  template <typename T, typename... Args>
  T* Make(Args&&... args) {
    objects_.push_back(std::make_unique<T>(this, std::forward<Args>(args)...));
    return static_cast<T*>(objects_.back().get());
  }

  // What was handed out and not given back: "" when everything came back and nothing
  // was used after its last release or freed twice.
  std::string Outstanding() const;

  // COM of the thread.
  HRESULT initialize_result = S_OK;  // a failure here: CoInitializeEx fails
  HRESULT create_result = S_OK;      // a failure here: CoCreateInstance fails
  int initialize_calls = 0, uninitialize_calls = 0, create_calls = 0;
  bool create_arguments_right = true;  // every CoCreateInstance asked for the loader as it should
  FakeLoader* loader;
  FakeService* service;

  // The task allocator the fake's strings and arrays come from.
  void* Allocate(std::size_t bytes);
  LPWSTR AllocateText(const Text& text);
  int allocations = 0;
  // Calls after a last release, releases once too often, foreign frees, wrong arguments.
  void NoteMisuse(const std::string& what);

  static FakeVds* current;

 private:
  friend struct FakeCom;
  void Free(void* memory);
  std::vector<std::unique_ptr<FakeObject>> objects_;
  std::set<void*> live_blocks_;
  std::vector<std::string> misuse_notes_;
  int com_depth_ = 0;
  test_support::ScopedInstall<Tivolan::VdsComFunctions> com_;
};

// A GUID whose every byte is seed, for telling volumes apart.
GUID TestGuid(uint8_t seed);

}  // namespace fake_vds
