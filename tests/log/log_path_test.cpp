// SPDX-License-Identifier: Apache-2.0
// Where the writer puts its file, through its file calls replaced: a host whose executable
// path cannot be read gets no log, and nothing is made at the root of the file system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "platform/log_platform.h"

namespace {

std::string g_executable;
std::vector<std::string> g_made, g_written;

std::string ScriptedExecutable() { return g_executable; }
bool NothingExists(const std::string&) { return false; }
void RecordFolder(const std::string& path) { g_made.push_back(path); }
bool RecordAppend(const std::string& path, const char*, std::size_t) {
  g_written.push_back(path);
  return true;
}

const platform::LogFileApi kScripted = {ScriptedExecutable, NothingExists, RecordFolder, RecordAppend};

class LogPathTest : public ::testing::Test {
 protected:
  LogPathTest() {
    g_made.clear();
    g_written.clear();
    SetLogFileApi(&kScripted);
  }
  ~LogPathTest() override {
    SetLogFileApi(nullptr);
    InitLogFilePath();
  }
};

std::string Joined(std::initializer_list<const char*> parts) {
  std::string path;
  for (const char* part : parts) path += std::string(1, platform::kPathSeparator) + part;
  return path;
}

TEST_F(LogPathTest, AnUnreadableExecutablePathGivesNoLogAndMakesNoFolder) {
  g_executable = "";
  InitLogFilePath();
  EXPECT_EQ(*g_log_file_path, "");
  LogError("scope", "lost");
  EXPECT_TRUE(g_made.empty());
  EXPECT_TRUE(g_written.empty());
}

TEST_F(LogPathTest, AReadableOneGivesTheLogFolderBesideIt) {
  g_executable = Joined({"opt", "tools", "host.bin"});
  InitLogFilePath();
  EXPECT_EQ(*g_log_file_path, Joined({"opt", "tools", "log", "host.log"}));
  EXPECT_EQ(g_made, std::vector<std::string>{Joined({"opt", "tools", "log"}) + platform::kPathSeparator});
  LogError("scope", "kept");
  EXPECT_EQ(g_written, std::vector<std::string>{*g_log_file_path});
}

}  // namespace
