// SPDX-License-Identifier: Apache-2.0
// Where the log goes and how lines land in it, with a host executable copied into a
// fresh folder under a name with several dots.
#include <gtest/gtest.h>

#include <cstdlib>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <filesystem>
#include <thread>
#endif
#include <map>
#include <set>

#include "log/location.h"
#include "log/log.h"
#include "platform/log_platform.h"

#include "tests/common/test_support.h"

using namespace test_support;

namespace {

#ifdef _WIN32
const char* kExe = ".exe";
const char* kLibSuffix = ".dll";
#else
const char* kExe = "";
const char* kLibSuffix = ".so";
#endif

// The probe host copied into a fresh folder as <name>, with its two libraries beside it.
struct InstalledHost {
  TempDir dir;
  std::string program;

  explicit InstalledHost(const std::string& name) : program(JoinPath(dir.path(), name)) {
    EXPECT_TRUE(CopyFileTo(JoinPath(ExecutableDir(), std::string("log_probe") + kExe), program));
    for (const char* lib : {"log_probe_a", "log_probe_b"}) {
      std::string file = std::string(lib) + kLibSuffix;
      EXPECT_TRUE(CopyFileTo(JoinPath(ExecutableDir(), file), JoinPath(dir.path(), file)));
    }
  }
  std::string Log(const std::string& file) const { return JoinPath(JoinPath(dir.path(), "log"), file); }
};

TEST(LogFile, CreatedInLogFolderNamedUpToTheLastDot) {
  InstalledHost host(std::string("host.tool") + kExe);
  ASSERT_EQ(RunProgram(host.program, {"lines", "Tivolan::GetDiskList", "first", "second"}), 0);
#ifdef _WIN32
  std::string log = host.Log("host.tool.log");
#else
  std::string log = host.Log("host.log");  // "host.tool" has its last dot before "tool"
#endif
  std::vector<std::string> lines = SplitLogLines(ReadFile(log));
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_EQ(ScopeAndMessage(lines[0]), "Tivolan::GetDiskList:first");
  EXPECT_EQ(ScopeAndMessage(lines[1]), "Tivolan::GetDiskList:second");
  EXPECT_EQ(ScopeAndMessage(lines[2]), "Tivolan::GetDiskList:");
  EXPECT_NE(lines[2].find("] ERROR Tivolan"), std::string::npos);
}

TEST(LogFile, NameWithoutDotAndSeveralDots) {
  struct Case { std::string exe, log; } cases[] = {
      {std::string("plainhost") + kExe, "plainhost.log"},
      {std::string("host.tool.v2") + kExe, kExe[0] ? "host.tool.v2.log" : "host.tool.log"},
  };
  for (const Case& c : cases) {
    InstalledHost host(c.exe);
    ASSERT_EQ(RunProgram(host.program, {"lines", "s", "m"}), 0);
    EXPECT_TRUE(FileExists(host.Log(c.log))) << c.exe << " -> " << c.log;
  }
}

TEST(LogFile, EarlierContentStays) {
  InstalledHost host(std::string("keeper") + kExe);
  ASSERT_EQ(RunProgram(host.program, {"lines", "s", "one"}), 0);
  std::string before = ReadFile(host.Log("keeper.log"));
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(RunProgram(host.program, {"lines", "s", "two"}), 0);
  std::string after = ReadFile(host.Log("keeper.log"));
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(ScopeAndMessage(SplitLogLines(after)[2]), "s:two");
}

TEST(LogFile, BothLibrariesFromManyThreadsWriteWholeLinesNoneLost) {
  const int threads = 8, lines_per_thread = 250;
  InstalledHost host(std::string("flood") + kExe);
  ASSERT_EQ(RunProgram(host.program, {"flood", std::to_string(threads), std::to_string(lines_per_thread)}), 0);
  std::string content = ReadFile(host.Log("flood.log"));
  ASSERT_EQ(content.substr(content.size() - 2), "\r\n");
  std::set<std::string> seen;
  std::string padding(300, 'x');
  for (const std::string& line : SplitLogLines(content)) {
    std::string entry = ScopeAndMessage(line);
    ASSERT_EQ(entry.substr(0, 6), "probe:") << line;
    ASSERT_EQ(entry.substr(entry.size() - padding.size() - 1), " " + padding) << line;
    EXPECT_TRUE(seen.insert(entry.substr(6, entry.size() - padding.size() - 7)).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * threads * lines_per_thread));
  for (const char* tag : {"A", "B"})
    EXPECT_TRUE(seen.count(std::string(tag) + " t7 n249")) << tag;
}

#ifndef _WIN32
// The writer keeps its file open between lines. A host that closes every descriptor (as a
// daemon does when it detaches) and opens another file under the same number must not get
// log lines in that file.
TEST(LogFile, LinesNeverGoToAFileThatTookTheKeptDescriptorsNumber) {
  TempDir dir;
  const std::string log = JoinPath(dir.path(), "kept.log"), other = JoinPath(dir.path(), "other.txt");
  platform::CloseKeptLogFile();  // this process's own log may be the one kept
  ASSERT_TRUE(platform::AppendToFile(log, "one\r\n", 5));
  int replaced = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) != std::filesystem::path(log)) continue;
    int number = std::stoi(entry.path().filename().string());
    int stranger = open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(stranger, 0);
    ASSERT_EQ(dup2(stranger, number), number);
    close(stranger);
    ++replaced;
  }
  ASSERT_EQ(replaced, 1) << "the writer keeps one descriptor of its file";
  EXPECT_TRUE(platform::AppendToFile(log, "two\r\n", 5));
  platform::CloseKeptLogFile();
  EXPECT_EQ(ReadFile(log), "one\r\ntwo\r\n");
  EXPECT_EQ(ReadFile(other), "");
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == std::filesystem::path(other))
      close(std::stoi(entry.path().filename().string()));
  }
}

// The lines of an export call are held and written together when it ends: none may be lost
// or reordered, a call with more than is held at once and a batch inside another included.
// Each thread's lines keep its own id.
TEST(LogFile, ABatchsLinesAreInTheFileInOrderWhenItEnds) {
  TempDir dir;
  const std::string log = JoinPath(dir.path(), "batch.log");
  platform::CloseKeptLogFile();
  std::string expected;
  auto append = [&](const std::string& line) {
    EXPECT_TRUE(platform::AppendToFile(log, line.data(), line.size()));
    expected += line;
  };
  platform::BeginLineBatch();
  platform::BeginLineBatch();
  append("first\r\n");
  platform::EndLineBatch();
  for (int n = 0; n < 2000; ++n) append("line " + std::to_string(n) + " " + std::string(60, 'x') + "\r\n");
  unsigned long batch_thread = 0, thread = 0;
  std::thread other([&] {
    platform::BeginLineBatch();
    batch_thread = platform::CurrentThreadId();
    platform::EndLineBatch();
    thread = platform::CurrentThreadId();
  });
  other.join();
  EXPECT_NE(batch_thread, platform::CurrentThreadId());
  EXPECT_EQ(batch_thread, thread);
  platform::EndLineBatch();
  EXPECT_EQ(ReadFile(log), expected);
  platform::CloseKeptLogFile();
}

#endif

// The kept file follows its path: a log that was removed or rotated away gets the next
// line in a new file at the path, and a rotated one keeps what it had.
TEST(LogFile, ARemovedOrRenamedLogIsMadeAgainAtItsPath) {
  for (bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed" : "removed");
    TempDir dir;
    const std::string log = JoinPath(dir.path(), "kept.log"), rotated = JoinPath(dir.path(), "kept.log.1");
    platform::CloseKeptLogFile();
    ASSERT_TRUE(platform::AppendToFile(log, "one\r\n", 5));
    ASSERT_EQ(renamed ? rename(log.c_str(), rotated.c_str()) : unlink(log.c_str()), 0);
    EXPECT_TRUE(platform::AppendToFile(log, "two\r\n", 5));
    platform::CloseKeptLogFile();
    EXPECT_EQ(ReadFile(log), "two\r\n");
    if (renamed) {
      EXPECT_EQ(ReadFile(rotated), "one\r\n");
    }
  }
}

// Sets an environment variable for the programs this test starts, and takes it away again.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) { Set(value.c_str()); }
  ~ScopedEnvironment() { Set(nullptr); }

 private:
  void Set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_, value ? value : "");
#else
    if (value) setenv(name_, value, 1); else unsetenv(name_);
#endif
  }
  const char* name_;
};

TEST(LogFile, TheEnvironmentNamesAFolderThatIsMadeWithItsParents) {
  InstalledHost host(std::string("elsewhere") + kExe);
  TempDir logs;
  std::string folder = JoinPath(JoinPath(logs.path(), "a"), "b");
  {
    ScopedEnvironment named(kLogFolderVariable, folder);
    ASSERT_EQ(RunProgram(host.program, {"lines", "s", "there"}), 0);
  }
  std::vector<std::string> lines = SplitLogLines(ReadFile(JoinPath(folder, "elsewhere.log")));
  ASSERT_EQ(lines.size(), 2u) << folder;
  EXPECT_EQ(ScopeAndMessage(lines[0]), "s:there");
  EXPECT_FALSE(FileExists(host.Log("elsewhere.log")));
}

#ifndef _WIN32
// A forked child's timestamps leave the C library's time zone code out (its lock may be held
// for good there) and must still read as the local time the C library gives, also where the
// offset crosses midnight or is not whole hours. The child exits 0 when they agree.
int ChildTimestampAgreesWithTheCLibrary() {
  for (int tries = 0; tries < 5; ++tries) {
    std::time_t before = std::time(nullptr);
    std::tm ours = platform::LocalTimeNow();
    std::tm theirs = {};
    localtime_r(&before, &theirs);
    if (std::time(nullptr) != before) continue;  // a second passed in between
    bool same = ours.tm_year == theirs.tm_year && ours.tm_mon == theirs.tm_mon && ours.tm_mday == theirs.tm_mday &&
                ours.tm_hour == theirs.tm_hour && ours.tm_min == theirs.tm_min && ours.tm_sec == theirs.tm_sec;
    return same ? 0 : 1;
  }
  return 2;
}

// The host's zone, set again when a test that changes TZ ends.
class ZoneKept {
 public:
  ZoneKept() : had_(std::getenv("TZ") != nullptr), kept_(had_ ? std::getenv("TZ") : "") {}
  ~ZoneKept() {
    if (had_) setenv("TZ", kept_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ZoneKept(const ZoneKept&) = delete;
  ZoneKept& operator=(const ZoneKept&) = delete;

 private:
  bool had_;
  std::string kept_;
};

void SetZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// Forks through the log's handlers; the child's exit status says whether its timestamp
// agreed with the C library's (0), did not (1) or the clock never held still (2); -1 when
// the fork failed.
int ForkedChildsTimestampCheck() {
  HoldLogAcrossFork();
  pid_t child = fork();
  if (child == 0) {
    ReleaseLogInForkedChild();
    _exit(ChildTimestampAgreesWithTheCLibrary());
  }
  ReleaseLogAfterFork();
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr const char* kChildCheckFailed =
    " (1: another time than the C library's; 2: the clock never held still; -1: no child)";

TEST(LogFile, AForkedChildsTimestampsAreTheLocalTime) {
  ZoneKept host_zone;
  for (const char* zone : {"UTC0", "AAA-14", "BBB+12", "IST-5:30", "CCC+9:45", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
    SetZone(zone);
    platform::LocalTimeNow();  // a parent's line finds the offset
    EXPECT_EQ(ForkedChildsTimestampCheck(), 0) << "TZ=" << zone << kChildCheckFailed;
  }
}

// The zone (or its daylight saving time) may change between the parent's last line and the
// fork: a long-running host that logged last in summer forks in winter. The child's lines must
// read as the local time at the fork, not as that of the parent's last line.
TEST(LogFile, AForkedChildsTimestampsFollowAZoneChangedAfterTheParentsLastLine) {
  ZoneKept host_zone;
  struct Change {
    const char* last_line;
    const char* at_fork;
  };
  for (Change change : {Change{"UTC0", "AAA-14"}, Change{"BBB+12", "UTC0"}, Change{"IST-5:30", "CCC+9:45"}}) {
    SetZone(change.last_line);
    platform::LocalTimeNow();  // the parent's last line before the fork
    SetZone(change.at_fork);
    EXPECT_EQ(ForkedChildsTimestampCheck(), 0)
        << "TZ=" << change.last_line << " at the last line, " << change.at_fork << " at the fork" << kChildCheckFailed;
  }
}
#endif

}  // namespace
