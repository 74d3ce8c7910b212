// SPDX-License-Identifier: Apache-2.0
// The service object: connecting, the enumeration walks of its refreshes, the teardown,
// and the GUID text forms.
#include <cstring>
#include <functional>

#include "disk/vds_service.h"
#include "tests/disk/vds_test_support.h"

namespace vds_test {
namespace {

using Tivolan::CVdsService;

const std::string kMsrText = "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}";
const std::string kBasicDataText = "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}";

TEST(VdsInit, EachStepThatFailsLeavesTheObjectUnconnectedWithOneLine) {
  const std::string error = "ERROR Tivolan::CVdsService::Init:";
  struct Case {
    const char* name;
    std::function<void(FakeVds&)> script;
    std::string error;  // "" when the object connects
    int creates, uninitializes;
  } cases[] = {
      {"connects", [](FakeVds&) {}, "", 1, 1},
      {"thread already in the MTA", [](FakeVds& v) { v.initialize_result = S_FALSE; }, "", 1, 1},
      {"CoInitializeEx fails", [](FakeVds& v) { v.initialize_result = RPC_E_CHANGED_MODE; },
       error + "Unable to CoInitialize:-2147417850", 0, 0},
      {"CoCreateInstance fails", [](FakeVds& v) { v.create_result = REGDB_E_CLASSNOTREG; },
       error + "Unable to CoCreateInstance:-2147221164", 1, 1},
      {"LoadService fails", [](FakeVds& v) { v.loader->load_result = E_NOTIMPL; },
       error + "Unable to LoadService:-2147467263", 1, 1},
      {"WaitForServiceReady fails", [](FakeVds& v) { v.service->wait_result = E_FAIL; },
       error + "Unable to WaitForServiceReady:-2147467259", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.vds.AddPack(scene.vds.AddProvider());
    c.script(scene.vds);
    bool connected = c.error.empty();
    {
      CVdsService service;
      EXPECT_EQ(service.Service() != nullptr, connected);
      EXPECT_EQ(CVdsService::GuidToString(service.MsrPartitionType()), kMsrText);
      EXPECT_EQ(CVdsService::GuidToString(service.BasicDataPartitionType()), kBasicDataText);
      EXPECT_TRUE(service.SwProviders().empty() && service.Packs().empty() && service.Disks().empty() &&
                  service.Volumes().empty() && service.Volumes2().empty());
      EXPECT_EQ(scene.vds.service->references(), connected ? 1 : 0);
      EXPECT_EQ(scene.vds.loader->references(), 0) << "the loader goes at once";
      service.InitVdsVolume2();  // an unconnected object asks the service nothing
      EXPECT_EQ(scene.vds.service->query_provider_calls, connected ? 1 : 0);
    }
    EXPECT_EQ(scene.Errors(), connected ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    EXPECT_EQ(scene.Lines("INFO Tivolan::CVdsService::Init:").size(), connected ? 1u : 0u) << "VDS Service Loaded";
    EXPECT_EQ(scene.vds.create_calls, c.creates);
    EXPECT_EQ(scene.vds.uninitialize_calls, c.uninitializes);
    EXPECT_TRUE(scene.vds.create_arguments_right);
    EXPECT_FALSE(scene.vds.loader->machine_name_given);
    EXPECT_EQ(scene.vds.Outstanding(), "");
  }
}

TEST(VdsGuidText, BracedUpperCaseOutAndUnbracedEitherCaseIn) {
  EXPECT_EQ(CVdsService::GuidToString(GUID{}), "{00000000-0000-0000-0000-000000000000}");
  for (const Text& text : {Text(WSTR("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7")),
                           Text(WSTR("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"))}) {
    SCOPED_TRACE(Narrow(text));
    GUID guid{};
    CVdsService::StringToGuid(text.c_str(), &guid);
    EXPECT_EQ(guid.Data1, 0xEBD0A0A2u);
    EXPECT_EQ(guid.Data2, 0xB9E5);
    EXPECT_EQ(guid.Data3, 0x4433);
    const uint8_t data4[8] = {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    EXPECT_EQ(std::memcmp(guid.Data4, data4, 8), 0);
    EXPECT_EQ(CVdsService::GuidToString(guid), kBasicDataText);
  }
}

// Two providers with three packs; disks and a volume in the first pack.
struct Graph {
  explicit Graph(FakeVds& vds)
      : provider0(vds.AddProvider()),
        provider1(vds.AddProvider()),
        pack0(vds.AddPack(provider0)),
        pack1(vds.AddPack(provider0)),
        pack2(vds.AddPack(provider1)),
        disk0(vds.AddDisk(pack0, WSTR("\\\\?\\PhysicalDrive0"))),
        disk1(vds.AddDisk(pack0, WSTR("\\\\?\\PhysicalDrive1"))),
        volume0(vds.AddVolume(pack0, fake_vds::TestGuid(0xA1), {VolumePath(0xA1)})) {}
  fake_vds::FakeProvider *provider0, *provider1;
  fake_vds::FakePack *pack0, *pack1, *pack2;
  fake_vds::FakeDisk *disk0, *disk1;
  fake_vds::FakeVolume* volume0;
};

TEST_F(VdsTest, RefreshesListEveryObjectInServiceOrderWithOneReferenceEach) {
  Graph graph(vds);
  CVdsService service;
  service.InitVdsSwProvider();
  service.InitVdsSwPack();
  ASSERT_EQ(service.Packs().size(), 3u);
  EXPECT_EQ(service.Packs()[0].get(), static_cast<IVdsPack*>(graph.pack0));
  EXPECT_EQ(service.Packs()[2].get(), static_cast<IVdsPack*>(graph.pack2));
  service.InitVdsDisk(service.Packs()[0].get());
  service.InitVdsDisk(service.Packs()[1].get());  // no disks: nothing appended, nothing logged
  service.InitVdsVolume(service.Packs()[0].get());
  ASSERT_EQ(service.Disks().size(), 2u);
  EXPECT_EQ(service.Disks()[1].get(), static_cast<IVdsDisk*>(graph.disk1));
  ASSERT_EQ(service.Volumes().size(), 1u);
  for (fake_vds::FakeObject* object : std::initializer_list<fake_vds::FakeObject*>{
           graph.provider0, graph.provider1, graph.pack0, graph.pack2, graph.disk0, graph.volume0})
    EXPECT_EQ(object->references(), 1) << object->label();
  EXPECT_EQ(vds.service->last_provider_mask, VDS_QUERY_SOFTWARE_PROVIDERS);
  const std::string s = "INFO Tivolan::CVdsService::";
  std::vector<std::string> expected = {
      s + "Init:VDS Service Loaded",
      s + "InitVdsSwProvider:Get vds sw provider",
      s + "InitVdsSwProvider:Get vds sw provider",
      s + "InitVdsSwPack:Get vds pack",
      s + "InitVdsSwPack:Get vds pack",
      s + "InitVdsSwPack:Get vds pack",
      s + "InitVdsDisk:Get vds disk: \\\\?\\PhysicalDrive0",
      s + "InitVdsDisk:Get vds disk: \\\\?\\PhysicalDrive1",
      // The fullwidth comma as the two bytes of code page 936.
      s + "InitVdsVolume:Get vds volume: " + GuidText(0xA1) + "\xA3\xAC name : \\\\?\\GLOBALROOT\\Device\\HarddiskVolume1",
  };
  EXPECT_EQ(scene.Lines(), expected);
}

TEST_F(VdsTest, WalkSkipsFailedNullAndRefusedObjectsAndKeepsDisksWithoutProperties) {
  fake_vds::FakePack* pack = vds.AddPack(vds.AddProvider());
  fake_vds::FakeDisk* failed_next = vds.Make<fake_vds::FakeDisk>("returned with a failure");
  fake_vds::FakeDisk* refusing = vds.Make<fake_vds::FakeDisk>("refusing IVdsDisk");
  refusing->refused = {IID_IVdsDisk};
  fake_vds::FakeDisk* null_answer = vds.Make<fake_vds::FakeDisk>("answering null");
  null_answer->null_answers = {IID_IVdsDisk};
  pack->disks.steps = {{E_FAIL, failed_next}, {S_OK, nullptr}, {S_OK, refusing}, {S_OK, null_answer}};
  fake_vds::FakeDisk* silent = vds.AddDisk(pack, WSTR("\\\\?\\PhysicalDrive3"));
  silent->properties_result = E_FAIL;
  fake_vds::FakeDisk* good = vds.AddDisk(pack, WSTR("\\\\?\\PhysicalDrive4"));
  {
    CVdsService service;
    service.InitVdsSwProvider();
    service.InitVdsSwPack();
    service.InitVdsDisk(service.Packs()[0].get());
    ASSERT_EQ(service.Disks().size(), 2u);
    EXPECT_EQ(service.Disks()[0].get(), static_cast<IVdsDisk*>(silent));
    EXPECT_EQ(service.Disks()[1].get(), static_cast<IVdsDisk*>(good));
  }
  EXPECT_EQ(scene.Errors(), std::vector<std::string>{});
  EXPECT_EQ(scene.Lines("INFO Tivolan::CVdsService::InitVdsDisk"),
            std::vector<std::string>{"INFO Tivolan::CVdsService::InitVdsDisk:Get vds disk: \\\\?\\PhysicalDrive4"});
}

TEST_F(VdsTest, WalkWhoseNextNeverEndsIsAbandonedWithOneLine) {
  fake_vds::FakePack* pack = vds.AddPack(vds.AddProvider());
  vds.AddVolume(pack, fake_vds::TestGuid(1), {});
  pack->volumes.never_ends = true;
  {
    CVdsService service;
    service.InitVdsVolume2();
    EXPECT_EQ(service.Volumes2().size(), 1u);
  }
  EXPECT_EQ(scene.Errors(), std::vector<std::string>{"ERROR Tivolan::CVdsService::InitVdsVolume2:Next gave no object "
                                                     "16 times in a row, last:-2147467259; enumeration abandoned"});
}

TEST(VdsRefresh, AParentThatFailsContributesNothingWithOneLineAndTheNextParentFollows) {
  const std::string s = "ERROR Tivolan::CVdsService::";
  struct Case {
    const char* name;
    std::function<void(Graph&, FakeVds&)> script;
    std::function<void(CVdsService&)> run;
    std::vector<std::string> errors;
    std::size_t listed;
    std::function<std::size_t(CVdsService&)> count;
  } cases[] = {
      {"QueryProviders fails", [](Graph&, FakeVds& v) { v.service->providers.result = E_FAIL; },
       [](CVdsService& o) { o.InitVdsSwProvider(); },
       {s + "InitVdsSwProvider:Unable to QueryProviders:-2147467259 or enum obj is null"}, 0,
       [](CVdsService& o) { return o.SwProviders().size(); }},
      {"QueryProviders gives no enumeration", [](Graph&, FakeVds& v) { v.service->providers.null_enumeration = true; },
       [](CVdsService& o) { o.InitVdsSwProvider(); },
       {s + "InitVdsSwProvider:Unable to QueryProviders:0 or enum obj is null"}, 0,
       [](CVdsService& o) { return o.SwProviders().size(); }},
      {"QueryPacks of the first provider fails", [](Graph& g, FakeVds&) { g.provider0->packs.result = E_NOTIMPL; },
       [](CVdsService& o) { o.InitVdsSwProvider();
         o.InitVdsSwPack(); },
       {s + "InitVdsSwPack:Unable to QueryPacks:-2147467263 or enum obj is null"}, 1,
       [](CVdsService& o) { return o.Packs().size(); }},
      {"QueryDisks fails", [](Graph& g, FakeVds&) { g.pack0->disks.result = E_FAIL; },
       [](CVdsService& o) { o.InitVdsSwProvider();
         o.InitVdsSwPack();
         o.InitVdsDisk(o.Packs()[0].get()); },
       {s + "InitVdsDisk:Unable to QueryDisks:-2147467259 or enum obj is null"}, 0,
       [](CVdsService& o) { return o.Disks().size(); }},
      {"QueryVolumes fails", [](Graph& g, FakeVds&) { g.pack0->volumes.result = E_FAIL; },
       [](CVdsService& o) { o.InitVdsSwProvider();
         o.InitVdsSwPack();
         o.InitVdsVolume(o.Packs()[0].get()); },
       {s + "InitVdsVolume:Unable to QueryVolumes:-2147467259 or enum obj is null"}, 0,
       [](CVdsService& o) { return o.Volumes().size(); }},
      {"QueryVolumes of the first pack fails for volumes2",
       [](Graph& g, FakeVds& v) {
         g.pack0->volumes.null_enumeration = true;
         v.AddVolume(g.pack2, fake_vds::TestGuid(0xC3), {});
       },
       [](CVdsService& o) { o.InitVdsVolume2(); },
       {s + "InitVdsVolume2:Unable to QueryVolumes:0 or enum obj is null"}, 1,
       [](CVdsService& o) { return o.Volumes2().size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    Graph graph(scene.vds);
    c.script(graph, scene.vds);
    {
      CVdsService service;
      c.run(service);
      EXPECT_EQ(c.count(service), c.listed);
    }
    EXPECT_EQ(scene.Errors(), c.errors);
    EXPECT_EQ(scene.vds.Outstanding(), "");
  }
}

TEST_F(VdsTest, RefreshRunTwiceListsEachVolumeOnceAndReleasesTheFirstFill) {
  Graph graph(vds);
  fake_vds::FakeVolume* other = vds.AddVolume(graph.pack2, fake_vds::TestGuid(0xB2), {});
  CVdsService service;
  service.InitVdsVolume2();
  service.InitVdsVolume2();
  ASSERT_EQ(service.Volumes2().size(), 2u);
  EXPECT_EQ(service.Volumes2()[0].get(), static_cast<IVdsVolume2*>(graph.volume0));
  EXPECT_EQ(service.Volumes2()[1].get(), static_cast<IVdsVolume2*>(other));
  for (fake_vds::FakeObject* object : std::initializer_list<fake_vds::FakeObject*>{
           graph.volume0, other, graph.pack0, graph.provider1})
    EXPECT_EQ(object->references(), 1) << object->label();
}

}  // namespace
}  // namespace vds_test
