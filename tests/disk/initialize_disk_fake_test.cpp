// SPDX-License-Identifier: Apache-2.0
// InitializeDisk against a scripted platform: the exact request bytes for each style,
// with the GUIDs pinned, the MBR signature kept clear of the machine's disks, and every
// refusal and failure with its log line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/physical_disk.h"
#include "tests/common/log_texts.h"
#include "tests/common/test_support.h"
#include "tests/fakes/fake_disk_api.h"

namespace {

using namespace log_texts;

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

const std::string kZeros16(16, '\0');
// Style 0 with the first 32 bits of the fake's GUID as signature, then nothing.
const std::string kMbrRequest = Bytes({0, 0, 0, 0, 0x67, 0x45, 0x23, 0x01}) + kZeros16;
// Style 1 with the fake's GUID 01234567-89AB-4CDE-8F01-23456789ABCD and 128 entries.
const std::string kGptRequest = Bytes({1, 0, 0, 0, 0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xDE, 0x4C, 0x8F, 0x01, 0x23,
                                       0x45, 0x67, 0x89, 0xAB, 0xCD, 0x80, 0, 0, 0});

struct InitializeCase {
  const char* name;
  int32_t style;
  HRESULT guid_result;
  DWORD create_disk_error;
  int result;
  std::vector<std::string> requests;
  std::vector<std::string> log;
};

TEST(InitializeDiskFake, SendsOneRecordOrRefusesWithItsMessage) {
  const InitializeCase cases[] = {
      {"MBR: a new GUID's first 32 bits as signature", 0, S_OK, 0, 1, {kMbrRequest}, {}},
      {"MBR with a failing GUID", 0, E_FAIL, 0, 0, {}, {Error(scope::kInitializeDisk, Fill(kFailedToGenerateGuid, -2147467259))}},
      {"GPT: a new GUID and 128 entries", 1, S_OK, 0, 1, {kGptRequest}, {}},
      {"the platform's RAW style is refused", 2, S_OK, 0, 0, {}, {Error(scope::kInitializeDisk, Fill(kInvalidPartitionStyle, 2))}},
      {"all bits set is refused as -1", -1, S_OK, 0, 0, {}, {Error(scope::kInitializeDisk, Fill(kInvalidPartitionStyle, -1))}},
      {"a failing GUID", 1, E_FAIL, 0, 0, {}, {Error(scope::kInitializeDisk, Fill(kFailedToGenerateGuid, -2147467259))}},
      {"S_FALSE from CoCreateGuid is a failure too", 1, S_FALSE, 0, 0, {}, {Error(scope::kInitializeDisk, Fill(kFailedToGenerateGuid, 1))}},
      {"a refused request", 1, S_OK, ERROR_ACCESS_DENIED, 0, {kGptRequest},
       {Error(scope::kInitializeDisk, Fill(kFailedToInitializeDisk, 1, 5))}},
      {"a refused MBR request", 0, S_OK, ERROR_BUSY, 0, {kMbrRequest},
       {Error(scope::kInitializeDisk, Fill(kFailedToInitializeDisk, 0, 170))}},
  };
  for (const InitializeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeDiskApi api;
    api.guid_result = c.guid_result;
    api.create_disk_error = c.create_disk_error;
    test_support::LogWatch log;
    EXPECT_EQ(Tivolan::InitializeDisk(reinterpret_cast<HANDLE>(0x40), c.style), c.result);
    EXPECT_EQ(api.create_disk_requests, c.requests);
    EXPECT_EQ(log.NewEntries(), c.log);
  }
}

// The signature is never 0 and never one that an MBR disk of the machine carries: another
// random one is drawn. A GPT disk's layout, or a disk that cannot be read, does not count.
TEST(InitializeDiskFake, MbrSignatureIsNonzeroAndFreeOnTheMachine) {
  auto with_data1 = [](DWORD data1) { return GUID{data1, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}}; };
  fakes::FakeDiskApi api;
  api.disks.resize(4);
  const std::pair<DWORD, DWORD> layouts[] = {{PARTITION_STYLE_MBR, 0xAAAA0001}, {PARTITION_STYLE_GPT, 0xBBBB0002},
                                             {PARTITION_STYLE_RAW, 0xCCCC0003}, {PARTITION_STYLE_MBR, 0xDDDD0004}};
  for (std::size_t i = 0; i < 4; ++i) {
    api.disks[i].path += WCHAR('0' + i);
    api.disks[i].layout_style = layouts[i].first;
    api.disks[i].mbr_signature = layouts[i].second;
  }
  api.disks[3].layout_error = ERROR_IO_DEVICE;
  struct Case {
    const char* name;
    std::vector<DWORD> random;  // Data1 of the GUIDs handed out in turn, then the fake's own
    int result;
    DWORD signature;
  } cases[] = {
      {"zero is drawn again", {0, 0x5EED0001}, 1, 0x5EED0001},
      {"an MBR disk's signature is drawn again", {0xAAAA0001, 0x5EED0002}, 1, 0x5EED0002},
      {"a GPT or blank disk carries none", {0xBBBB0002}, 1, 0xBBBB0002},
      {"nor does a disk whose layout cannot be read", {0xCCCC0003}, 1, 0xCCCC0003},
      {"a disk that cannot be read counts for nothing", {0xDDDD0004}, 1, 0xDDDD0004},
      {"nothing free in 16 draws", std::vector<DWORD>(16, 0xAAAA0001), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.guids.clear();
    for (DWORD data1 : c.random) api.guids.push_back(with_data1(data1));
    api.guid = with_data1(0xAAAA0001);
    api.create_disk_requests.clear();
    test_support::LogWatch log;
    EXPECT_EQ(Tivolan::InitializeDisk(reinterpret_cast<HANDLE>(0x40), 0), c.result);
    if (c.result) {
      ASSERT_EQ(api.create_disk_requests.size(), 1u);
      CREATE_DISK request;
      std::memcpy(&request, api.create_disk_requests[0].data(), sizeof(request));
      EXPECT_EQ(request.Mbr.Signature, c.signature);
      EXPECT_TRUE(log.NewEntries().empty());
    } else {
      EXPECT_TRUE(api.create_disk_requests.empty()) << "nothing sent";
      EXPECT_EQ(log.NewEntries(), std::vector<std::string>{Error(scope::kInitializeDisk, Fill(kNoDiskSignatureFree, 16))});
    }
    EXPECT_EQ(api.open_handles, 0);
    EXPECT_EQ(api.open_sets, 0);
  }
}

TEST(InitializeDiskFake, PassesThePlatformsResultBack) {
  fakes::FakeDiskApi api;
  api.create_disk_result = 7;
  EXPECT_EQ(Tivolan::InitializeDisk(reinterpret_cast<HANDLE>(0x40), 0), 7);
}

}  // namespace
