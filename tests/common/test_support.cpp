#include "tests/common/test_support.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace test_support {

#ifdef _WIN32
char PathSeparator() { return '\\'; }

std::string ExecutableDir() {
  char buffer[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  std::string path = buffer;
  return path.substr(0, path.rfind('\\'));
}

static std::string ExecutablePath() {
  char buffer[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  return buffer;
}

TempDir::TempDir() {
  char base[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, base);
  static int counter = 0;
  path_ = std::string(base) + "tq_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
  CreateDirectoryA(path_.c_str(), nullptr);
}

static void RemoveTree(const std::string& path) {
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((path + "\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = entry.cFileName;
      if (name == "." || name == "..") continue;
      std::string child = path + "\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(child);
      else DeleteFileA(child.c_str());
    } while (FindNextFileA(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryA(path.c_str());
}

TempDir::~TempDir() { RemoveTree(path_); }

bool CopyFileTo(const std::string& from, const std::string& to) {
  return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  std::string command = "\"" + program + "\"";
  for (const std::string& arg : args) command += " \"" + arg + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
#else
char PathSeparator() { return '/'; }

static std::string ExecutablePath() {
  char buffer[4096] = {};
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  return path.substr(0, path.rfind('/'));
}

TempDir::TempDir() {
  char pattern[] = "/tmp/tq_test_XXXXXX";
  path_ = mkdtemp(pattern) ? pattern : "";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  nftw(path_.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); },
       16, FTW_DEPTH | FTW_PHYS);
}

bool CopyFileTo(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  if (!in || !out) return false;
  out << in.rdbuf();
  out.close();
  return chmod(to.c_str(), 0755) == 0;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
#endif

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder + PathSeparator() + name;
}

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string OwnLogPath() {
  std::string path = ExecutablePath();
  std::string name = path.substr(path.rfind(PathSeparator()) + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return JoinPath(JoinPath(ExecutableDir(), "log"), name + ".log");
}

std::vector<std::string> SplitLogLines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find("\r\n", start);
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
  std::size_t level_end = line.find(' ', thread_end + 2);
  return level_end == std::string::npos ? "" : line.substr(level_end + 1);
}

LogWatch::LogWatch(std::string path) : path_(std::move(path)), start_(ReadFile(path_).size()) {}

std::vector<std::string> LogWatch::NewLines() const {
  std::string content = ReadFile(path_);
  return SplitLogLines(content.size() > start_ ? content.substr(start_) : std::string());
}

std::vector<std::string> LogWatch::NewEntries() const {
  std::vector<std::string> entries;
  for (const std::string& line : NewLines()) {
    std::size_t thread_end = line.find("] ", 23);
    entries.push_back(thread_end == std::string::npos ? line : line.substr(thread_end + 2));
  }
  return entries;
}

}  // namespace test_support
