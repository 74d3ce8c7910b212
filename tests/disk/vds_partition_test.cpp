// SPDX-License-Identifier: Apache-2.0
// Partition creation: the disk by name, the creation request, the wait, the fallback to an
// existing partition, the empty-volume rule, and the path handed to the host.
#include <cstring>
#include <functional>

#include "disk/vds_operations.h"
#include "disk/vds_service.h"
#include "tests/common/log_texts.h"
#include "tests/disk/vds_test_support.h"

namespace vds_test {
namespace {

using namespace log_texts;
using fake_vds::TestGuid;

// Seeds for TestGuid. A volume with the first is listed by the fake service; no volume is ever
// added with the second, so looking it up must fail.
const uint8_t kNew = 0x4E, kUnlisted = 0x22;
// An offset of 1048576 bytes and a size of 104857600 bytes. Both shifts still fit an int before
// they are widened.
const ULONGLONG kOffset = 1 << 20, kSize = 100 << 20;
// Larger than the usual path needs: a volume path of 49 characters and its terminator take 50
// bytes, which leaves 30 to detect writes past the end.
const int kBuffer = 80;

// Two disks in one pack, the second to be partitioned; the volume its creation makes is listed.
struct Disks {
  // The target is second in the pack, so the search by name has to pass another disk first.
  explicit Disks(FakeVds& vds) {
    fake_vds::FakePack* pack = vds.AddPack(vds.AddProvider());
    first = vds.AddDisk(pack, WSTR("\\\\?\\PhysicalDrive0"));
    target = vds.AddDisk(pack, WSTR("\\\\?\\PhysicalDrive1"));
    // The async output and the listed volume share this GUID. That link is what lets the path
    // lookup after a creation succeed; NoVolume breaks it.
    target->async->volume_id = TestGuid(kNew);
    created = vds.AddVolume(pack, TestGuid(kNew), {VolumePath(kNew)});
  }
  // The creation is answered with an unlisted volume (as for an extended or reserved partition).
  void NoVolume() { target->async->volume_id = TestGuid(kUnlisted); }
  fake_vds::FakeDisk *first, *target;
  fake_vds::FakeVolume* created;
};

// The defaults describe an MBR data partition that succeeds, so a case states just the fields in
// which it differs.
struct Request {
  std::string disk = "\\\\?\\PhysicalDrive1";
  int32_t style = 0, type = 7, boot = 0, capacity = kBuffer;
};

// Keeps a buffer nobody wrote to apart from an empty path, which is a valid result for a partition
// without a volume.
const std::string kUntouched = "<untouched>";

// Serves both as the result of Create and as the expected value in the outcome table.
struct Outcome {
  HRESULT status;
  std::string path;  // written into the host's buffer, or kUntouched
  std::vector<std::string> lines;
};

// Runs one request; the host buffer must hold the path and its terminator and nothing else.
Outcome Create(const Request& request) {
  test_support::LogWatch log;
  char buffer[kBuffer];
  // A filler without zero bytes shows how far the export wrote. With a zeroed buffer, an empty
  // path and no write at all would look the same.
  std::memset(buffer, 'x', sizeof(buffer));
  // Goes through the exported function, so argument checks, connection, creation, lookup and
  // conversion to the host's bytes are all exercised in one call.
  HRESULT status = Tivolan::VDSCreatePartition(request.disk.c_str(), kOffset, kSize, request.style, request.type,
                                               request.boot, buffer, request.capacity);
  // Copies the full array by length rather than up to a terminator, because the bytes behind the
  // terminator are checked too.
  std::string written(buffer, sizeof(buffer));
  std::size_t end = written.find('\0');
  // If the buffer is still entirely filler, the path counts as untouched. Otherwise it is the text
  // before the first zero; a zero at index 0 gives the empty path.
  std::string path = written == std::string(kBuffer, 'x') ? kUntouched : written.substr(0, end);
  if (end != std::string::npos) {
    // For a path of 49 characters the terminator is at index 49, and the remaining 80 - 49 - 1 =
    // 30 bytes must still be filler.
    EXPECT_EQ(written.substr(end + 1), std::string(kBuffer - end - 1, 'x'));
  }
  // Keeps errors from any scope, but information lines from the creation scope alone. The
  // connection and refresh lines are dropped, as they would repeat in nearly every case.
  std::vector<std::string> lines;
  for (const std::string& entry : log.NewEntries())
    if (entry.rfind("ERROR ", 0) == 0 || entry.rfind(Info(scope::kCreatePartitionEx, ""), 0) == 0)
      lines.push_back(entry);
  return {status, path, lines};
}

// Checks what reaches the service's creation call. The status is ignored here; the outcome table
// below covers it.
TEST(VdsCreatePartition, ParametersFollowTheRequest) {
  struct Case {
    const char* name;
    // What the host passes, as plain integers; the fields after these are what the service must
    // receive. For GPT the boot value has no counterpart, so 0x80 must leave no trace.
    int32_t style, type, boot;
    VDS_PARTITION_STYLE service_style;
    BYTE mbr_type, mbr_boot;
    std::string gpt_type;  // braced text, for GPT
  } cases[] = {
      {"MBR data", 0, 7, 0, VDS_PST_MBR, 7, 0, ""},
      {"MBR bootable", 0, 7, 0x80, VDS_PST_MBR, 7, 0x80, ""},
      {"MBR type 255", 0, 255, 0xFF, VDS_PST_MBR, 255, 0xFF, ""},
      {"MBR extended", 0, 15, 1, VDS_PST_MBR, 15, 1, ""},
      {"GPT basic data", 1, 3, 0x80, VDS_PST_GPT, 0, 0, "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}"},
      {"GPT Microsoft Reserved", 1, 2, 0, VDS_PST_GPT, 0, 0, "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    Disks disks(scene.vds);
    Request request;
    request.style = c.style;
    request.type = c.type;
    request.boot = c.boot;
    Create(request);
    // Refers to the copy recorded by the fake disk, which must therefore still exist when the
    // checks run.
    const CREATE_PARTITION_PARAMETERS& p = disks.target->created_params;
    // Asserted rather than expected: without exactly one creation the recorded parameters below
    // would mean nothing.
    ASSERT_EQ(disks.target->create_calls, 1);
    EXPECT_EQ(disks.target->created_offset, kOffset);
    EXPECT_EQ(disks.target->created_size, kSize);
    EXPECT_EQ(disks.target->created_align, 0u);
    EXPECT_EQ(p.style, c.service_style);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&p);
    // The union starts at byte 8, after the 4-byte style and 4 bytes of padding that align its
    // 64-bit member. The MBR type and boot indicator are bytes 8 and 9, so the rest starts at 10.
    std::size_t filled_end = 10;  // MBR: type and boot indicator
    if (c.service_style == VDS_PST_GPT) {
      EXPECT_EQ(Tivolan::CVdsService::GuidToString(p.GptPartInfo.partitionType), c.gpt_type);
      // The GUID fills bytes 8 to 23, so the part that must be zero starts at 24.
      filled_end = 24;  // the type GUID; id, attributes and name stay zero
    } else {
      EXPECT_EQ(p.MbrPartInfo.partitionType, c.mbr_type);
      EXPECT_EQ(p.MbrPartInfo.bootIndicator, c.mbr_boot);
    }
    // Compares the remaining bytes as a block, which also covers union members the chosen style
    // does not use. The padding at bytes 4 to 7 lies before this range and is not checked.
    EXPECT_EQ(std::vector<BYTE>(bytes + filled_end, bytes + sizeof(p)),
              std::vector<BYTE>(sizeof(p) - filled_end, 0));
    EXPECT_EQ(scene.vds.Outstanding(), "");
  }
}

// Each case scripts the fake disk or alters the request, then states the status, the host's buffer
// and the filtered log lines in order. Failures must leave the buffer untouched, while success
// without a volume writes an empty path.
TEST(VdsCreatePartition, OutcomesAndTheirLogLines) {
  const std::string created = Info(scope::kCreatePartitionEx, Fill(kCreatePartitionWithVolumeId, GuidText(kNew)));
  const std::string created_unlisted = Info(scope::kCreatePartitionEx, Fill(kCreatePartitionWithVolumeId, GuidText(kUnlisted)));
  const std::string not_listed = Error(scope::kGetVolumePathByVolumeId, kFailedToFindTheVolumeId);
  // The number is VDS_E_OBJECT_NOT_FOUND in signed decimal: the lookup failed that way, and the
  // rule turned it into success with an empty path.
  const std::string empty_rule = Info(scope::kCreatePartitionEx, Fill(kExtendedOrMsrPartitionResult, -2147212283));
  // The number is VDS_E_PARTITION_EXISTS_AT_RANGE in signed decimal. This line is logged even when
  // the fallback then succeeds.
  const std::string refused_range = Error(scope::kCreatePartitionEx, Fill(kUnableToCreatePartitionEx, -2147211933));
  const std::string new_path = Narrow(VolumePath(kNew));
  // Makes the creation fail and puts two extents at the same offset. The first has half the size
  // and belongs to volume 1, so a match by offset alone would pick the wrong volume; the second
  // matches in both.
  auto existing = [](Disks& d, const GUID& volume) {
    d.target->create_result = VDS_E_PARTITION_EXISTS_AT_RANGE;
    d.target->extents = {{{}, VDS_DET_DATA, kOffset, kSize / 2, TestGuid(1), {}, 0},
                         {{}, VDS_DET_DATA, kOffset, kSize, volume, {}, 0}};
  };
  struct Case {
    const char* name;
    // Runs after the disks are set up and before the request, and may change either of them.
    std::function<void(Disks&, Request&)> script;
    Outcome outcome;
  } cases[] = {
      {"data partition", [](Disks&, Request&) {}, {S_OK, new_path, {created}}},
      {"extended partition: no volume", [](Disks& d, Request& r) { d.NoVolume();
         // Type 15 is an extended partition, which holds no volume itself. The failed lookup is
         // still logged as an error before the rule makes the call succeed.
         r.type = 15; },
       {S_OK, "", {created_unlisted, not_listed, empty_rule}}},
      {"extended partition of type 5 (CHS): no volume", [](Disks& d, Request& r) { d.NoVolume();
         r.type = 5; },
       {S_OK, "", {created_unlisted, not_listed, empty_rule}}},
      {"extended partition of type 0x85 (Linux): no volume", [](Disks& d, Request& r) { d.NoVolume();
         r.type = 0x85; },
       {S_OK, "", {created_unlisted, not_listed, empty_rule}}},
      {"MBR data partition of another type not listed yet", [](Disks& d, Request& r) { d.NoVolume();
         // Type 0x83 is not one of the extended types, so the missing volume remains an error.
         // Accepting it would tell the host that a data partition has no path.
         r.type = 0x83; },
       {VDS_E_OBJECT_NOT_FOUND, kUntouched, {created_unlisted, not_listed}}},
      {"Microsoft Reserved partition: no volume", [](Disks& d, Request& r) { d.NoVolume();
         r.style = 1;
         // With style 1 the type is the host's number for a GPT type, and 2 selects Microsoft
         // Reserved. The same 2 under style 0 would be a plain MBR type byte.
         r.type = 2; },
       {S_OK, "", {created_unlisted, not_listed, empty_rule}}},
      {"extended partition whose lookup fails otherwise",
       [](Disks& d, Request& r) { d.created->refused = {IID_IVdsVolumeMF3};
         // The volume is listed but refuses an interface, so the lookup ends with E_NOINTERFACE
         // (-2147467262). The empty-volume rule covers a volume that was not found and must not
         // hide this failure, even for an extended type.
         r.type = 15; },
       {E_UNEXPECTED, kUntouched, {created, Error(scope::kGetVolumePathByVolumeId, Fill(kFailedToQueryInterface, -2147467262))}}},
      {"basic data volume not listed yet", [](Disks& d, Request& r) { d.NoVolume();
         r.style = 1;
         // Type 3 is basic data, which should have a volume; the not-found status therefore
         // reaches the host.
         r.type = 3; },
       {VDS_E_OBJECT_NOT_FOUND, kUntouched, {created_unlisted, not_listed}}},
      {"disk name in other letter case", [](Disks&, Request& r) { r.disk = "\\\\?\\physicaldrive1"; },
       {E_UNEXPECTED, kUntouched,
        {Error(scope::kGetDiskByName, kFailedToFindTheDiskName),
         Error(scope::kCreatePartitionEx, Fill(kUnableToGetDiskByName, "\\\\?\\physicaldrive1"))}}},
      {"disk name with a trailing character", [](Disks&, Request& r) { r.disk = "\\\\?\\PhysicalDrive1 "; },
       {E_UNEXPECTED, kUntouched,
        {Error(scope::kGetDiskByName, kFailedToFindTheDiskName),
         Error(scope::kCreatePartitionEx, Fill(kUnableToGetDiskByName, "\\\\?\\PhysicalDrive1 "))}}},
      {"properties of the disk before it fail", [](Disks& d, Request&) { d.first->properties_result = E_FAIL; },
       {S_OK, new_path, {Error(scope::kGetDiskByName, Fill(kFailedToGetProperties, -2147467259)), created}}},
      {"disk cannot create partitions", [](Disks& d, Request&) { d.target->refused = {IID_IVdsCreatePartitionEx}; },
       {E_UNEXPECTED, kUntouched, {Error(scope::kCreatePartitionEx, Fill(kUnableToQueryInterfaceOrNull, -2147467262))}}},
      {"range taken by a partition of that offset and size",
       [&](Disks& d, Request&) { existing(d, TestGuid(kNew)); },
       {S_OK, new_path, {refused_range, Info(scope::kCreatePartitionEx, Fill(kFindAExistPartition, GuidText(kNew)))}}},
      {"range taken by an extended partition", [&](Disks& d, Request& r) { existing(d, TestGuid(kUnlisted));
         // Both rules combine: the fallback finds the existing partition, its volume is not
         // listed, and the extended type makes that a success with an empty path.
         r.type = 15; },
       {S_OK, "",
        {refused_range, Info(scope::kCreatePartitionEx, Fill(kFindAExistPartition, GuidText(kUnlisted))), not_listed, empty_rule}}},
      {"range taken, no partition of that offset and size",
       [&](Disks& d, Request&) {
         existing(d, TestGuid(kNew));
         // Moves the matching extent by one 512-byte sector. Now neither extent fits, and the host
         // gets the original range error instead of the general E_UNEXPECTED.
         d.target->extents[1].ullOffset += 512;
       },
       {VDS_E_PARTITION_EXISTS_AT_RANGE, kUntouched, {refused_range}}},
      {"range taken, extents cannot be listed",
       [&](Disks& d, Request&) { existing(d, TestGuid(kNew));
         // When the extents cannot be read the creation's own error is kept, and the listing
         // failure adds no line.
         d.target->extents_result = E_FAIL; },
       {VDS_E_PARTITION_EXISTS_AT_RANGE, kUntouched, {refused_range}}},
      {"creation refused otherwise: no extents listed", [](Disks& d, Request&) { d.target->create_result = E_FAIL; },
       {E_UNEXPECTED, kUntouched, {Error(scope::kCreatePartitionEx, Fill(kUnableToCreatePartitionEx, -2147467259))}}},
      {"creation gives no async object", [](Disks& d, Request&) { d.target->create_gives_async = false; },
       {E_UNEXPECTED, kUntouched, {Error(scope::kCreatePartitionEx, Fill(kUnableToCreatePartitionEx, 0))}}},
      {"wait fails", [](Disks& d, Request&) { d.target->async->wait_result = E_FAIL; },
       {E_UNEXPECTED, kUntouched, {Error(scope::kCreatePartitionEx, Fill(kUnableToWaitCreatePartition, -2147467259))}}},
      {"wait gives another output", [](Disks& d, Request&) { d.target->async->output_type = 11; },
       {E_UNEXPECTED, kUntouched, {Error(scope::kCreatePartitionEx, Fill(kUnableToWaitCreatePartition, 0))}}},
      {"host buffer one short", [](Disks&, Request& r) { r.capacity = 49; },
       {HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), kUntouched,
        {created, Error(scope::kGetVolumePathByVolumeId, Fill(kVolumePathNeedsCharacters, 50, 49))}}},
#ifndef _WIN32
      // The ANSI code page is UTF-8 here: 50 UTF-16 units can need more bytes.
      {"path wider in the ANSI code page than the host buffer",
       [](Disks& d, Request& r) { d.created->paths = {VolumePath(kNew).replace(4, 1, 1, WCHAR(0x4E2D))};
         // The replaced character is one UTF-16 unit but three UTF-8 bytes. The path still needs
         // 50 units, which passes the first check, but 48 + 3 + 1 = 52 bytes, which does not fit
         // in 50.
         r.capacity = 50; },
       {HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), kUntouched,
        {created, Error(scope::kVDSCreatePartition, Fill(kVolumePathNeedsBytes, 52, 50))}}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene per case, so that scripted failures and call counts do not carry over.
    Scene scene;
    Disks disks(scene.vds);
    Request request;
    // The script needs the finished disks, and its changes must be in place before Create connects
    // to the service.
    c.script(disks, request);
    Outcome outcome = Create(request);
    EXPECT_EQ(outcome.status, c.outcome.status);
    EXPECT_EQ(outcome.path, c.outcome.path);
    EXPECT_EQ(outcome.lines, c.outcome.lines);
    // The extents may be read only after the range error. In the other cases, refused creations
    // included, the fallback must not run.
    if (disks.target->create_result != VDS_E_PARTITION_EXISTS_AT_RANGE) {
      EXPECT_EQ(disks.target->extents_calls, 0);
    }
    EXPECT_EQ(scene.vds.Outstanding(), "");
  }
}

// Covers arguments rejected up front. The fixture's one fake service is shared by the whole table,
// so the zero counts at the end hold for every request made here.
TEST_F(VdsTest, CreationRequestsThatCannotBeHandledAreRefusedBeforeTheService) {
  Disks disks(vds);
  // Cutting to a byte would turn 0x107 into type 7 and boot value 0x100 into 0, both valid
  // requests the host never made. The error line must show the full values, 263 and 256.
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    HRESULT status;
    std::string error;
  } cases[] = {
      {"unknown style", [](Request& r) { r.style = 2; }, E_INVALIDARG, Error(scope::kVDSCreatePartition, Fill(kUnknownPartitionStyle, 2))},
      {"unknown GPT type", [](Request& r) { r.style = 1;
         // Under style 1 the types 2 and 3 are accepted above; 4 has no GUID to map to.
         r.type = 4; }, E_INVALIDARG, Error(scope::kVDSCreatePartition, Fill(kUnknownGptPartitionType, 4))},
      {"no room for a path", [](Request& r) { r.capacity = 0; }, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER),
       Error(scope::kVDSCreatePartition, Fill(kNoRoomForAPath, 0))},
      {"negative capacity", [](Request& r) { r.capacity = -1; }, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER),
       Error(scope::kVDSCreatePartition, Fill(kNoRoomForAPath, -1))},
      {"disk name too long", [](Request& r) { r.disk.resize(260, '1'); }, E_INVALIDARG,
       Error(scope::kVDSCreatePartition, Fill(kArgumentTooLong, "disk_name", 259))},
      // Out of a byte's range: never cut to another type or to "not bootable".
      {"MBR type above 255", [](Request& r) { r.type = 0x107; }, E_INVALIDARG,
       Error(scope::kVDSCreatePartition, Fill(kMbrTypeRefused, 263, 0))},
      {"negative MBR type", [](Request& r) { r.type = -1; }, E_INVALIDARG,
       Error(scope::kVDSCreatePartition, Fill(kMbrTypeRefused, -1, 0))},
      {"boot indicator above 255", [](Request& r) { r.boot = 0x100; }, E_INVALIDARG,
       Error(scope::kVDSCreatePartition, Fill(kMbrTypeRefused, 7, 256))},
      {"negative boot indicator", [](Request& r) { r.boot = -128; }, E_INVALIDARG,
       Error(scope::kVDSCreatePartition, Fill(kMbrTypeRefused, 7, -128))},
      {"MBR protective type", [](Request& r) { r.type = 0xEE; }, E_INVALIDARG,
       Error(scope::kVDSCreatePartition, Fill(kMbrTypeRefused, 238, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    c.change(request);
    Outcome outcome = Create(request);
    EXPECT_EQ(outcome.status, c.status);
    // Exactly one line: the first failed check ends the call, and nothing from the connection
    // follows.
    EXPECT_EQ(outcome.lines, std::vector<std::string>{c.error});
  }
  // Called directly because Create always passes a buffer and a disk name. The array's contents
  // are never looked at.
  char buffer[8];
  test_support::LogWatch log;
  EXPECT_EQ(Tivolan::VDSCreatePartition(nullptr, 0, kSize, 0, 7, 0, buffer, 8), E_POINTER);
  EXPECT_EQ(Tivolan::VDSCreatePartition("\\\\?\\PhysicalDrive1", 0, kSize, 0, 7, 0, nullptr, 8), E_POINTER);
  EXPECT_EQ(log.NewEntries(), (std::vector<std::string>{Error(scope::kVDSCreatePartition, Fill(kArgumentIsNull, "disk_name")), Error(scope::kVDSCreatePartition, Fill(kArgumentIsNull, "volume_path"))}));
  // Not even COM was started, so a bad argument is reported the same way on a machine without the
  // service.
  EXPECT_EQ(vds.initialize_calls, 0);
  EXPECT_EQ(disks.target->create_calls, 0);
}

}  // namespace
}  // namespace vds_test
