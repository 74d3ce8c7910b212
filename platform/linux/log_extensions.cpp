// SPDX-License-Identifier: Apache-2.0
// The Linux calls behind platform/posix/extensions.h that the log writer uses.
#include "platform/posix/extensions.h"

#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

unsigned long KernelThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

}  // namespace platform
