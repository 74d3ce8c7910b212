// SPDX-License-Identifier: Apache-2.0
// Where the writer puts its file, through its file calls replaced: a host whose executable
// path cannot be read gets no log, and nothing is made at the root of the file system; a
// host in a folder of its user's logs beside itself; an installed one (POSIX) in the
// system's log folder or the user's state folder; the environment names a folder outright.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "log/location.h"
#include "log/log.h"
#include "platform/log_platform.h"
#include "tests/common/scoped_install.h"

namespace {

std::string g_executable;
std::map<std::string, std::string> g_environment;
std::set<std::string> g_existing;  // folders, each ending in a separator
bool g_folder_writable = true, g_superuser = false;
std::vector<std::string> g_made, g_written;

std::string ScriptedExecutable() { return g_executable; }
bool Exists(const std::string& path) { return g_existing.count(path) != 0; }
void RecordFolder(const std::string& path) { g_made.push_back(path); }
bool RecordAppend(const std::string& path, const char*, std::size_t) {
  g_written.push_back(path);
  return true;
}
std::string ScriptedEnvironment(const char* name) {
  auto found = g_environment.find(name);
  return found == g_environment.end() ? "" : found->second;
}
bool ScriptedWritable(const std::string&) { return g_folder_writable; }
bool ScriptedSuperuser() { return g_superuser; }

const platform::LogFileApi kScripted = {ScriptedExecutable, Exists, RecordFolder, RecordAppend,
                                        ScriptedEnvironment, ScriptedWritable, ScriptedSuperuser};

std::string Joined(std::initializer_list<const char*> parts) {
  std::string path;
#ifdef _WIN32
  path = "C:";
#endif
  for (const char* part : parts) path += std::string(1, platform::kPathSeparator) + part;
  return path;
}
std::string Folder(std::initializer_list<const char*> parts) { return Joined(parts) + platform::kPathSeparator; }

class LogPathTest : public ::testing::Test {
 protected:
  LogPathTest() {
    g_made.clear();
    g_written.clear();
    g_environment.clear();
    g_existing.clear();
    g_folder_writable = true;
    g_superuser = false;
    scripted_.emplace(kScripted);
  }
  // The path is built again from the operating system's calls, for the cases that follow.
  ~LogPathTest() override {
    scripted_.reset();
    InitLogFilePath();
  }
  // The executable and every folder above it exist.
  static void Executable(std::initializer_list<const char*> parts) {
    g_executable = Joined(parts);
    for (std::size_t end = g_executable.find(platform::kPathSeparator, 1); end != std::string::npos;
         end = g_executable.find(platform::kPathSeparator, end + 1))
      g_existing.insert(g_executable.substr(0, end + 1));
  }

 private:
  std::optional<test_support::ScopedInstall<platform::LogFileApi>> scripted_;
};

TEST_F(LogPathTest, AnUnreadableExecutablePathGivesNoLogAndMakesNoFolder) {
  g_executable = "";
  g_environment[kLogFolderVariable] = Joined({"logs"});
  InitLogFilePath();
  EXPECT_EQ(*g_log_file_path, "");
  LogError("scope", "lost");
  EXPECT_TRUE(g_made.empty());
  EXPECT_TRUE(g_written.empty());
}

TEST_F(LogPathTest, AReadableOneGivesTheLogFolderBesideIt) {
  Executable({"home", "ada", "tools", "host.bin"});
  InitLogFilePath();
  EXPECT_EQ(*g_log_file_path, Joined({"home", "ada", "tools", "log", "host.log"}));
  EXPECT_EQ(g_made, std::vector<std::string>{Folder({"home", "ada", "tools", "log"})});
  LogError("scope", "kept");
  EXPECT_EQ(g_written, std::vector<std::string>{*g_log_file_path});
}

// The variable wins over every other rule; each missing level of it is made, from the top.
TEST_F(LogPathTest, TheEnvironmentNamesTheFolderOutright) {
  Executable({"usr", "bin", "host.tool.bin"});
  g_superuser = true;
  g_existing.insert(Folder({"srv"}));
  for (std::string named : {Joined({"srv", "logs", "today"}), Folder({"srv", "logs", "today"})}) {
    g_made.clear();
    g_environment[kLogFolderVariable] = named;
    InitLogFilePath();
    EXPECT_EQ(*g_log_file_path, Joined({"srv", "logs", "today", "host.tool.log"})) << named;
    EXPECT_EQ(g_made, (std::vector<std::string>{Folder({"srv", "logs"}), Folder({"srv", "logs", "today"})}))
        << named;
  }
}

#ifdef _WIN32
TEST_F(LogPathTest, WindowsKeepsTheLogBesideAProgramInASystemFolder) {
  Executable({"Program Files", "Tools", "host.exe"});
  g_folder_writable = false;
  InitLogFilePath();
  EXPECT_EQ(*g_log_file_path, Joined({"Program Files", "Tools", "log", "host.log"}));
}
#else
// Installed programs: the system's log folder for root, the user's state folder for anyone
// else; a folder the process cannot write counts as installed wherever it lies.
TEST_F(LogPathTest, AnInstalledHostLogsInTheSystemsOrTheUsersFolder) {
  struct Case {
    const char* executable;
    bool writable, superuser;
    const char* xdg_state_home;  // null: not set
    const char* home;
    const char* log;  // empty: no log
  } cases[] = {
      {"/usr/bin/host", true, true, nullptr, "/root", "/var/log/host/host.log"},
      {"/usr/local/bin/host.bin", true, true, nullptr, "/root", "/var/log/host/host.log"},
      {"/bin/host", true, true, nullptr, "/root", "/var/log/host/host.log"},
      {"/sbin/host", true, true, nullptr, "/root", "/var/log/host/host.log"},
      {"/opt/tools/bin/host", true, true, nullptr, "/root", "/var/log/host/host.log"},
      {"/srv/tools/host", false, true, nullptr, "/root", "/var/log/host/host.log"},
      {"/usr/bin/host", false, false, nullptr, "/home/ada", "/home/ada/.local/state/host/host.log"},
      {"/usr/bin/host", false, false, "/home/ada/state", "/home/ada", "/home/ada/state/host/host.log"},
      {"/usr/bin/host", false, false, "relative/state", "/home/ada", "/home/ada/.local/state/host/host.log"},
      {"/usr/bin/host", false, false, nullptr, nullptr, ""},
      {"/usr/bin/host", false, false, nullptr, "relative", ""},
      {"/home/ada/bin/host", false, false, nullptr, "/home/ada", "/home/ada/.local/state/host/host.log"},
      // Folders whose names only begin like a system folder's are the user's.
      {"/usr2/host", true, false, nullptr, "/home/ada", "/usr2/log/host.log"},
      {"/optional/host", true, false, nullptr, "/home/ada", "/optional/log/host.log"},
      {"/home/ada/usr/host", true, false, nullptr, "/home/ada", "/home/ada/usr/log/host.log"},
  };
  for (const Case& c : cases) {
    g_executable = c.executable;
    g_folder_writable = c.writable;
    g_superuser = c.superuser;
    g_environment.clear();
    if (c.xdg_state_home) g_environment["XDG_STATE_HOME"] = c.xdg_state_home;
    if (c.home) g_environment["HOME"] = c.home;
    InitLogFilePath();
    EXPECT_EQ(*g_log_file_path, c.log) << c.executable << " writable " << c.writable << " root " << c.superuser;
  }
}

// A first start under a fresh home: ~/.local/state may be missing too.
TEST_F(LogPathTest, TheStateFolderIsMadeLevelByLevel) {
  Executable({"usr", "bin", "host"});
  g_folder_writable = false;
  g_existing.insert("/home/");
  g_existing.insert("/home/ada/");
  g_environment["HOME"] = "/home/ada";
  InitLogFilePath();
  EXPECT_EQ(*g_log_file_path, "/home/ada/.local/state/host/host.log");
  EXPECT_EQ(g_made, (std::vector<std::string>{"/home/ada/.local/", "/home/ada/.local/state/",
                                              "/home/ada/.local/state/host/"}));
  LogInfo("scope", "kept");
  EXPECT_EQ(g_written, std::vector<std::string>{*g_log_file_path});
}
#endif

}  // namespace
