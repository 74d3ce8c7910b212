// SPDX-License-Identifier: Apache-2.0
// The Linux volume service through its COM interfaces, as the disk library's core drives
// it, on loop devices the tests attach (root only). What the service reports is checked
// against sfdisk, sgdisk and blkid.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "disk/physical_disk.h"
#include "disk/vds_operations.h"
#include "platform/com_holders.h"
#include "platform/linux/vds/block_disks.h"
#include "platform/linux/vds/ids.h"
#include "platform/linux/vds/partitions.h"
#include "platform/linux/vds/connection_cache.h"
#include "platform/linux/vds/vds_values.h"
#include "platform/vds.h"
#include "tests/common/log_texts.h"
#include "tests/common/scoped_install.h"
#include "tests/common/test_support.h"
#include "tests/disk/disk_test_support.h"
#include "tests/disk/scratch_disk.h"

namespace {

using namespace log_texts;
using disk_test::MountFolder;
using disk_test::ScratchDisk;
using linux_vds::GuidText;

constexpr uint64_t MiB = 1024 * 1024;

// The exit code is dropped here. A command that fails just gives the wrong text, and the
// comparison at the call site catches that, so steps that must succeed call RunCommand and check
// exit_code themselves.
std::string Capture(const std::string& command) { return disk_test::RunCommand(command).output; }

// Both type GUIDs reappear as text in the expected sfdisk lines of the GPT test, so the byte order
// of the last eight bytes matters: 0x81, 0x7D, 0xF9 and so on must print as 817D-F92DF00215AE.
const GUID kMsrType = {0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
const GUID kDataType = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

// Widens byte by byte, which is right for ASCII only. The device paths, temporary folders and GUID
// texts passed in must therefore hold no multi-byte characters.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// GuidText gives upper-case hex digits while blkid prints partition UUIDs in lower case, so one
// side is folded before comparing. The lambda takes unsigned char because tolower is undefined for
// negative char values.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The \\?\PhysicalDriveN name the library gives the loop device.
std::u16string DiskNameOf(const ScratchDisk& loop) {
  // The kernel name is the link between the two views of one device. An empty result means the
  // listing does not hold the loop device, and callers assert on that before they use the name.
  for (const linux_vds::BlockDisk& disk : linux_vds::ListBlockDisks()) {
    if (disk.kernel_name == loop.kernel_name()) return Wide(linux_vds::DiskName(disk));
  }
  return u"";
}

// The line of `sfdisk --dump` for one partition, e.g. "start= 2048, size= 16384, type=7, bootable".
std::string DumpLine(const ScratchDisk& loop, int number) {
  std::string dump = Capture("sfdisk --dump " + loop.path());
  // The " : " belongs to the search text so that partition 1 does not match the line of partition
  // 10, whose path starts with the same characters.
  std::string prefix = loop.PartitionPath(number) + " : ";
  std::size_t at = dump.find(prefix);
  if (at == std::string::npos) return "";
  std::string line = dump.substr(at + prefix.size(), dump.find('\n', at) - at - prefix.size());
  // sfdisk pads its numbers to columns. With every space removed, "start= 2048, size= 16384,
  // type=7, bootable" becomes "start=2048,size=16384,type=7,bootable", which is the form the tests
  // compare with.
  line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
  return line;
}

std::string BlkidValue(const std::string& device, const std::string& name) {
  // With -p blkid probes the device itself and bypasses its cache, which could still describe an
  // earlier table. Only the first output line is kept; no output gives an empty string.
  std::string value = Capture("blkid -p -o value -s " + name + " " + device);
  return value.substr(0, value.find('\n'));
}

// The caller of GetProperties owns these strings. Null members do no harm, since CoTaskMemFree
// ignores null. The pointers are not cleared, so nothing may read them after this call.
void FreeStrings(VDS_DISK_PROP* properties) {
  for (LPWSTR text : {properties->pwszDiskAddress, properties->pwszName, properties->pwszFriendlyName,
                      properties->pwszAdaptorName, properties->pwszDevicePath}) {
    CoTaskMemFree(text);
  }
}

// Drains the enumerator one object at a time until Next stops answering S_OK, so a second Collect
// on the same enumerator finds nothing. A null enumerator gives an empty list, and objects without
// the wanted interface are left out silently.
template <typename T>
std::vector<ComPtr<T>> Collect(IEnumVdsObject* enumerator, REFIID iid) {
  std::vector<ComPtr<T>> objects;
  IUnknown* object = nullptr;
  ULONG fetched = 0;
  while (enumerator && enumerator->Next(1, &object, &fetched) == S_OK) {
    ComPtr<IUnknown> held(object);
    ComPtr<T> wanted;
    if (SUCCEEDED(QueryInterfaceInto(held.get(), iid, &wanted))) objects.push_back(std::move(wanted));
  }
  return objects;
}

// One volume's data, gathered by Describe from several of its interfaces. The strings and bytes
// are copies, but mount_folders keeps a COM reference, so a list of these must be gone before
// TearDown leaves COM; as locals of the test body they are.
struct VolumeInfo {
  GUID id{};
  std::u16string path;
  std::vector<uint8_t> unique_id;
  std::u16string name;
  ComPtr<IVdsVolumeMF> mount_folders;
};

// Returns void because the ASSERT macros need it. A fatal failure only leaves this function, with
// info partly filled, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void Describe(IVdsVolume* volume, VolumeInfo* info) {
  VDS_VOLUME_PROP properties{};
  ASSERT_EQ(volume->GetProperties(&properties), S_OK);
  info->id = properties.id;
  // The name is copied before the service's allocation is freed on the next line.
  info->name = properties.pwszName;
  CoTaskMemFree(properties.pwszName);
  ComPtr<IVdsVolumeMF3> mf3;
  ASSERT_EQ(QueryInterfaceInto(volume, IID_IVdsVolumeMF3, &mf3), S_OK);
  LPWSTR* paths = nullptr;
  ULONG count = 0;
  ASSERT_EQ(mf3->QueryVolumeGuidPathnames(&paths, &count), S_OK);
  // Not fatal on purpose: the strings and their array have to be freed first, and the fatal check
  // on count follows after that.
  EXPECT_EQ(count, 1u);
  if (count > 0) info->path = paths[0];
  // Each path is an allocation of its own and so is the array that holds them; the array must go
  // last because the loop still reads it.
  for (ULONG i = 0; i < count; ++i) CoTaskMemFree(paths[i]);
  CoTaskMemFree(paths);
  ASSERT_GT(count, 0u);
  ComPtr<IVdsVolume2> volume2;
  ASSERT_EQ(QueryInterfaceInto(volume, IID_IVdsVolume2, &volume2), S_OK);
  VDS_VOLUME_PROP2 properties2{};
  ASSERT_EQ(volume2->GetProperties2(&properties2), S_OK);
  EXPECT_EQ(properties2.id, info->id);
  // The id is binary with its length in cbUniqueId, so it is copied by range and not as a
  // terminated string.
  info->unique_id.assign(properties2.pUniqueId, properties2.pUniqueId + properties2.cbUniqueId);
  CoTaskMemFree(properties2.pUniqueId);
  CoTaskMemFree(properties2.pwszName);
  ASSERT_EQ(QueryInterfaceInto(volume, IID_IVdsVolumeMF, &info->mount_folders), S_OK);
}

// One connection to the service, as CVdsService makes it, and the disk of one loop device.
class ServiceTest : public ::testing::Test {
 protected:
  // The root check comes before anything is acquired. GoogleTest runs TearDown after a skip or a
  // fatal failure here too, which is why com_entered_ is set only once CoInitializeEx has
  // succeeded.
  void SetUp() override {
    if (!disk_test::IsRoot()) GTEST_SKIP() << "needs root: attaches loop devices and partitions them";
    ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0);
    com_entered_ = true;
    ComPtr<IVdsServiceLoader> loader;
    ASSERT_EQ(CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader,
                               reinterpret_cast<void**>(loader.Put())),
              S_OK);
    // A null machine name asks for the local service. The wait comes before any query, so the
    // tests start from a service that has reported itself ready.
    ASSERT_EQ(loader->LoadService(nullptr, service_.Put()), S_OK);
    ASSERT_EQ(service_->WaitForServiceReady(), S_OK);
  }
  void TearDown() override {
    // The interfaces are released by hand because the members' own destructors run only after
    // TearDown, which would be after CoUninitialize.
    pack_.Reset();
    disk_.Reset();
    service_.Reset();
    if (com_entered_) CoUninitialize();
  }

  // Labels the loop device with sfdisk and finds its pack and disk in the service. Other
  // disks are not the test's: one that does not answer (another program's loop device
  // being set up or torn down) is passed over.
  void Prepare(const ScratchDisk& loop, const std::string& label) {
    ASSERT_TRUE(loop.attached());
    // The label sits inside single quotes in a shell printf, so a \\n in the C++ text reaches
    // printf as \n and becomes a line break there. A label must hold no single quote or percent
    // sign.
    ASSERT_EQ(disk_test::RunCommand("printf '" + label + "' | sfdisk -q " + loop.path()).exit_code, 0);
    // The table is written before the service is asked for the disk, because a connection keeps
    // what it has read of a device.
    ASSERT_NO_FATAL_FAILURE(FindDisk(loop));
  }

  void FindDisk(const ScratchDisk& loop, uint32_t sector_size = 512) {
    // The name comes from the block device listing, and the walk below goes from provider to pack
    // to disk until one reports the same name. That pass sets pack_ and disk_ together, which
    // Create, Extents and ListVolumes depend on.
    std::u16string name = DiskNameOf(loop);
    ASSERT_FALSE(name.empty());
    ComPtr<IEnumVdsObject> providers;
    ASSERT_EQ(service_->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, providers.Put()), S_OK);
    for (auto& provider : Collect<IVdsSwProvider>(providers.get(), IID_IVdsSwProvider)) {
      ComPtr<IEnumVdsObject> packs;
      ASSERT_EQ(provider->QueryPacks(packs.Put()), S_OK);
      for (auto& pack : Collect<IVdsPack>(packs.get(), IID_IVdsPack)) {
        ComPtr<IEnumVdsObject> disks;
        ASSERT_EQ(pack->QueryDisks(disks.Put()), S_OK);
        for (auto& disk : Collect<IVdsDisk>(disks.get(), IID_IVdsDisk)) {
          VDS_DISK_PROP properties{};
          if (FAILED(disk->GetProperties(&properties))) continue;
          bool match = name == properties.pwszName;
          if (match) {
            EXPECT_EQ(std::u16string(properties.pwszDevicePath), Wide(loop.path()));
            // The size is fixed here, so a scratch disk handed to FindDisk or Prepare has to be 64
            // MiB.
            EXPECT_EQ(properties.ullSize, 64 * MiB);
            EXPECT_EQ(properties.ulBytesPerSector, sector_size);
          }
          // Freed before the mismatch is skipped, so the strings are released for the matching
          // disk and for the others alike.
          FreeStrings(&properties);
          if (!match) continue;
          // Moving out of the collected lists is fine only because the function returns at once
          // and no loop looks at the emptied entries again.
          pack_ = std::move(pack);
          disk_ = std::move(disk);
          return;
        }
      }
    }
    FAIL() << "the service does not list " << loop.path();
  }

  // Creates a partition and gives its volume id (null for one that holds no volume).
  HRESULT Create(uint64_t offset, uint64_t size, const CREATE_PARTITION_PARAMETERS& parameters, GUID* volume_id) {
    ComPtr<IVdsCreatePartitionEx> creator;
    HRESULT found = QueryInterfaceInto(disk_.get(), IID_IVdsCreatePartitionEx, &creator);
    EXPECT_EQ(found, S_OK);
    if (!creator) return E_NOINTERFACE;
    ComPtr<IVdsAsync> async;
    // The call takes a pointer to non-const parameters, so it gets a copy and the caller's value
    // stays as it was.
    CREATE_PARTITION_PARAMETERS copy = parameters;
    HRESULT status = creator->CreatePartitionEx(offset, size, 0, &copy, async.Put());
    // A refusal is known at once: the code comes from the call itself, there is no async object to
    // wait on, and *volume_id keeps its old value.
    if (FAILED(status)) {
      EXPECT_FALSE(async) << "no async object with a refusal";
      return status;
    }
    // Starts as a failure so that a Wait that never writes the result is noticed. A failure in
    // Wait fails the test through the EXPECTs, but the value returned is still the status of the
    // call that started the creation.
    HRESULT result = E_FAIL;
    VDS_ASYNC_OUTPUT output{};
    EXPECT_EQ(async->Wait(&result, &output), S_OK);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(output.type, VDS_ASYNCOUT_CREATEPARTITION);
    EXPECT_EQ(output.cp.ullOffset, offset);
    *volume_id = output.cp.volumeId;
    return status;
  }

  void ListVolumes(std::vector<VolumeInfo>* volumes) {
    volumes->clear();
    ComPtr<IEnumVdsObject> enumerator;
    // Needs pack_, so FindDisk or Prepare must have run. The volume counts in the tests rely on
    // this pack covering only the one scratch disk.
    ASSERT_EQ(pack_->QueryVolumes(enumerator.Put()), S_OK);
    for (auto& volume : Collect<IVdsVolume>(enumerator.get(), IID_IVdsVolume)) {
      volumes->emplace_back();
      ASSERT_NO_FATAL_FAILURE(Describe(volume.get(), &volumes->back()));
    }
  }

  std::vector<VDS_DISK_EXTENT> Extents() {
    VDS_DISK_EXTENT* extents = nullptr;
    LONG count = 0;
    // An ASSERT cannot be used in a function that returns a value. If the query fails, the null
    // pointer and zero count set above give an empty list, and freeing null does nothing.
    EXPECT_EQ(disk_->QueryExtents(&extents, &count), S_OK);
    std::vector<VDS_DISK_EXTENT> list(extents, extents + count);
    CoTaskMemFree(extents);
    return list;
  }

  static CREATE_PARTITION_PARAMETERS Gpt(const GUID& type) {
    // Everything but the style and the type stays zero, so no partition GUID is asked for; the GPT
    // test then checks that two such creations end up with different ids.
    CREATE_PARTITION_PARAMETERS parameters{};
    parameters.style = VDS_PST_GPT;
    parameters.GptPartInfo.partitionType = type;
    return parameters;
  }
  static CREATE_PARTITION_PARAMETERS Mbr(BYTE type, bool boot = false) {
    // The type is the raw MBR type byte, which sfdisk prints in hex: Mbr(15) shows up as type=f
    // and Mbr(0x83) as type=83. Types 5 and 15 both ask for an extended partition.
    CREATE_PARTITION_PARAMETERS parameters{};
    parameters.style = VDS_PST_MBR;
    parameters.MbrPartInfo.partitionType = type;
    parameters.MbrPartInfo.bootIndicator = boot;
    return parameters;
  }

  // True only after a successful CoInitializeEx, so that TearDown leaves COM exactly when SetUp
  // entered it.
  bool com_entered_ = false;
  ComPtr<IVdsService> service_;
  ComPtr<IVdsPack> pack_;
  ComPtr<IVdsDisk> disk_;
};

// The loader class as COM creates it, and the reference counts of what it hands out.
TEST(ServiceClass, CreatedByCoCreateInstanceForTheLoaderOnly) {
  // A plain TEST without the fixture: it needs no loop device and so no root, and has to enter and
  // leave COM itself.
  ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0);
  struct Case {
    const char* what;
    DWORD context;
    const IID* iid;
    bool outer;
    HRESULT expected;
  } cases[] = {
      {"as the core asks", CLSCTX_LOCAL_SERVER, &IID_IVdsServiceLoader, false, S_OK},
      {"in-process", CLSCTX_INPROC_SERVER, &IID_IVdsServiceLoader, false, S_OK},
      {"IUnknown", CLSCTX_LOCAL_SERVER, &IID_IUnknown, false, S_OK},
      {"an interface the loader lacks", CLSCTX_LOCAL_SERVER, &IID_IVdsService, false, E_NOINTERFACE},
      {"aggregated", CLSCTX_LOCAL_SERVER, &IID_IVdsServiceLoader, true, static_cast<HRESULT>(0x80040110)},
  };
  for (const Case& c : cases) {
    IUnknown* object = nullptr;
    // Any non-null pointer turns the call into a request for aggregation, which must be refused.
    IUnknown* outer = c.outer ? reinterpret_cast<IUnknown*>(&object) : nullptr;  // never called
    EXPECT_EQ(CoCreateInstance(CLSID_VdsLoader, outer, c.context, *c.iid, reinterpret_cast<void**>(&object)),
              c.expected)
        << c.what;
    // Also checks the failing rows: a refused creation must leave the output pointer null, not
    // only return the right code.
    EXPECT_EQ(object != nullptr, SUCCEEDED(c.expected)) << c.what;
    if (object) {
      // Release returns the count that is left, so zero means that this call destroyed the object.
      EXPECT_EQ(object->Release(), 0u) << c.what << ": the caller held the only reference";
    }
  }

  ComPtr<IVdsServiceLoader> loader;
  ASSERT_EQ(CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader,
                             reinterpret_cast<void**>(loader.Put())),
            S_OK);
  ComPtr<IVdsService> service;
  std::u16string remote = u"OTHERHOST";
  // Any failure code will do here; what matters is that a named machine is refused and no service
  // is handed out.
  EXPECT_LT(loader->LoadService(&remote[0], service.Put()), 0) << "only this machine's service";
  EXPECT_FALSE(service);
  ASSERT_EQ(loader->LoadService(nullptr, service.Put()), S_OK);
  EXPECT_EQ(service->IsServiceReady(), E_NOTIMPL) << "a method the library never calls";
  ComPtr<IEnumVdsObject> providers;
  ASSERT_EQ(service->QueryProviders(0, providers.Put()), S_OK);
  IUnknown* provider = nullptr;
  // Preset to a value Next would not give, so the zero checked below proves that Next wrote the
  // count.
  ULONG fetched = 7;
  EXPECT_EQ(providers->Next(1, &provider, &fetched), S_FALSE) << "no hardware providers";
  EXPECT_EQ(fetched, 0u);
  ASSERT_EQ(service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, providers.Put()), S_OK);
  EXPECT_EQ(Collect<IVdsSwProvider>(providers.get(), IID_IVdsSwProvider).size(), 1u);
  // The service goes first, while the enumerator is still alive. In the other order a reference
  // held by the enumerator would already be gone and the zero would prove nothing.
  EXPECT_EQ(service.Detach()->Release(), 0u);
  EXPECT_EQ(providers.Detach()->Release(), 0u) << "an enumerator does not hold the service";
  CoUninitialize();
}

TEST_F(ServiceTest, GptPartitionsVolumesAndUniqueIds) {
  ScratchDisk loop(64 * MiB);
  // The first usable sector is set to 34 so that the extent check at the end has a known start: 34
  // * 512 = 17408 bytes.
  ASSERT_NO_FATAL_FAILURE(Prepare(loop, "label: gpt\\nlabel-id: 3F2504E0-4F89-41D3-9A0C-0305E82C3301\\nfirst-lba: 34\\n"));
  VDS_DISK_PROP properties{};
  ASSERT_EQ(disk_->GetProperties(&properties), S_OK);
  EXPECT_EQ(properties.PartitionStyle, VDS_PST_GPT);
  EXPECT_EQ(GuidText(properties.DiskGuid), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  FreeStrings(&properties);

  GUID msr{}, first{}, second{};
  // The three partitions lie back to back: 1 to 17 MiB, 17 to 25 MiB and 25 to 33 MiB. The
  // refusals further down depend on these ranges.
  ASSERT_EQ(Create(1 * MiB, 16 * MiB, Gpt(kMsrType), &msr), S_OK);
  EXPECT_EQ(msr, GUID{}) << "an MSR holds no volume";
  ASSERT_EQ(Create(17 * MiB, 8 * MiB, Gpt(kDataType), &first), S_OK);
  ASSERT_EQ(Create(25 * MiB, 8 * MiB, Gpt(kDataType), &second), S_OK);
  EXPECT_NE(first, second);

  // sfdisk counts in 512-byte sectors, 2048 to the MiB, so 17 MiB reads as 34816 and 25 MiB as
  // 51200. The first 64 characters end just before the uuid, which the test does not know for the
  // MSR because Create gave a null id for it.
  EXPECT_EQ(DumpLine(loop, 1).substr(0, 64), "start=2048,size=32768,type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE,");
  EXPECT_EQ(DumpLine(loop, 2), "start=34816,size=16384,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,uuid=" + GuidText(first));
  EXPECT_EQ(DumpLine(loop, 3), "start=51200,size=16384,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,uuid=" + GuidText(second));
  EXPECT_NE(Capture("sgdisk --verify " + loop.path()).find("No problems found"), std::string::npos);
  // The kernel knows them: blkid reads the partition entries through the partition nodes.
  EXPECT_EQ(BlkidValue(loop.PartitionPath(3), "PART_ENTRY_OFFSET"), "51200");
  EXPECT_EQ(BlkidValue(loop.PartitionPath(3), "PART_ENTRY_UUID"), Lower(GuidText(second)));

  std::vector<VolumeInfo> volumes;
  ASSERT_NO_FATAL_FAILURE(ListVolumes(&volumes));
  ASSERT_EQ(volumes.size(), 2u) << "the MSR is no volume";
  const GUID ids[] = {first, second};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(volumes[i].id, ids[i]);
    EXPECT_EQ(volumes[i].path, u"\\\\?\\Volume{" + Wide(GuidText(ids[i])) + u"}\\");
    EXPECT_EQ(volumes[i].unique_id, linux_vds::GptUniqueId(ids[i]));
    // Partition 1 is the MSR and is not listed, so volume 0 is partition 2 and volume 1 is
    // partition 3.
    EXPECT_EQ(volumes[i].name, Wide(loop.PartitionPath(i + 2)));
  }

  GUID again{};
  // First the exact range of an existing partition, then 20 to 21 MiB, which lies inside 17 to 25
  // MiB. The third request also names a taken range yet expects E_INVALIDARG, so the partition
  // style has to be checked before the overlap.
  EXPECT_EQ(Create(17 * MiB, 8 * MiB, Gpt(kDataType), &again), VDS_E_PARTITION_EXISTS_AT_RANGE);
  EXPECT_EQ(Create(20 * MiB, 1 * MiB, Gpt(kDataType), &again), VDS_E_PARTITION_EXISTS_AT_RANGE);
  EXPECT_EQ(Create(25 * MiB, 8 * MiB, Mbr(7), &again), E_INVALIDARG) << "MBR parameters on a GPT disk";
  std::vector<VDS_DISK_EXTENT> extents = Extents();
  auto existing = std::find_if(extents.begin(), extents.end(), [](const VDS_DISK_EXTENT& extent) {
    return extent.ullOffset == 17 * MiB && extent.ullSize == 8 * MiB;
  });
  ASSERT_NE(existing, extents.end());
  EXPECT_EQ(existing->volumeId, first);
  EXPECT_EQ(existing->type, VDS_DET_DATA);
  // Fatal, because the checks below index the first two entries. They expect the list in disk
  // order: the gap before 1 MiB, then the MSR.
  ASSERT_GE(extents.size(), 2u);
  EXPECT_EQ(extents[0].type, VDS_DET_FREE);
  EXPECT_EQ(extents[0].ullOffset, 34 * 512u) << "from the header's first usable sector";
  EXPECT_EQ(extents[1].type, VDS_DET_MSR);
}

TEST_F(ServiceTest, MbrPrimaryExtendedAndLogicalPartitions) {
  ScratchDisk loop(64 * MiB);
  ASSERT_NO_FATAL_FAILURE(Prepare(loop, "label: dos\\nlabel-id: 0x12345678\\n"));
  GUID primary{}, extended{}, logical{}, second_logical{};
  ASSERT_EQ(Create(1 * MiB, 8 * MiB, Mbr(7, true), &primary), S_OK);
  ASSERT_EQ(Create(16 * MiB, 32 * MiB, Mbr(15), &extended), S_OK);
  EXPECT_EQ(extended, GUID{}) << "an extended partition holds no volume";
  ASSERT_EQ(Create(17 * MiB, 4 * MiB, Mbr(7), &logical), S_OK);
  ASSERT_EQ(Create(22 * MiB, 4 * MiB, Mbr(0x83), &second_logical), S_OK);

  EXPECT_EQ(DumpLine(loop, 1), "start=2048,size=16384,type=7,bootable");
  EXPECT_EQ(DumpLine(loop, 2), "start=32768,size=65536,type=f");
  EXPECT_EQ(DumpLine(loop, 5), "start=34816,size=8192,type=7");
  EXPECT_EQ(DumpLine(loop, 6), "start=45056,size=8192,type=83");
  EXPECT_EQ(BlkidValue(loop.PartitionPath(6), "PART_ENTRY_OFFSET"), "45056");
  EXPECT_EQ(BlkidValue(loop.PartitionPath(1), "PART_ENTRY_TYPE"), "0x7");

  std::vector<VolumeInfo> volumes;
  ASSERT_NO_FATAL_FAILURE(ListVolumes(&volumes));
  ASSERT_EQ(volumes.size(), 3u);
  // The byte offsets of the three partitions that hold volumes; the extended one at 16 MiB is left
  // out. An MBR entry stores no GUID, so the expected ids are computed from the disk signature and
  // these offsets.
  const uint64_t offsets[] = {1 * MiB, 17 * MiB, 22 * MiB};
  const GUID ids[] = {primary, logical, second_logical};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(volumes[i].id, ids[i]);
    EXPECT_EQ(volumes[i].id, linux_vds::MbrVolumeId(0x12345678, offsets[i])) << "stable: from signature and start";
    EXPECT_EQ(volumes[i].unique_id, linux_vds::MbrUniqueId(0x12345678, offsets[i]));
  }
  std::vector<VolumeInfo> again_listed;
  ASSERT_NO_FATAL_FAILURE(ListVolumes(&again_listed));
  ASSERT_EQ(again_listed.size(), 3u);
  EXPECT_EQ(again_listed[1].path, volumes[1].path) << "the same path on every listing";

  GUID again{};
  EXPECT_EQ(Create(1 * MiB, 8 * MiB, Mbr(7), &again), VDS_E_PARTITION_EXISTS_AT_RANGE);
  EXPECT_EQ(Create(16 * MiB, 32 * MiB, Mbr(15), &again), VDS_E_PARTITION_EXISTS_AT_RANGE);
  // 18 to 19 MiB falls within the first logical partition, 17 to 21 MiB. The request after it uses
  // 50 to 54 MiB, which is free and outside the extended partition, so only the limit of one
  // extended partition can refuse it.
  EXPECT_EQ(Create(18 * MiB, 1 * MiB, Mbr(7), &again), VDS_E_PARTITION_EXISTS_AT_RANGE) << "over a logical one";
  EXPECT_EQ(Create(50 * MiB, 4 * MiB, Mbr(5), &again), VDS_E_INVALID_OPERATION) << "a second extended";
  std::vector<VDS_DISK_EXTENT> extents = Extents();
  EXPECT_TRUE(std::any_of(extents.begin(), extents.end(), [](const VDS_DISK_EXTENT& extent) {
    return extent.ullOffset == 16 * MiB && extent.ullSize == 32 * MiB && extent.volumeId == GUID{};
  })) << "the extended partition is listed, without a volume";
}

TEST_F(ServiceTest, MountFolderAccessPath) {
  ScratchDisk loop(64 * MiB);
  ASSERT_NO_FATAL_FAILURE(Prepare(loop, "label: gpt\\n"));
  GUID formatted{}, raw{};
  ASSERT_EQ(Create(1 * MiB, 16 * MiB, Gpt(kDataType), &formatted), S_OK);
  ASSERT_EQ(Create(17 * MiB, 8 * MiB, Gpt(kDataType), &raw), S_OK);
  // Only partition 1 gets a file system; partition 2 stays raw for the refusal that needs a volume
  // without one.
  ASSERT_EQ(disk_test::RunCommand("mkfs.ext4 -q " + loop.PartitionPath(1)).exit_code, 0);
  std::vector<VolumeInfo> volumes;
  ASSERT_NO_FATAL_FAILURE(ListVolumes(&volumes));
  ASSERT_EQ(volumes.size(), 2u);

  MountFolder empty, not_empty, target;
  test_support::WriteFile(not_empty.path() + "/file", "x");
  struct Case {
    const char* what;
    std::size_t volume;
    std::u16string path;
    HRESULT expected;
  } refusals[] = {
      {"a drive letter", 0, u"X:\\", VDS_E_NOT_SUPPORTED},
      {"a folder that is not empty", 0, Wide(not_empty.path()), HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY)},
      {"a folder that does not exist", 0, Wide(empty.path() + "/missing"), VDS_E_PATH_NOT_FOUND},
      {"a relative path", 0, u"mnt", E_INVALIDARG},
      {"a volume without a file system", 1, Wide(empty.path()), VDS_E_INCOMPATIBLE_FILE_SYSTEM},
      {"a lone surrogate", 0, Wide(empty.path()) + u"\xD800", E_INVALIDARG},
      {"more than 259 units", 0, Wide(empty.path()) + u"/" + std::u16string(259, u'x'), E_INVALIDARG},
  };
  // The last two rows extend the path of a usable folder, and neither result exists on disk. They
  // expect E_INVALIDARG and not VDS_E_PATH_NOT_FOUND, so the text of a path has to be checked
  // before the folder is looked up.
  for (const Case& c : refusals) {
    // AddAccessPath takes a non-const string, so it gets a local copy whose first character leads
    // to a terminated buffer.
    std::u16string path = c.path;
    EXPECT_EQ(volumes[c.volume].mount_folders->AddAccessPath(&path[0]), c.expected) << c.what;
  }
  // The folder was named in several refused calls, directly or as part of a longer path, and none
  // of them may have mounted anything on it.
  EXPECT_FALSE(empty.IsMounted());

  std::u16string path = Wide(target.path());
  ASSERT_EQ(volumes[0].mount_folders->AddAccessPath(&path[0]), S_OK);
  EXPECT_TRUE(target.IsMounted());
  // findmnt reads the system's mount table, so this does not depend on the service's own answer.
  // Capture keeps the line break at the end, hence the \n.
  EXPECT_EQ(Capture("findmnt -n -o SOURCE,FSTYPE " + target.path()), loop.PartitionPath(1) + " ext4\n");
  EXPECT_EQ(volumes[0].mount_folders->AddAccessPath(&path[0]), HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY))
      << "a mount point counts as in use";

  GUID while_mounted{};
  EXPECT_EQ(Create(25 * MiB, 8 * MiB, Gpt(kDataType), &while_mounted), S_OK) << "the disk stays usable while mounted";
  EXPECT_EQ(Capture("findmnt -n -o SOURCE " + target.path()), loop.PartitionPath(1) + "\n");
}

// A logical partition needs its boot record in free space just before it (libfdisk puts the
// second and later ones one alignment grain, 1 MiB here, before the data) and must leave
// the start of the extended partition, which the kernel registers, alone.
TEST_F(ServiceTest, LogicalPartitionsNeedRoomForTheirBootRecords) {
  ScratchDisk loop(64 * MiB);
  ASSERT_NO_FATAL_FAILURE(Prepare(loop, "label: dos\\nlabel-id: 0x12345678\\n"));
  const uint64_t sector = 512;
  GUID id{};
  // In sectors, the extended partition starts at 32768. The first logical one starts at 32770 and
  // is 2048 long, so it ends at 34818, which is 17 MiB plus two sectors. The last case starts at
  // 36866, leaving exactly 2048 free sectors for its boot record.
  ASSERT_EQ(Create(16 * MiB, 32 * MiB, Mbr(15), &id), S_OK);
  struct Case {
    const char* what;
    uint64_t offset;
    HRESULT expected;
  } cases[] = {
      {"in what the kernel registers of the extended partition", 16 * MiB + sector, VDS_E_INVALID_SPACE},
      {"the first one, its boot record at the extended partition's start", 16 * MiB + 2 * sector, S_OK},
      {"right after it: no room for a boot record", 17 * MiB + 2 * sector, VDS_E_INVALID_SPACE},
      {"one sector after it: still none", 17 * MiB + 3 * sector, VDS_E_INVALID_SPACE},
      {"1 MiB after it", 18 * MiB + 2 * sector, S_OK},
  };
  // The order of the cases matters: those after the second are placed relative to the partition it
  // creates.
  for (const Case& c : cases) EXPECT_EQ(Create(c.offset, 1 * MiB, Mbr(7), &id), c.expected) << c.what;
  EXPECT_EQ(DumpLine(loop, 5), "start=32770,size=2048,type=7");
  EXPECT_EQ(DumpLine(loop, 6), "start=36866,size=2048,type=7");
  EXPECT_EQ(DumpLine(loop, 7), "") << "nothing written for a refusal";
  EXPECT_EQ(BlkidValue(loop.PartitionPath(6), "PART_ENTRY_OFFSET"), "36866");
}

// Once the table is written, what the kernel refuses comes back through Wait, and the table
// is put back as it was: here the kernel still holds a partition 1 that the table (its
// entry wiped behind its back) no longer has, and someone holds it open.
TEST_F(ServiceTest, KernelRefusalReachesWait) {
  ScratchDisk loop(64 * MiB);
  ASSERT_NO_FATAL_FAILURE(Prepare(loop, "label: dos\\nlabel-id: 0x12345678\\n"));
  GUID id{};
  ASSERT_EQ(Create(1 * MiB, 4 * MiB, Mbr(7), &id), S_OK);
  // Zeroes the 16 bytes of the first partition entry straight on the disk. The signature at the
  // end of the sector stays, so it is still a DOS table, and the kernel is not told of the change.
  ASSERT_EQ(disk_test::RunCommand("dd if=/dev/zero of=" + loop.path() + " bs=1 seek=446 count=16 conv=notrunc").exit_code, 0);
  // Lives until the end of the test, so partition 1 stays busy through the creation and through
  // the undoing of it.
  disk_test::HeldKernelPartition held(loop.kernel_name(), 1);
  ASSERT_TRUE(held.held()) << "the stale partition 1 could not be held open";
  // The helper Create expects Wait to succeed, so this test makes the calls itself.
  ComPtr<IVdsCreatePartitionEx> creator;
  ASSERT_EQ(QueryInterfaceInto(disk_.get(), IID_IVdsCreatePartitionEx, &creator), S_OK);
  CREATE_PARTITION_PARAMETERS parameters = Mbr(7);
  ComPtr<IVdsAsync> async;
  // The range, 8 to 12 MiB, is free both in the table and in the kernel's view, so the request is
  // accepted and the failure can show only in Wait.
  ASSERT_EQ(creator->CreatePartitionEx(8 * MiB, 4 * MiB, 0, &parameters, async.Put()), S_OK);
  // Starts as success, the opposite of the expected value, so a Wait that does not write the
  // result fails the check.
  HRESULT result = S_OK;
  VDS_ASYNC_OUTPUT output{};
  EXPECT_EQ(async->Wait(&result, &output), HRESULT_FROM_WIN32(ERROR_BUSY));
  EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_BUSY));
  EXPECT_EQ(output.type, 0) << "no output for a creation that did not finish";
  EXPECT_EQ(DumpLine(loop, 1), "") << "nothing of a failed creation stays in the table";
  EXPECT_EQ(disk_test::RunCommand("sfdisk --verify " + loop.path()).exit_code, 0);
  std::vector<VolumeInfo> volumes;
  ASSERT_NO_FATAL_FAILURE(ListVolumes(&volumes));
  EXPECT_TRUE(volumes.empty()) << "the same connection lists the table as it is now, without the refused partition";
}

// An MBR whose one entry is a protective 0xEE partition, with no GPT behind it: no table
// the service may use, so no volumes, no extents, and nothing written.
TEST_F(ServiceTest, ProtectiveMbrWithoutGptIsNoTable) {
  ScratchDisk loop(64 * MiB);
  ASSERT_NO_FATAL_FAILURE(Prepare(loop, "label: dos\\nstart=1, type=ee\\n"));
  std::string before = Capture("sfdisk --dump " + loop.path());
  // Checks the premise: sfdisk must really have written the protective entry, or the rest of the
  // test would pass for another reason.
  ASSERT_NE(before.find("type=ee"), std::string::npos) << before;
  VDS_DISK_PROP properties{};
  ASSERT_EQ(disk_->GetProperties(&properties), S_OK);
  EXPECT_EQ(properties.PartitionStyle, VDS_PST_UNKNOWN);
  FreeStrings(&properties);
  std::vector<VolumeInfo> volumes;
  ASSERT_NO_FATAL_FAILURE(ListVolumes(&volumes));
  EXPECT_TRUE(volumes.empty()) << "the protective entry is no volume";
  EXPECT_TRUE(Extents().empty());
  GUID id{};
  // Both styles get the same answer. With no usable table there is no style to mismatch, so
  // neither request may end in E_INVALIDARG.
  EXPECT_EQ(Create(1 * MiB, 8 * MiB, Mbr(7), &id), VDS_E_DISK_NOT_INITIALIZED);
  EXPECT_EQ(Create(1 * MiB, 8 * MiB, Gpt(kDataType), &id), VDS_E_DISK_NOT_INITIALIZED);
  EXPECT_EQ(Capture("sfdisk --dump " + loop.path()), before);
}

// Holds the whole-disk write lock as another writer would, on a description of its own.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // An flock belongs to the open file description, so this separate open conflicts with the
    // service's lock even inside one process. Opening read-only is enough for an exclusive lock.
    // The call blocks until the lock is free.
    locked_ = fd_ >= 0 && flock(fd_, LOCK_EX) == 0;
  }
  ~ForeignLock() { Release(); }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;
  bool locked() const { return locked_; }
  void Release() {
    // Closing the only descriptor drops the lock. O_CLOEXEC matters for this, because a command
    // started meanwhile would otherwise inherit the descriptor and keep the lock alive. Setting -1
    // lets the destructor run after an explicit Release without closing a number that has been
    // reused.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool locked_ = false;
};

int InitializeOpened(const std::string& path) {
  // InitializeDisk answers 0 in the test below, so -1 keeps a file that could not be opened apart
  // from a refusal.
  disk_test::OpenedFile file(path, true);
  return file.valid() ? Tivolan::InitializeDisk(file.handle(), 1) : -1;
}

// A writer that meets the disk's lock waits for it; after the bound (5 s) the creation
// answers VDS_E_DEVICE_IN_USE and InitializeDisk ERROR_BUSY, with nothing written, on a
// loop device and on an image file alike.
TEST_F(ServiceTest, HeldDiskLockIsWaitedForThenBusy) {
  ScratchDisk loop(64 * MiB);
  ASSERT_NO_FATAL_FAILURE(Prepare(loop, "label: gpt\\n"));
  GUID id{};
  {
    ForeignLock held(loop.path());
    ASSERT_TRUE(held.locked());
    // Must run on a thread of its own: Create blocks below, and a deferred task would start only
    // at get(), after Create had already given up. The 300 ms are far below the 5 s bound. The
    // table is read before the lock is released.
    auto release = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::string table = Capture("sfdisk --dump " + loop.path());
      held.Release();
      return table;
    });
    EXPECT_EQ(Create(1 * MiB, 8 * MiB, Gpt(kDataType), &id), S_OK);
    EXPECT_EQ(release.get().find(loop.PartitionPath(1)), std::string::npos) << "nothing written while the lock was held";
  }
  ASSERT_NE(DumpLine(loop, 1), "");

  test_support::TempDir folder;
  std::string image = folder.path() + "/disk.img";
  disk_test::MakeImage(image, 8 * MiB);
  std::string disk_before = Capture("sfdisk --dump " + loop.path());
  // A lock on each target. The range requested below, 9 to 17 MiB, is free on the disk, so the
  // held lock is the only reason to refuse.
  ForeignLock held_disk(loop.path()), held_image(image);
  ASSERT_TRUE(held_disk.locked() && held_image.locked());
  // In place before the writers start, so that no log entry of theirs is missed.
  test_support::LogWatch log;
  // The three attempts wait at the same time, two on threads and the creation on this one, so the
  // test spends the bound about once and not three times.
  auto init_disk = std::async(std::launch::async, [&] { return InitializeOpened(loop.path()); });
  auto init_image = std::async(std::launch::async, [&] { return InitializeOpened(image); });
  EXPECT_EQ(Create(9 * MiB, 8 * MiB, Gpt(kDataType), &id), VDS_E_DEVICE_IN_USE);
  EXPECT_EQ(init_disk.get(), 0);
  EXPECT_EQ(init_image.get(), 0);
  // Both failures log the same text, with 170 being ERROR_BUSY, so the comparison holds whichever
  // thread logs first.
  EXPECT_EQ(log.NewEntries(), std::vector<std::string>(2, Error(scope::kInitializeDisk, Fill(kFailedToInitializeDisk, 1, 170))));
  EXPECT_EQ(Capture("sfdisk --dump " + loop.path()), disk_before);
  EXPECT_EQ(test_support::ReadFile(image), std::string(8 * MiB, '\0')) << "the image is left as it was";
}

// Disks without a table are told from their first sector alone; what they report must be
// what libfdisk would find: no style, no volumes, no extents, the device's size and sector.
TEST_F(ServiceTest, DisksWithoutATable) {
  struct Case {
    const char* what;
    unsigned sector_size;
    const char* label;  // written with sfdisk first, or null
    bool wipe_boot_signature;
  };
  const Case cases[] = {
      {"blank, 512-byte sectors", 512, nullptr, false},
      {"blank, 4096-byte sectors", 4096, nullptr, false},
      {"a GPT whose protective MBR lost its 55 AA", 512, "label: gpt\\nstart=2048, size=4096\\n", true},
  };
  // All attached at once: one connection keeps what it read of a device for its lifetime.
  std::vector<std::unique_ptr<ScratchDisk>> loops;
  for (const Case& c : cases) {
    // Held by pointer in a list that outlives the loop, so every device stays attached while the
    // second loop queries them.
    loops.push_back(std::make_unique<ScratchDisk>(64 * MiB, c.sector_size));
    const ScratchDisk& loop = *loops.back();
    ASSERT_TRUE(loop.attached()) << c.what;
    if (c.label) {
      // Prepare is not used because it looks the disk up at once, and the service could then read
      // the table before the signature below is wiped.
      ASSERT_EQ(disk_test::RunCommand("printf '" + std::string(c.label) + "' | sfdisk -q " + loop.path()).exit_code, 0);
    }
    if (c.wipe_boot_signature) {
      // Clears the two signature bytes that end the first 512-byte sector. The GPT itself stays on
      // the disk, and the service must still report no table.
      ASSERT_EQ(disk_test::RunCommand("dd if=/dev/zero of=" + loop.path() + " bs=1 seek=510 count=2 conv=notrunc")
                    .exit_code, 0);
      ASSERT_NE(disk_test::RunCommand("sfdisk --dump " + loop.path()).exit_code, 0) << "sfdisk finds no table either";
    }
  }
  for (std::size_t i = 0; i < loops.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Replaces pack_ and disk_ on each round, so the checks below concern device i, whose expected
    // values sit at the same index in cases.
    ASSERT_NO_FATAL_FAILURE(FindDisk(*loops[i], cases[i].sector_size));
    VDS_DISK_PROP properties{};
    ASSERT_EQ(disk_->GetProperties(&properties), S_OK);
    EXPECT_EQ(properties.PartitionStyle, VDS_PST_UNKNOWN);
    EXPECT_EQ(properties.ullSize, 64 * MiB);
    EXPECT_EQ(properties.ulBytesPerSector, cases[i].sector_size);
    FreeStrings(&properties);
    std::vector<VolumeInfo> volumes;
    ASSERT_NO_FATAL_FAILURE(ListVolumes(&volumes));
    EXPECT_TRUE(volumes.empty());
    EXPECT_TRUE(Extents().empty());
  }
}

// The table reads of one export call, by device, through the service's reader seam.
class CountedTableReads {
 public:
  CountedTableReads() : install_(linux_vds::TableReader{&Read}) {
    // The counts are static and outlast any one object, so each new counter starts by emptying
    // them. Two counters alive at once would share and reset the same counts.
    std::lock_guard<std::mutex> hold(mutex_);
    reads_.clear();
  }
  int Of(const std::string& device) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = reads_.find(device);
    // A device that was never read has no entry and counts as zero.
    return found == reads_.end() ? 0 : found->second;
  }

 private:
  static HRESULT Read(const std::string& device_path, linux_vds::DiskLayout* layout) {
    {
      // The lock covers only the count. The real read runs outside it, so concurrent reads of
      // different devices do not wait for one another.
      std::lock_guard<std::mutex> hold(mutex_);
      ++reads_[device_path];
    }
    return linux_vds::ReadDiskLayout(device_path, layout);
  }

  // Static because Read is installed as a plain function and has no object to reach. The mutex is
  // needed because reads may come from several threads.
  static inline std::mutex mutex_;
  static inline std::map<std::string, int> reads_;
  test_support::ScopedInstall<linux_vds::TableReader> install_;
};

// A creation walks every disk and every volume of the machine twice (to find the disk, then
// the new volume); each table, the disk's own included, is read once in the call, and the
// new partition is listed from the table the creation wrote.
TEST(ServiceTableReads, ACreationReadsEachTableOnce) {
  if (!disk_test::IsRoot()) GTEST_SKIP() << "needs root: attaches loop devices and partitions them";
  // The creation goes to the first disk; the other two, one blank and one with a partition, stand
  // for the rest of the machine, which the walks also pass over.
  ScratchDisk target(64 * MiB), blank(16 * MiB), labelled(16 * MiB);
  ASSERT_TRUE(target.attached() && blank.attached() && labelled.attached());
  ASSERT_EQ(disk_test::RunCommand("printf 'label: gpt\\n' | sfdisk -q " + target.path()).exit_code, 0);
  ASSERT_EQ(disk_test::RunCommand("printf 'label: gpt\\nstart=2048, size=4096\\n' | sfdisk -q " + labelled.path())
                .exit_code, 0);
  // The name is looked up before the counter exists, so reads made by this listing could not add
  // to the counts of the call.
  std::u16string wide_name = DiskNameOf(target);
  ASSERT_FALSE(wide_name.empty());
  std::string name(wide_name.begin(), wide_name.end());
  // Filled beforehand so that the prefix check after the call shows the buffer was really written.
  char path[260] = "untouched";
  CountedTableReads reads;
  ASSERT_EQ(Tivolan::VDSCreatePartition(name.c_str(), 1 * MiB, 8 * MiB, 1, 3, 0, path, sizeof(path)), S_OK);
  // A search from the end limited to position 0 can match only at the start, so this tests the
  // prefix; the GUID after it is not known here.
  EXPECT_EQ(std::string(path).rfind("\\\\?\\Volume{", 0), 0u) << path;
  EXPECT_EQ(reads.Of(target.path()), 1);
  EXPECT_EQ(reads.Of(blank.path()), 1);
  EXPECT_EQ(reads.Of(labelled.path()), 1);
}

}  // namespace
