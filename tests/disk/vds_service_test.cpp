// SPDX-License-Identifier: Apache-2.0
// The service object: connecting, the enumeration walks of its refreshes, the teardown,
// and the GUID text forms. The object's lists are observed through its lookups and the
// fake's reference counts: a listed object holds exactly one reference while the object lives.
#include <cstring>
#include <functional>

#include "disk/vds_service.h"
#include "tests/common/log_texts.h"
#include "tests/disk/vds_test_support.h"

namespace vds_test {
namespace {

using namespace log_texts;
using Tivolan::CVdsService;

// Written out by hand instead of being built with GuidToString, so that the formatter is checked
// against independent text.
const std::string kMsrText = "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}";
const std::string kBasicDataText = "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}";

// The unique id lookup of path; its result only (the id itself is the volume tests' concern).
HRESULT LookUpUniqueId(CVdsService& service, const Text& path) {
  // Starts at zero and is discarded along with the id; the buffer has the largest size the service
  // object allows for.
  ULONG size = 0;
  BYTE id[Tivolan::kMaxUniqueIdSize];
  return service.GetVolumeUniqueIdByVolumePathName(path.c_str(), &size, id);
}

// Fails one connection step at a time and checks both the log line and the cleanup, which differ
// with how far the connection got.
TEST(VdsInit, EachStepThatFailsLeavesTheObjectUnconnectedWithOneLine) {
  // The scope's error prefix with no message. It selects the connection errors from the log and is
  // separate from the case's own error field.
  const std::string error = Error(scope::kVdsInit, "");
  struct Case {
    const char* name;
    std::function<void(FakeVds&)> script;
    std::string error;  // "" when the object connects
    // Expected calls of CoCreateInstance and CoUninitialize over the object's whole life.
    int creates, uninitializes;
  } cases[] = {
      {"connects", [](FakeVds&) {}, "", 1, 1},
      {"thread already in the MTA", [](FakeVds& v) { v.initialize_result = S_FALSE; }, "", 1, 1},
      {"CoInitializeEx fails", [](FakeVds& v) { v.initialize_result = RPC_E_CHANGED_MODE; },
       Error(scope::kVdsInit, Fill(kUnableToCoInitialize, -2147417850)), 0, 0},
      {"CoCreateInstance fails", [](FakeVds& v) { v.create_result = REGDB_E_CLASSNOTREG; },
       Error(scope::kVdsInit, Fill(kUnableToCoCreateInstance, -2147221164)), 1, 1},
      {"LoadService fails", [](FakeVds& v) { v.loader->load_result = E_NOTIMPL; },
       Error(scope::kVdsInit, Fill(kUnableToLoadService, -2147467263)), 1, 1},
      {"WaitForServiceReady fails", [](FakeVds& v) { v.service->wait_result = E_FAIL; },
       Error(scope::kVdsInit, Fill(kUnableToWaitForServiceReady, -2147467259)), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // One provider with one pack suffices to show whether a lookup walked the service or stayed
    // away from it.
    fake_vds::FakeProvider* provider = scene.vds.AddProvider();
    fake_vds::FakePack* pack = scene.vds.AddPack(provider);
    c.script(scene.vds);
    bool connected = c.error.empty();
    {
      // The inner block ends the object's life before the teardown counts below are read.
      CVdsService service;
      // A connected object keeps one reference to the service. When WaitForServiceReady fails, the
      // service it had already obtained must be released again.
      EXPECT_EQ(scene.vds.service->references(), connected ? 1 : 0);
      EXPECT_EQ(scene.vds.loader->references(), 0) << "the loader goes at once";
      EXPECT_EQ(scene.vds.service->query_provider_calls, 0) << "construction lists nothing";
      // An unconnected object asks the service nothing and lists nothing.
      EXPECT_EQ(LookUpUniqueId(service, VolumePath(1)), VDS_E_OBJECT_NOT_FOUND);
      // The first lookup triggers the refresh, so a connected object has queried the providers
      // once by now.
      EXPECT_EQ(scene.vds.service->query_provider_calls, connected ? 1 : 0);
      // One reference for the provider and one for the pack, 2 in total; unconnected, neither was
      // ever listed.
      EXPECT_EQ(provider->references() + pack->references(), connected ? 2 : 0);
    }
    EXPECT_EQ(scene.Lines(error), connected ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    EXPECT_EQ(scene.Lines(Info(scope::kVdsInit, "")).size(), connected ? 1u : 0u) << "VDS Service Loaded";
    EXPECT_EQ(scene.vds.create_calls, c.creates);
    // Balances the initialization: S_FALSE counts as success and needs its CoUninitialize, while
    // after RPC_E_CHANGED_MODE there is nothing to undo and the count must stay 0.
    EXPECT_EQ(scene.vds.uninitialize_calls, c.uninitializes);
    EXPECT_TRUE(scene.vds.create_arguments_right);
    EXPECT_FALSE(scene.vds.loader->machine_name_given);
    // Checked after the object is gone, when no reference may be left in the fake.
    EXPECT_EQ(scene.vds.Outstanding(), "");
  }
}

// The zero GUID shows that leading zeros are kept in each group. The fields are then checked one
// by one, since matching text alone would not pin down their values.
TEST(VdsGuidText, BracedUpperCaseTextAndThePartitionTypes) {
  EXPECT_EQ(CVdsService::GuidToString(GUID{}), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(CVdsService::GuidToString(CVdsService::kMsrPartitionType), kMsrText);
  EXPECT_EQ(CVdsService::GuidToString(CVdsService::kBasicDataPartitionType), kBasicDataText);
  const GUID& basic_data = CVdsService::kBasicDataPartitionType;
  EXPECT_EQ(basic_data.Data1, 0xEBD0A0A2u);
  EXPECT_EQ(basic_data.Data2, 0xB9E5);
  EXPECT_EQ(basic_data.Data3, 0x4433);
  // Data4 is a byte array, so its bytes stand in the order of the text: 87C0, then 68B6B72699C7.
  // The first three fields are integers and compare by value.
  const uint8_t data4[8] = {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  EXPECT_EQ(std::memcmp(basic_data.Data4, data4, 8), 0);
}

// Two providers with three packs; disks and a volume in the first pack.
struct Graph {
  // Packs are made from providers and disks from packs, so the initializers depend on one another.
  explicit Graph(FakeVds& vds)
      : provider0(vds.AddProvider()),
        provider1(vds.AddProvider()),
        pack0(vds.AddPack(provider0)),
        pack1(vds.AddPack(provider0)),
        pack2(vds.AddPack(provider1)),
        disk0(vds.AddDisk(pack0, WSTR("\\\\?\\PhysicalDrive0"))),
        disk1(vds.AddDisk(pack0, WSTR("\\\\?\\PhysicalDrive1"))),
        volume0(vds.AddVolume(pack0, fake_vds::TestGuid(0xA1), {VolumePath(0xA1)})) {}
  // Members are initialized in declaration order, whatever the constructor's list says. Moving the
  // packs above the providers, or the disks above the packs, would pass uninitialized pointers to
  // the fake.
  fake_vds::FakeProvider *provider0, *provider1;
  fake_vds::FakePack *pack0, *pack1, *pack2;
  fake_vds::FakeDisk *disk0, *disk1;
  fake_vds::FakeVolume* volume0;
};

// Runs a disk lookup and a volume lookup on one object, then compares the entire log. That fixes
// both the order of the walk and the fact that the second lookup walks providers and packs again.
TEST_F(VdsTest, RefreshesListEveryObjectInServiceOrderWithOneReferenceEach) {
  Graph graph(vds);
  CVdsService service;
  // Expects the very object the fake made, compared through its IVdsDisk interface. The wanted
  // disk is second, so the search has to go past the first.
  EXPECT_EQ(service.GetDiskByName(WSTR("\\\\?\\PhysicalDrive1")), static_cast<IVdsDisk*>(graph.disk1));
  WCHAR path[MAX_PATH] = {};
  EXPECT_EQ(service.GetVolumePathByVolumeId(fake_vds::TestGuid(0xA1), path, MAX_PATH), S_OK);
  EXPECT_EQ(Text(path), VolumePath(0xA1));
  // Each refresh released its list's earlier fill: one reference per listed object.
  for (fake_vds::FakeObject* object : std::initializer_list<fake_vds::FakeObject*>{
           graph.provider0, graph.provider1, graph.pack0, graph.pack1, graph.pack2, graph.disk0, graph.disk1,
           graph.volume0})
    EXPECT_EQ(object->references(), 1) << object->label();
  // The provider query must ask for software providers alone.
  EXPECT_EQ(vds.service->last_provider_mask, VDS_QUERY_SOFTWARE_PROVIDERS);
  // One pass over the graph gives two provider lines and three pack lines. It is used twice below,
  // once per lookup.
  const std::vector<std::string> providers_and_packs = {
      Info(scope::kInitVdsSwProvider, kGetVdsSwProvider), Info(scope::kInitVdsSwProvider, kGetVdsSwProvider),
      Info(scope::kInitVdsSwPack, kGetVdsPack),           Info(scope::kInitVdsSwPack, kGetVdsPack),
      Info(scope::kInitVdsSwPack, kGetVdsPack),
  };
  std::vector<std::string> expected = {Info(scope::kVdsInit, kVdsServiceLoaded)};
  // These five lines follow the single connection line: construction connects, and listing waits
  // for the first lookup.
  expected.insert(expected.end(), providers_and_packs.begin(), providers_and_packs.end());
  // The second pack has no disks: nothing appended, nothing logged.
  expected.push_back(Info(scope::kInitVdsDisk, Fill(kGetVdsDisk, "\\\\?\\PhysicalDrive0")));
  expected.push_back(Info(scope::kInitVdsDisk, Fill(kGetVdsDisk, "\\\\?\\PhysicalDrive1")));
  expected.insert(expected.end(), providers_and_packs.begin(), providers_and_packs.end());
  // The format's fullwidth comma is the two bytes of code page 936.
  expected.push_back(
      Info(scope::kInitVdsVolume, Fill(kGetVdsVolume, GuidText(0xA1), "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1")));
  // Compares the unfiltered log, so any additional line fails the test as well.
  EXPECT_EQ(scene.Lines(), expected);
}

// Feeds the disk walk four answers that must add nothing, followed by two real disks, and checks
// that the walk gets past the bad ones without leaking them.
TEST_F(VdsTest, WalkSkipsFailedNullAndRefusedObjectsAndKeepsDisksWithoutProperties) {
  fake_vds::FakePack* pack = vds.AddPack(vds.AddProvider());
  fake_vds::FakeDisk* failed_next = vds.Make<fake_vds::FakeDisk>("returned with a failure");
  fake_vds::FakeDisk* refusing = vds.Make<fake_vds::FakeDisk>("refusing IVdsDisk");
  refusing->refused = {IID_IVdsDisk};
  fake_vds::FakeDisk* null_answer = vds.Make<fake_vds::FakeDisk>("answering null");
  null_answer->null_answers = {IID_IVdsDisk};
  // In order: a failure that still hands over an object, success with a null pointer, an object
  // refusing IVdsDisk, and one that answers the query with success and null.
  pack->disks.steps = {{E_FAIL, failed_next}, {S_OK, nullptr}, {S_OK, refusing}, {S_OK, null_answer}};
  fake_vds::FakeDisk* silent = vds.AddDisk(pack, WSTR("\\\\?\\PhysicalDrive3"));
  // The disk's name comes from its properties, so this one can be listed but never matched by
  // name.
  silent->properties_result = E_FAIL;
  fake_vds::FakeDisk* good = vds.AddDisk(pack, WSTR("\\\\?\\PhysicalDrive4"));
  {
    CVdsService service;
    // Finding the last disk proves that none of the earlier answers ended the walk.
    EXPECT_EQ(service.GetDiskByName(WSTR("\\\\?\\PhysicalDrive4")), static_cast<IVdsDisk*>(good));
    EXPECT_EQ(silent->references(), 1) << "a disk without properties stays listed";
    EXPECT_EQ(good->references(), 1);
    // Checked while the service object lives: zero here means the walk itself released them,
    // including the object that came with a failure code, and did not leave that to the
    // destructor.
    for (fake_vds::FakeDisk* skipped : {failed_next, refusing, null_answer})
      EXPECT_EQ(skipped->references(), 0) << skipped->label();
  }
  // The lookup meets the disk without properties first: the walk kept the service's order.
  EXPECT_EQ(scene.Errors(),
            std::vector<std::string>{Error(scope::kGetDiskByName, Fill(kFailedToGetProperties, -2147467259))});
  // Only the disk with a readable name gets a refresh line; the silent one is kept without any.
  EXPECT_EQ(scene.Lines(Info(scope::kInitVdsDisk, "")),
            std::vector<std::string>{Info(scope::kInitVdsDisk, Fill(kGetVdsDisk, "\\\\?\\PhysicalDrive4"))});
}

// Guards against an endless loop when an enumeration keeps failing and never reports its end.
TEST_F(VdsTest, WalkWhoseNextNeverEndsIsAbandonedWithOneLine) {
  fake_vds::FakePack* pack = vds.AddPack(vds.AddProvider());
  vds.AddVolume(pack, fake_vds::TestGuid(1), {VolumePath(1)});
  // After the real volume, Next goes on answering without an object.
  pack->volumes.never_ends = true;
  {
    CVdsService service;
    // Giving up on the walk must not discard what was already collected.
    EXPECT_EQ(LookUpUniqueId(service, VolumePath(1)), S_OK) << "the volume listed before the failures";
  }
  // The walk stops after 16 answers without an object, and the line gives that count and the last
  // status, E_FAIL as -2147467259. One line is logged for the walk, not one per attempt.
  EXPECT_EQ(scene.Errors(), std::vector<std::string>{Error(scope::kInitVdsVolume2, Fill(kNextGaveNoObject, 16, -2147467259))});
}

// Fails one query at each level of the tree. What hangs below the failing parent must be absent,
// the error logged once, and the siblings after it still visited.
TEST(VdsRefresh, AParentThatFailsContributesNothingWithOneLineAndTheNextParentFollows) {
  const std::string no_disk = Error(scope::kGetDiskByName, kFailedToFindTheDiskName);
  auto find_disk0 = [](CVdsService& o) {
    // Turns the returned pointer into a status, so that disk and volume lookups fit the same table
    // column.
    return o.GetDiskByName(WSTR("\\\\?\\PhysicalDrive0")) ? S_OK : VDS_E_OBJECT_NOT_FOUND;
  };
  auto disks_held = [](Graph& g) { return g.disk0->references() + g.disk1->references(); };
  struct Case {
    const char* name;
    std::function<void(Graph&, FakeVds&)> script;
    std::function<HRESULT(CVdsService&)> run;
    HRESULT result;
    std::vector<std::string> errors;
    // Counts references on the objects that must be missing, which is why the expected number is 0
    // in these cases.
    std::function<int(Graph&)> held;  // references the object's lists hold on the objects of interest
    int expected_held;
  } cases[] = {
      {"QueryProviders fails", [](Graph&, FakeVds& v) { v.service->providers.result = E_FAIL; }, find_disk0,
       VDS_E_OBJECT_NOT_FOUND, {Error(scope::kInitVdsSwProvider, Fill(kUnableToQueryProviders, -2147467259)), no_disk},
       [](Graph& g) { return g.provider0->references() + g.provider1->references(); }, 0},
      {"QueryProviders gives no enumeration", [](Graph&, FakeVds& v) { v.service->providers.null_enumeration = true; },
       find_disk0, VDS_E_OBJECT_NOT_FOUND, {Error(scope::kInitVdsSwProvider, Fill(kUnableToQueryProviders, 0)), no_disk},
       [](Graph& g) { return g.provider0->references() + g.provider1->references(); }, 0},
      {"QueryPacks of the first provider fails",
       [](Graph& g, FakeVds& v) {
         g.provider0->packs.result = E_NOTIMPL;
         // This disk sits under the second provider, so finding it shows that the first provider's
         // failure did not stop the walk. No not-found line is expected here.
         v.AddDisk(g.pack2, WSTR("\\\\?\\PhysicalDrive2"));
       },
       [](CVdsService& o) { return o.GetDiskByName(WSTR("\\\\?\\PhysicalDrive2")) ? S_OK : VDS_E_OBJECT_NOT_FOUND; },
       S_OK, {Error(scope::kInitVdsSwPack, Fill(kUnableToQueryPacks, -2147467263))},
       [](Graph& g) { return g.pack0->references() + g.pack1->references(); }, 0},
      {"QueryDisks fails", [](Graph& g, FakeVds&) { g.pack0->disks.result = E_FAIL; }, find_disk0,
       VDS_E_OBJECT_NOT_FOUND, {Error(scope::kInitVdsDisk, Fill(kUnableToQueryDisks, -2147467259)), no_disk},
       disks_held, 0},
      {"QueryVolumes fails", [](Graph& g, FakeVds&) { g.pack0->volumes.result = E_FAIL; },
       [](CVdsService& o) {
         // Left uninitialized because the lookup is expected to fail and the buffer is not read
         // afterwards.
         WCHAR path[MAX_PATH];
         return o.GetVolumePathByVolumeId(fake_vds::TestGuid(0xA1), path, MAX_PATH);
       },
       VDS_E_OBJECT_NOT_FOUND,
       {Error(scope::kInitVdsVolume, Fill(kUnableToQueryVolumes, -2147467259)),
        Error(scope::kGetVolumePathByVolumeId, kFailedToFindTheVolumeId)},
       [](Graph& g) { return g.volume0->references(); }, 0},
      {"QueryVolumes of the first pack fails for volumes2",
       [](Graph& g, FakeVds& v) {
         // The query succeeds but gives no enumeration. It is treated as a failure, and the line
         // shows status 0.
         g.pack0->volumes.null_enumeration = true;
         // Placed in the third pack, behind the failing first one. The unique id lookup fills its
         // own volume list, hence the different scope in the expected error.
         v.AddVolume(g.pack2, fake_vds::TestGuid(0xC3), {VolumePath(0xC3)});
       },
       [](CVdsService& o) { return LookUpUniqueId(o, VolumePath(0xC3)); }, S_OK,
       {Error(scope::kInitVdsVolume2, Fill(kUnableToQueryVolumes, 0))},
       [](Graph& g) { return g.volume0->references(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    Graph graph(scene.vds);
    // The script changes the graph, so it runs after the graph is built and before the object
    // first queries it.
    c.script(graph, scene.vds);
    {
      CVdsService service;
      EXPECT_EQ(c.run(service), c.result);
      // Must stay inside the block: after the destructor the count would be 0 whether or not the
      // list had held the object.
      EXPECT_EQ(c.held(graph), c.expected_held);
    }
    EXPECT_EQ(scene.Errors(), c.errors);
    EXPECT_EQ(scene.vds.Outstanding(), "");
  }
}

// Two lookups on one object refresh the same volume list twice, so a refresh that only appended
// would be noticed by the counts.
TEST_F(VdsTest, RefreshRunTwiceListsEachVolumeOnceAndReleasesTheFirstFill) {
  Graph graph(vds);
  // Lies under the other provider, so the counts cover volumes from both branches of the graph.
  fake_vds::FakeVolume* other = vds.AddVolume(graph.pack2, fake_vds::TestGuid(0xB2), {VolumePath(0xB2)});
  CVdsService service;
  EXPECT_EQ(LookUpUniqueId(service, VolumePath(0xB2)), S_OK);
  // The first lookup already listed this volume too. Were its fill not released by this second
  // refresh, the counts below would read 2 instead of 1.
  EXPECT_EQ(LookUpUniqueId(service, VolumePath(0xA1)), S_OK);
  for (fake_vds::FakeObject* object : std::initializer_list<fake_vds::FakeObject*>{
           graph.volume0, other, graph.pack0, graph.provider1})
    EXPECT_EQ(object->references(), 1) << object->label();
  EXPECT_EQ(scene.Errors(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vds_test
