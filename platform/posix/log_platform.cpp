// SPDX-License-Identifier: Apache-2.0
#include "platform/log_platform.h"
#include "platform/posix/extensions.h"
#include "platform/posix/handles.h"
#include "platform/posix/utf16.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

const char kPathSeparator = '/';

std::string HostExecutablePath() { return ExecutablePath().substr(0, 259); }  // as a MAX_PATH buffer holds it

bool PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void CreateFolder(const std::string& path) { mkdir(path.c_str(), 0777); }

bool AppendToFile(const std::string& path, const char* bytes, std::size_t count) {
  FileDescriptor fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return false;
  ssize_t written;
  do {
    written = write(fd.get(), bytes, count);
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(count);
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

namespace {

bool CanWriteFolder(const std::string& path) {
  return faccessat(AT_FDCWD, path.empty() ? "/" : path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool IsSuperuser() { return geteuid() == 0; }

// Where the package manager puts programs: root may write there, and nothing else should.
bool InSystemProgramFolder(const std::string& folder) {
  for (const char* top : {"/usr", "/bin", "/sbin", "/opt"}) {
    std::string prefix = top;
    if (folder == prefix || folder.compare(0, prefix.size() + 1, prefix + "/") == 0) return true;
  }
  return false;
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

template <>
const LogFileApi& Seam<LogFileApi>::System() {
  static constexpr LogFileApi api = {HostExecutablePath, PathExists, CreateFolder, AppendToFile,
                                 EnvironmentValue, CanWriteFolder, IsSuperuser};
  return api;
}

std::string DefaultLogFolder(const LogFileApi& files, const std::string& executable_folder,
                             const std::string& name) {
  if (!InSystemProgramFolder(executable_folder) && files.CanWriteFolder(executable_folder))
    return executable_folder + "/log/";
  if (files.IsSuperuser()) return "/var/log/" + name + "/";
  // The XDG base directory rules: a relative value counts as not set.
  std::string state = files.EnvironmentValue("XDG_STATE_HOME");
  if (!IsAbsolute(state)) {
    std::string home = files.EnvironmentValue("HOME");
    if (!IsAbsolute(home)) return "";
    state = home + "/.local/state";
  }
  return state + "/" + name + "/";
}

unsigned long CurrentThreadId() { return KernelThreadId(); }

std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  return local;
}

std::string WideToNarrow(const char16_t* text) {
  return Utf16ToUtf8(text, std::char_traits<char16_t>::length(text));
}

}  // namespace platform
