// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/disk_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace platform {
namespace {

constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kLongestPoll = std::chrono::milliseconds(20);

}  // namespace

// flock has no timeout, and a library may not arm signals for one: poll instead, often
// at first, since most holders let go within milliseconds.
int WaitForExclusiveLock(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kDiskLockWait;
  auto poll = kFirstPoll;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return EBUSY;
    std::this_thread::sleep_for(poll);
    poll = std::min(poll * 2, kLongestPoll);
  }
}

int DiskWriteLock::Acquire(const std::string& path, int open_flags) {
  FileDescriptor fd(open(path.c_str(), open_flags | O_CLOEXEC));
  if (!fd.valid()) return errno;
  int error = WaitForExclusiveLock(fd.get());
  if (error == 0) fd_ = std::move(fd);
  return error;
}

}  // namespace platform
