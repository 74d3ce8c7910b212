// SPDX-License-Identifier: Apache-2.0
// Small helpers the tests share: temporary folders, files, child processes, log reading.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// Folder of the running test executable.
std::string ExecutableDir();
char PathSeparator();
std::string JoinPath(const std::string& folder, const std::string& name);

// A fresh, empty folder, removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool FileExists(const std::string& path);
std::string ReadFile(const std::string& path);  // empty if missing
void WriteFile(const std::string& path, const std::string& content);
bool CopyFileTo(const std::string& from, const std::string& to);  // keeps it executable

// Runs the program with the arguments and waits; its exit code, or -1.
int RunProgram(const std::string& program, const std::vector<std::string>& args);

// The log file that this test executable writes to: <dir>/log/<name>.log.
std::string OwnLogPath();

// Lines of a file split at CR LF (the CR LF removed); a last line without CR LF is kept.
std::vector<std::string> SplitLogLines(const std::string& content);

// The part of a log line after "] LEVEL " (scope, colon and message), or "" if malformed.
std::string ScopeAndMessage(const std::string& line);

// Remembers the log's size, then gives the lines written since.
class LogWatch {
 public:
  explicit LogWatch(std::string path = OwnLogPath());
  std::vector<std::string> NewLines() const;
  // "LEVEL scope:message" for each new line, without timestamp and thread.
  std::vector<std::string> NewEntries() const;
  const std::string& path() const { return path_; }
  std::size_t start() const { return start_; }

 private:
  std::string path_;
  std::size_t start_;
};

// Looks at condition every millisecond until it holds, for up to `seconds`. On giving up it
// says on stderr what it waited for (`what`) and returns false.
bool WaitUntil(const std::function<bool()>& condition, const std::string& what, int seconds = 20);

// Follows the log from where a watch began: each Poll reads only what was appended since
// the last one, so a wait costs one small read per look however long the log grows.
class LogFollower {
 public:
  explicit LogFollower(const LogWatch& watch) : path_(watch.path()), offset_(watch.start()) {}
  // "LEVEL scope:message" of each complete line appended since the last call.
  std::vector<std::string> Poll();

 private:
  std::string path_;
  std::size_t offset_;
  std::string partial_;  // a line whose CR LF has not arrived yet
};

// Waits, up to 20 seconds, until `count` of the entries written since the watch began
// satisfy `match`. On giving up it says on stderr what it waited for (`what`) and how many
// it saw, and returns false.
bool WaitForEntries(const LogWatch& watch, const std::function<bool(const std::string&)>& match, int count,
                    const std::string& what);

}  // namespace test_support
