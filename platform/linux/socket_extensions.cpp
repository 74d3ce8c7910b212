// The Linux calls behind platform/posix/extensions.h that the sockets use.
#include "platform/posix/extensions.h"

namespace platform {

int AcceptCloseOnExec(int fd, sockaddr* address, socklen_t* length) {
  return accept4(fd, address, length, SOCK_CLOEXEC);
}

int TryJoinThread(pthread_t thread) { return pthread_tryjoin_np(thread, nullptr); }

int JoinThreadUntil(pthread_t thread, const timespec& deadline) {
  return pthread_timedjoin_np(thread, nullptr, &deadline);
}

}  // namespace platform
