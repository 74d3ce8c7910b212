// SPDX-License-Identifier: Apache-2.0
// InitializeDisk against a scripted platform: the exact request bytes for each style,
// with the time and the GUID pinned, and every refusal and failure with its log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/physical_disk.h"
#include "tests/common/test_support.h"
#include "tests/fakes/fake_disk_api.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

const std::string kZeros16(16, '\0');
// Style 0 with the time 0x1234567890: the low 32 bits, then nothing.
const std::string kMbrRequest = Bytes({0, 0, 0, 0, 0x90, 0x78, 0x56, 0x34}) + kZeros16;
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
      {"MBR: the time of the call as signature", 0, S_OK, 0, 1, {kMbrRequest}, {}},
      {"GPT: a new GUID and 128 entries", 1, S_OK, 0, 1, {kGptRequest}, {}},
      {"the platform's RAW style is refused", 2, S_OK, 0, 0, {}, {"ERROR Tivolan::InitializeDisk:invalid partition style:2"}},
      {"all bits set is refused as -1", -1, S_OK, 0, 0, {}, {"ERROR Tivolan::InitializeDisk:invalid partition style:-1"}},
      {"a failing GUID", 1, E_FAIL, 0, 0, {}, {"ERROR Tivolan::InitializeDisk:Failed to generate guid:-2147467259"}},
      {"S_FALSE from CoCreateGuid is a failure too", 1, S_FALSE, 0, 0, {}, {"ERROR Tivolan::InitializeDisk:Failed to generate guid:1"}},
      {"a refused request", 1, S_OK, ERROR_ACCESS_DENIED, 0, {kGptRequest},
       {"ERROR Tivolan::InitializeDisk:Failed to initialize disk to style 1:5"}},
      {"a refused MBR request", 0, S_OK, ERROR_BUSY, 0, {kMbrRequest},
       {"ERROR Tivolan::InitializeDisk:Failed to initialize disk to style 0:170"}},
  };
  for (const InitializeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeDiskApi api;
    api.time = 0x1234567890;
    api.guid_result = c.guid_result;
    api.create_disk_error = c.create_disk_error;
    test_support::LogWatch log;
    EXPECT_EQ(Tivolan::InitializeDisk(reinterpret_cast<HANDLE>(0x40), c.style), c.result);
    EXPECT_EQ(api.create_disk_requests, c.requests);
    EXPECT_EQ(log.NewEntries(), c.log);
  }
}

TEST(InitializeDiskFake, PassesThePlatformsResultBack) {
  fakes::FakeDiskApi api;
  api.create_disk_result = 7;
  EXPECT_EQ(Tivolan::InitializeDisk(reinterpret_cast<HANDLE>(0x40), 0), 7);
}

}  // namespace
