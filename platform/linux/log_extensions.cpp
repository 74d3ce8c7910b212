// SPDX-License-Identifier: Apache-2.0
// The Linux calls behind platform/posix/extensions.h that the log writer uses.
#include "platform/posix/extensions.h"

#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

// /proc/self names no executable once the process's first thread has ended (a child forked
// on another thread, a main thread gone by pthread_exit); the calling thread's own entry
// still does. qemu-user answers the first with its guest's program, the second with itself.
std::string ExecutablePath() {
  char buffer[PATH_MAX];
  for (const char* link : {"/proc/self/exe", "/proc/thread-self/exe"}) {
    ssize_t length = readlink(link, buffer, sizeof(buffer));
    if (length > 0) return std::string(buffer, static_cast<std::size_t>(length));
  }
  return std::string();
}

unsigned long KernelThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

}  // namespace platform
