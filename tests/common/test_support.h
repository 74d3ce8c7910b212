// SPDX-License-Identifier: Apache-2.0
// Small helpers the tests share: temporary folders, files, child processes, log reading.
#pragma once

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

 private:
  std::string path_;
  std::size_t start_;
};

}  // namespace test_support
