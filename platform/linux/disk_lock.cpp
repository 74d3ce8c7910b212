#include "platform/linux/disk_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform {
namespace {

constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kLongestPoll = std::chrono::milliseconds(20);

// flock has no timeout, and a library may not arm signals for one: poll instead, often
// at first, since most holders let go within milliseconds.
int WaitForLock(int fd) {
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

}  // namespace

DiskWriteLock::~DiskWriteLock() {
  if (fd_ >= 0) close(fd_);  // closing the description ends the lock
}

int DiskWriteLock::Acquire(const std::string& path, int open_flags) {
  int fd = open(path.c_str(), open_flags | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = WaitForLock(fd);
  if (error != 0) {
    close(fd);
    return error;
  }
  fd_ = fd;
  return 0;
}

}  // namespace platform
