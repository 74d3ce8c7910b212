// SPDX-License-Identifier: Apache-2.0
// Volumes by id and by volume GUID path: the path lookup, the unique id and access paths.
#include <algorithm>
#include <functional>

#include "disk/vds_operations.h"
#include "disk/vds_service.h"
#include "tests/common/log_texts.h"
#include "tests/disk/vds_test_support.h"

namespace vds_test {
namespace {

using namespace log_texts;
using fake_vds::FakeVolume;
using fake_vds::TestGuid;

// Drives three operations on the scripted service: volume id to volume GUID path, volume GUID path
// to unique id, and adding an access path to the volume a path names. In the tables with a script,
// each case gets a fresh Scene and Volumes, the script alters the fake volumes, and one call
// follows. Status, output buffers, error lines and the service's Outstanding() text are then
// compared. The script must run after Volumes is built and before the call, because it edits the
// fakes through their pointers. The remaining tests cover two volumes sharing one id and path,
// references held during the work, and arguments refused before the service is reached.
const uint8_t kA = 0xA1, kB = 0xB2, kSecondPathOfA = 0xA9, kUnknown = 0xEE;

// One pack with volume a (two volume GUID paths) before volume b.
struct Volumes {
  // The order matters: a is added first so that cases can break a and ask for b, which shows
  // whether a lookup carries on past a bad volume. The unique ids differ in length as well as
  // content (12 bytes against 24), so an answer taken from the wrong volume shows in both the size
  // and the bytes.
  explicit Volumes(FakeVds& vds) {
    fake_vds::FakePack* pack = vds.AddPack(vds.AddProvider());
    a = vds.AddVolume(pack, TestGuid(kA), {VolumePath(kA), VolumePath(kSecondPathOfA)});
    a->unique_id = {1, 2, 3, 4, 0, 0, 16, 0, 0, 0, 0, 0};
    b = vds.AddVolume(pack, TestGuid(kB), {VolumePath(kB)});
    b->unique_id.assign(24, 0xB2);
  }
  // Volumes never deletes these. Scripts and checks reach into the service's fakes through them,
  // so they are used only while the Scene is alive.
  FakeVolume *a, *b;
};


// A volume that fails while its id is being read is logged and passed over, so b is still found
// behind a broken a. Once the volume is found, a failure to get its interface or its path list
// ends the call with E_UNEXPECTED instead.
TEST(VdsVolumePath, CopiesThePathOfTheVolumeWithTheIdWholeOrNotAtAll) {
  // 10 units for the prefix up to "Volume", 38 for the braced GUID, 1 for the closing backslash
  // and 1 for the terminator make 50.
  const int kPathUnits = 50;  // "\\?\Volume{...}\" and its terminator
  struct Case {
    const char* name;
    std::function<void(Volumes&)> script;
    uint8_t id;
    // Counted in WCHARs with the terminator included, so 50 is enough for the path and 49 is
    // refused.
    int capacity;
    HRESULT status;
    // The decimals in these texts are HRESULTs printed as signed numbers: -2147467259 is E_FAIL
    // and -2147467262 is E_NOINTERFACE. A 0 marks a call that succeeded but gave a null pointer or
    // an empty list.
    std::vector<std::string> errors;
  } cases[] = {
      {"found", [](Volumes&) {}, kB, 80, S_OK, {}},
      {"buffer just large enough", [](Volumes&) {}, kB, kPathUnits, S_OK, {}},
      {"another volume's properties fail", [](Volumes& v) { v.a->properties_result = E_FAIL; }, kB, 80, S_OK,
       {Error(scope::kGetVolumePathByVolumeId, Fill(kFailedToGetProperties, -2147467259))}},
      {"no volume has the id", [](Volumes&) {}, kUnknown, 80, VDS_E_OBJECT_NOT_FOUND,
       {Error(scope::kGetVolumePathByVolumeId, kFailedToFindTheVolumeId)}},
      {"no IVdsVolumeMF3", [](Volumes& v) { v.b->refused = {IID_IVdsVolumeMF3}; }, kB, 80, E_UNEXPECTED,
       {Error(scope::kGetVolumePathByVolumeId, Fill(kFailedToQueryInterface, -2147467262))}},
      {"null IVdsVolumeMF3", [](Volumes& v) { v.b->null_answers = {IID_IVdsVolumeMF3}; }, kB, 80, E_UNEXPECTED,
       {Error(scope::kGetVolumePathByVolumeId, Fill(kFailedToQueryInterface, 0))}},
      {"path list fails", [](Volumes& v) { v.b->paths_result = E_FAIL; }, kB, 80, E_UNEXPECTED,
       {Error(scope::kGetVolumePathByVolumeId, Fill(kFailedToQueryVolumeGuidPathnames, -2147467259))}},
      {"path list empty", [](Volumes& v) { v.b->paths.clear(); }, kB, 80, E_UNEXPECTED,
       {Error(scope::kGetVolumePathByVolumeId, Fill(kFailedToQueryVolumeGuidPathnames, 0))}},
      {"buffer one short", [](Volumes&) {}, kB, kPathUnits - 1, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER),
       {Error(scope::kGetVolumePathByVolumeId, Fill(kVolumePathNeedsCharacters, 50, 49))}},
      {"no buffer", [](Volumes&) {}, kB, 0, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER),
       {Error(scope::kGetVolumePathByVolumeId, Fill(kVolumePathNeedsCharacters, 50, 0))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    Volumes volumes(scene.vds);
    c.script(volumes);
    // The buffer keeps 80 units even when a smaller capacity is passed, so a write past the stated
    // capacity lands in the filler and is seen.
    Text buffer(80, WCHAR('x'));
    {
      // The inner block destroys the service object before Outstanding() is read below; references
      // it still held would otherwise be counted as not given back.
      Tivolan::CVdsService service;
      EXPECT_EQ(service.GetVolumePathByVolumeId(TestGuid(c.id), &buffer[0], c.capacity), c.status);
    }
    Text expected(80, WCHAR('x'));
    // On success the first 50 units become the 49 path characters and a terminator, and the other
    // 30 must still be 'x'. On failure all 80 must be 'x', so a partly copied path fails the test.
    if (SUCCEEDED(c.status)) expected.replace(0, kPathUnits, VolumePath(kB) + Text(1, 0));
    EXPECT_EQ(buffer == expected, true) << "written: " << Narrow(buffer);
    EXPECT_EQ(scene.Errors(), c.errors);
    EXPECT_EQ(scene.vds.Outstanding(), "");
  }
}

// Only the first path of a volume counts: kSecondPathOfA belongs to a and still ends in not found.
// A volume ahead that cannot give its paths costs one error line but does not stop the search,
// while one without IVdsVolume2 is skipped with no line of its own. The status of a failed
// GetProperties2 comes back unchanged.
TEST(VdsUniqueId, TheVolumeWhoseFirstPathMatchesExactlyHandsOutItsId) {
  const std::string not_found = Error(scope::kGetVolumeUniqueIdByVolumePathName, kFailedToFindTheVolumeId);
  std::string path_a = Narrow(VolumePath(kA)), path_b = Narrow(VolumePath(kB));
  std::string lower_a = path_a;
  // Changes the letters of "Volume" and of the hex digits only, so the text differs from path_a in
  // nothing but letter case.
  std::transform(lower_a.begin(), lower_a.end(), lower_a.begin(), [](char c) { return std::tolower(c); });
  struct Case {
    const char* name;
    std::function<void(Volumes&)> script;
    std::string path;
    HRESULT status;
    std::vector<BYTE> id;  // what lands in the host's buffer
    std::vector<std::string> errors;
  } cases[] = {
      {"first path", [](Volumes&) {}, path_a, S_OK, {1, 2, 3, 4, 0, 0, 16, 0, 0, 0, 0, 0}, {}},
      {"second path", [](Volumes&) {}, Narrow(VolumePath(kSecondPathOfA)), VDS_E_OBJECT_NOT_FOUND, {}, {not_found}},
      {"other letter case", [](Volumes&) {}, lower_a, VDS_E_OBJECT_NOT_FOUND, {}, {not_found}},
      {"no trailing backslash", [](Volumes&) {}, path_a.substr(0, path_a.size() - 1), VDS_E_OBJECT_NOT_FOUND, {},
       {not_found}},
      {"no IVdsVolume2: not listed", [](Volumes& v) { v.a->refused = {IID_IVdsVolume2}; }, path_a,
       VDS_E_OBJECT_NOT_FOUND, {}, {not_found}},
      {"volume before it without IVdsVolumeMF3", [](Volumes& v) { v.a->refused = {IID_IVdsVolumeMF3}; }, path_b,
       S_OK, std::vector<BYTE>(24, 0xB2), {Error(scope::kGetVolumeUniqueIdByVolumePathName, Fill(kFailedToQueryInterfaceMF3, -2147467262))}},
      {"volume before it with a failing path list", [](Volumes& v) { v.a->paths_result = E_FAIL; }, path_b, S_OK,
       std::vector<BYTE>(24, 0xB2), {Error(scope::kGetVolumeUniqueIdByVolumePathName, Fill(kFailedToQueryVolumeGuidPathnames, -2147467259))}},
      {"volume before it without paths", [](Volumes& v) { v.a->paths.clear(); }, path_b, S_OK,
       std::vector<BYTE>(24, 0xB2), {Error(scope::kGetVolumeUniqueIdByVolumePathName, Fill(kFailedToQueryVolumeGuidPathnames, 0))}},
      {"GetProperties2 fails", [](Volumes& v) { v.b->properties2_result = E_NOTIMPL; }, path_b, E_NOTIMPL, {},
       {Error(scope::kGetVolumeUniqueIdByVolumePathName, Fill(kFailedToGetProperties2, -2147467263))}},
      {"id of the longest length handed out", [](Volumes& v) { v.b->unique_id.assign(256, 7); }, path_b, S_OK,
       std::vector<BYTE>(256, 7), {}},
      {"id longer than that", [](Volumes& v) { v.b->unique_id.assign(257, 7); }, path_b,
       HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), {},
       {Error(scope::kGetVolumeUniqueIdByVolumePathName, Fill(kUniqueIdTooLong, 257, 256))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    Volumes volumes(scene.vds);
    c.script(volumes);
    // A marker value: a failed call must leave the caller's size as it was, not set it to 0.
    uint32_t size = 0xDEAD;
    // 300 bytes leave 44 beyond the longest id of 256, so a write past the id is visible even in
    // that case.
    std::vector<BYTE> buffer(300, 0xEE);
    EXPECT_EQ(Tivolan::VDSGetVolumeUniqueIdByVolumePathName(c.path.c_str(), &size, buffer.data()), c.status);
    std::vector<BYTE> expected = c.id;
    // Pads the expected id with the filler. The 12-byte id is followed by 288 bytes of 0xEE, and a
    // failed case, whose id is empty, expects all 300 bytes untouched.
    expected.resize(300, 0xEE);
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(size, SUCCEEDED(c.status) ? c.id.size() : 0xDEAD);
    EXPECT_EQ(scene.Errors(), c.errors);
    EXPECT_EQ(scene.vds.Outstanding(), "");
  }
}

// The service's own answer to the request is passed back as it is and logs no error. Failing to
// get IVdsVolumeMF from the matching volume is different: it gives E_UNEXPECTED, one error line
// and no request.
TEST(VdsAccessPath, GoesToTheVolumeWhoseFirstPathMatchesAndItsAnswerBack) {
  // The top bit is set, so this is a failure status, and the cast is needed because the literal
  // does not fit a signed 32-bit value.
  const HRESULT kLetterInUse = static_cast<HRESULT>(0x80042413);
  struct Case {
    const char* name;
    std::function<void(Volumes&)> script;
    uint8_t volume;
    HRESULT status;
    std::vector<std::string> errors;
    // Whether the request reached volume b, not whether it succeeded: the case refused by the
    // service expects true as well.
    bool added;
  } cases[] = {
      {"added", [](Volumes&) {}, kB, S_OK, {}, true},
      {"refused by the service", [](Volumes& v) { v.b->access_path_result = kLetterInUse; }, kB, kLetterInUse, {}, true},
      {"volume before it without IVdsVolumeMF3", [](Volumes& v) { v.a->refused = {IID_IVdsVolumeMF3}; }, kB, S_OK,
       {Error(scope::kAddAccessPath, Fill(kFailedToQueryInterfaceMF3, -2147467262))}, true},
      {"no IVdsVolumeMF", [](Volumes& v) { v.b->refused = {IID_IVdsVolumeMF}; }, kB, E_UNEXPECTED,
       {Error(scope::kAddAccessPath, Fill(kFailedToQueryInterfaceMF, -2147467262))}, false},
      {"null IVdsVolumeMF", [](Volumes& v) { v.b->null_answers = {IID_IVdsVolumeMF}; }, kB, E_UNEXPECTED,
       {Error(scope::kAddAccessPath, Fill(kFailedToQueryInterfaceMF, 0))}, false},
      {"no volume has the path", [](Volumes&) {}, kUnknown, VDS_E_OBJECT_NOT_FOUND, {Error(scope::kAddAccessPath, kFailedToFindTheVolumeId)},
       false},
  };
  const Text access_path = WSTR("C:\\mnt\\data\\");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    Volumes volumes(scene.vds);
    c.script(volumes);
    EXPECT_EQ(Tivolan::VDSAddAccessPath(Narrow(VolumePath(c.volume)).c_str(), access_path.c_str()), c.status);
    // True only for exactly one recorded request with the same text, so a repeated or altered
    // access path does not match.
    EXPECT_EQ(volumes.b->added_access_paths == std::vector<Text>{access_path}, c.added);
    // Volume a is looked at first in every case, yet must never receive the request.
    EXPECT_TRUE(volumes.a->added_access_paths.empty());
    EXPECT_EQ(scene.Errors(), c.errors);
    EXPECT_EQ(scene.vds.Outstanding(), "");
  }
}

// Disks that share an MBR signature give their partitions at one offset one id and one
// volume GUID path: then the path (or the id) names neither volume, never the first found.
TEST(VdsVolumeLookup, PathOrIdOfTwoVolumesNamesNeither) {
  Scene scene;
  Volumes volumes(scene.vds);
  // The twin has b's id and path but sits in a pack of its own under a second provider. The lookup
  // therefore has to go through all providers and cannot stop at the first match.
  FakeVolume* twin = scene.vds.AddVolume(scene.vds.AddPack(scene.vds.AddProvider()), TestGuid(kB), {VolumePath(kB)});
  const std::string path_b = Narrow(VolumePath(kB));
  // Two matches give E_UNEXPECTED, which a caller can tell apart from VDS_E_OBJECT_NOT_FOUND for
  // no match.
  EXPECT_EQ(Tivolan::VDSAddAccessPath(path_b.c_str(), WSTR("D:\\")), E_UNEXPECTED);
  EXPECT_TRUE(volumes.b->added_access_paths.empty());
  EXPECT_TRUE(twin->added_access_paths.empty());
  uint32_t size = 0xDEAD;
  BYTE id[256] = {};
  EXPECT_EQ(Tivolan::VDSGetVolumeUniqueIdByVolumePathName(path_b.c_str(), &size, id), E_UNEXPECTED);
  EXPECT_EQ(size, 0xDEADu);
  // Starts as the text "x", so the comparison after the call shows that no path, and no empty text
  // either, was written.
  WCHAR path[80] = {WCHAR('x'), 0};
  {
    Tivolan::CVdsService service;
    EXPECT_EQ(service.GetVolumePathByVolumeId(TestGuid(kB), path, 80), E_UNEXPECTED);
  }
  EXPECT_EQ(Text(path), WSTR("x"));
  // The lines are compared in order, so they must follow the order of the three calls above.
  EXPECT_EQ(scene.Errors(), (std::vector<std::string>{
                                Error(scope::kAddAccessPath, Fill(kVolumePathNamesTwo, path_b)),
                                Error(scope::kGetVolumeUniqueIdByVolumePathName, Fill(kVolumePathNamesTwo, path_b)),
                                Error(scope::kGetVolumePathByVolumeId, Fill(kVolumeIdNamesTwo, GuidText(kB)))}));
  EXPECT_EQ(scene.vds.Outstanding(), "");
}

// The matching volume's IVdsVolumeMF3 is given back only after the operation's work on that volume.
TEST(VdsFirstPathMatch, HoldsTheVolumeMF3WhileTheOperationWorksOnTheVolume) {
  Scene scene;
  Volumes volumes(scene.vds);
  const std::string path_b = Narrow(VolumePath(kB));
  uint32_t size = 0;
  BYTE id[256];
  // ASSERT rather than EXPECT, because the reference count read next means nothing if the call
  // failed. Giving IVdsVolumeMF3 back too early would lower the two counts in this test to 1 and
  // 2.
  ASSERT_EQ(Tivolan::VDSGetVolumeUniqueIdByVolumePathName(path_b.c_str(), &size, id), S_OK);
  EXPECT_EQ(volumes.b->references_when_asked, 2);  // its volumes2 member and IVdsVolumeMF3
  // This call asks volume b again and replaces the count recorded by the first one, so each count
  // is checked right after its own call.
  ASSERT_EQ(Tivolan::VDSAddAccessPath(path_b.c_str(), WSTR("D:\\")), S_OK);
  EXPECT_EQ(volumes.b->references_when_asked, 3);  // its volumes member, IVdsVolumeMF3 and IVdsVolumeMF
  EXPECT_EQ(scene.vds.Outstanding(), "");
}

// Each bad argument must give its status and exactly one log line, without the service being
// started.
TEST_F(VdsTest, VolumeArgumentsThatCannotBeHandledAreRefusedBeforeTheService) {
  Volumes volumes(vds);
  uint32_t size = 0;
  BYTE id[256];
  const WCHAR* letter = WSTR("E:\\");
  // 259 characters and a terminator make 260, so these two texts sit on either side of the limit.
  std::string longest(259, 'a'), too_long(260, 'a');
  const std::string bad_access = Error(scope::kVDSAddAccessPath, Fill(kAccessPathTooLong, 259));
  // longest_access is 257 letters and one surrogate pair, 259 units in all, and is accepted.
  // long_access is one unit over.
  const Text long_access(260, WCHAR('a')), longest_access = Text(257, WCHAR('a')) + WSTR("\xD83D\xDE00");
  // 258 letters and a pair make 260 units but only 259 characters, so this case shows that the
  // limit counts units.
  const Text pair_past_end = Text(258, WCHAR('a')) + WSTR("\xD83D\xDE00");
  struct Case {
    const char* name;
    // Wrapped in a function so that the call runs inside the loop, after that case's LogWatch has
    // been created.
    std::function<HRESULT()> call;
    HRESULT status;
    std::string error;
  } cases[] = {
      {"no path", [&] { return Tivolan::VDSGetVolumeUniqueIdByVolumePathName(nullptr, &size, id); }, E_POINTER,
       Error(scope::kVDSGetVolumeUniqueIdByVolumePathName, Fill(kArgumentIsNull, "volume_path"))},
      {"no size", [&] { return Tivolan::VDSGetVolumeUniqueIdByVolumePathName("p", nullptr, id); }, E_POINTER,
       Error(scope::kVDSGetVolumeUniqueIdByVolumePathName, Fill(kArgumentIsNull, "unique_id_size"))},
      {"no id buffer", [&] { return Tivolan::VDSGetVolumeUniqueIdByVolumePathName("p", &size, nullptr); }, E_POINTER,
       Error(scope::kVDSGetVolumeUniqueIdByVolumePathName, Fill(kArgumentIsNull, "unique_id"))},
      {"path too long", [&] { return Tivolan::VDSGetVolumeUniqueIdByVolumePathName(too_long.c_str(), &size, id); },
       E_INVALIDARG, Error(scope::kVDSGetVolumeUniqueIdByVolumePathName, Fill(kArgumentTooLong, "volume_path", 259))},
      {"no path to add to", [&] { return Tivolan::VDSAddAccessPath(nullptr, letter); }, E_POINTER,
       Error(scope::kVDSAddAccessPath, Fill(kArgumentIsNull, "volume_path"))},
      {"no access path", [&] { return Tivolan::VDSAddAccessPath("p", nullptr); }, E_POINTER, Error(scope::kVDSAddAccessPath, Fill(kArgumentIsNull, "access_path"))},
      {"path too long to add to", [&] { return Tivolan::VDSAddAccessPath(too_long.c_str(), letter); }, E_INVALIDARG,
       Error(scope::kVDSAddAccessPath, Fill(kArgumentTooLong, "volume_path", 259))},
      // An access path is taken as it stands or refused, never cut or repaired into another.
      {"access path of 260 units", [&] { return Tivolan::VDSAddAccessPath("p", long_access.c_str()); }, E_INVALIDARG,
       bad_access},
      {"lone high surrogate", [&] { return Tivolan::VDSAddAccessPath("p", WSTR("C:\\a\xD800z")); }, E_INVALIDARG,
       bad_access},
      {"high surrogate at the end", [&] { return Tivolan::VDSAddAccessPath("p", WSTR("C:\\a\xD800")); }, E_INVALIDARG,
       bad_access},
      {"lone low surrogate", [&] { return Tivolan::VDSAddAccessPath("p", WSTR("C:\\\xDC00")); }, E_INVALIDARG,
       bad_access},
      {"surrogate pair past 259 units", [&] { return Tivolan::VDSAddAccessPath("p", pair_past_end.c_str()); },
       E_INVALIDARG, bad_access},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogWatch log;
    EXPECT_EQ(c.call(), c.status);
    // Takes lines of every level, so an extra warning or information line fails the case too.
    std::vector<std::string> lines = log.NewEntries();
    EXPECT_EQ(lines, std::vector<std::string>{c.error});
  }
  // Must stay ahead of the two calls below, which do reach the service.
  EXPECT_EQ(vds.initialize_calls, 0);
  // The longest path that fits goes to the service (and names no volume there).
  EXPECT_EQ(Tivolan::VDSAddAccessPath(longest.c_str(), letter), VDS_E_OBJECT_NOT_FOUND);
  // No volume has the path "p", so not found here means that the access path passed the argument
  // checks.
  EXPECT_EQ(Tivolan::VDSAddAccessPath("p", longest_access.c_str()), VDS_E_OBJECT_NOT_FOUND);
}

}  // namespace
}  // namespace vds_test
