// SPDX-License-Identifier: Apache-2.0
#include "tests/common/test_support.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "host/executable_path.h"
#include "log/location.h"
#include "platform/log_platform.h"

namespace fs = std::filesystem;

namespace test_support {

std::string ExecutableDir() { return executable::Folder().string(); }

char PathSeparator() { return static_cast<char>(fs::path::preferred_separator); }

TempDir::TempDir() {
  // Seeded once per process; later objects draw further numbers from the same generator.
  static std::mt19937_64 random{std::random_device{}()};
  std::error_code error;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    fs::path candidate = fs::temp_directory_path(error) / ("tq_test_" + std::to_string(random() % 1000000000));
    // create_directory is true only when it made the folder, so a name already taken leads to
    // another try and never to a shared folder. After 100 failures path_ stays empty.
    if (fs::create_directory(candidate, error)) path_ = candidate.string();
  }
}

TempDir::~TempDir() {
  std::error_code error;
  // Nothing is removed when no folder was made. The error_code form keeps a failed removal from
  // throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, error);
}

bool CopyFileTo(const std::string& from, const std::string& to) {
  std::error_code error;
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
}

#ifdef _WIN32
int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  std::string command = "\"" + program + "\"";
  for (const std::string& arg : args) command += " \"" + arg + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // The command line goes in as a writable buffer, which is why it is a local string and not a
  // constant.
  if (!CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  // A started process comes with two handles, its own and its first thread's; left open, they
  // would show up in this process's handle count.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
#else
int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the arguments by this null.
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stream buffers copied
    // from the parent; the caller gets 127 here, not -1.
    _exit(127);
  }
  int status = 0;
  // A child ended by a signal has no exit code and gives -1, like a failed wait.
  if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
#endif

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder + PathSeparator() + name;
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps "\r\n" as it is, so sizes here agree with LogWatch's byte offset. A file
  // that cannot be opened reads as "".
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string OwnLogPath() { return LogFileLocation(platform::OsLogFileApi()); }

std::vector<std::string> SplitLogLines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find("\r\n", start);
    // An unfinished last line is returned too: "a\r\nb" gives "a" and "b", while "a\r\n" gives
    // just "a".
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string ScopeAndMessage(const std::string& line) {
  std::size_t thread_end = line.find("] ", 23);
  if (thread_end == std::string::npos) return "";
  // Steps over the level: "INFO a::B:text" after the thread part becomes "a::B:text".
  std::size_t level_end = line.find(' ', thread_end + 2);
  return level_end == std::string::npos ? "" : line.substr(level_end + 1);
}

LogWatch::LogWatch(std::string path) : path_(std::move(path)), start_(0) {
  // Opened at its end, so the position is the file's present length. With no file yet start_ stays
  // 0 and everything written later counts as new.
  std::ifstream in(path_, std::ios::binary | std::ios::ate);
  if (in) start_ = static_cast<std::size_t>(in.tellg());
}

std::vector<std::string> LogWatch::NewLines() const {
  std::string content = ReadFile(path_);
  // substr throws for a start beyond the end, so a file now shorter than the mark gives no lines
  // instead.
  return SplitLogLines(content.size() > start_ ? content.substr(start_) : std::string());
}

namespace {

// "LEVEL scope:message": the line without its timestamp and thread.
std::string EntryOf(const std::string& line) {
  std::size_t thread_end = line.find("] ", 23);
  // A line without a thread part is kept whole, where ScopeAndMessage gives "".
  return thread_end == std::string::npos ? line : line.substr(thread_end + 2);
}

}  // namespace

std::vector<std::string> LogWatch::NewEntries() const {
  std::vector<std::string> entries;
  for (const std::string& line : NewLines()) entries.push_back(EntryOf(line));
  return entries;
}

bool WaitUntil(const std::function<bool()>& condition, const std::string& what, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The condition is tested before the clock, so one that already holds succeeds even with 0
  // seconds.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "gave up after %d s waiting for %s\n", seconds, what.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> LogFollower::Poll() {
  // Opened anew on each call, so a log that does not exist yet is picked up once it appears.
  std::ifstream in(path_, std::ios::binary);
  if (in) {
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size > static_cast<std::streamoff>(offset_)) {
      std::string appended(static_cast<std::size_t>(size) - offset_, '\0');
      in.seekg(static_cast<std::streamoff>(offset_));
      in.read(&appended[0], static_cast<std::streamsize>(appended.size()));
      // A read may give fewer bytes than asked for; offset_ moves by what came, and the rest is
      // left to the next call.
      appended.resize(static_cast<std::size_t>(in.gcount()));
      offset_ += appended.size();
      partial_ += appended;
    }
  }
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t end; (end = partial_.find("\r\n", start)) != std::string::npos; start = end + 2)
    entries.push_back(EntryOf(partial_.substr(start, end - start)));
  // What remains is an unfinished line. If one call reads "abc\r" and the next "\n", the first
  // returns nothing and the second completes "abc".
  partial_.erase(0, start);
  return entries;
}

bool WaitForEntries(const LogWatch& watch, const std::function<bool(const std::string&)>& match, int count,
                    const std::string& what) {
  LogFollower follower(watch);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int matched = 0;
  for (;;) {
    // Poll hands out an entry once, so the matches add up over the rounds without counting one
    // twice.
    for (const std::string& entry : follower.Poll()) matched += match(entry);
    if (matched >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::fprintf(stderr, "gave up after 20 s waiting for %d log entries %s (saw %d)\n", count, what.c_str(), matched);
  return false;
}

}  // namespace test_support
