// SPDX-License-Identifier: Apache-2.0
#include "platform/log_platform.h"
#include "platform/posix/extensions.h"
#include "platform/posix/handles.h"
#include "platform/posix/utf16.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
