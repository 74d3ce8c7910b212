// SPDX-License-Identifier: Apache-2.0
// Shared by the tests of the volume service object: the scripted service with the check
// that it got back everything it handed out, the log lines of the case, and a small graph.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/test_support.h"
#include "tests/fakes/fake_vds.h"

namespace vds_test {

using fake_vds::FakeVds;
using fake_vds::Text;

// One scripted service and the log lines written while it was installed.
struct Scene {
  FakeVds vds;
  test_support::LogWatch log;

  // "LEVEL scope:message" of the new lines, keeping those whose level and scope start with prefix.
  std::vector<std::string> Lines(const std::string& prefix = "") const {
    std::vector<std::string> kept;
    for (const std::string& entry : log.NewEntries())
      if (entry.compare(0, prefix.size(), prefix) == 0) kept.push_back(entry);
    return kept;
  }
  std::vector<std::string> Errors() const { return Lines("ERROR "); }
};

// Every test ends with the service's references, blocks and COM use all given back.
class VdsTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(scene.vds.Outstanding(), ""); }
  Scene scene;
  FakeVds& vds = scene.vds;
};

inline std::string Narrow(const Text& text) { return std::string(text.begin(), text.end()); }

inline std::string Decimal(HRESULT status) { return std::to_string(static_cast<int32_t>(status)); }

// Braced upper-case text of fake_vds::TestGuid(seed).
inline std::string GuidText(uint8_t seed) {
  char byte[3];
  std::snprintf(byte, sizeof(byte), "%02X", seed);
  std::string b(byte);
  return "{" + b + b + b + b + "-" + b + b + "-" + b + b + "-" + b + b + "-" + b + b + b + b + b + b + "}";
}

// The volume GUID path the tests give the volume with id TestGuid(seed).
inline Text VolumePath(uint8_t seed) {
  std::string guid = GuidText(seed);
  return WSTR("\\\\?\\Volume") + Text(guid.begin(), guid.end()) + WSTR("\\");
}

}  // namespace vds_test
