// SPDX-License-Identifier: Apache-2.0
// The Linux calls behind platform/posix/extensions.h that the sockets use.
#include "platform/posix/extensions.h"

#include <sys/eventfd.h>

namespace platform {

int AcceptCloseOnExec(int fd, sockaddr* address, socklen_t* length) {
  return accept4(fd, address, length, SOCK_CLOEXEC);
}

int TryJoinThread(pthread_t thread) { return pthread_tryjoin_np(thread, nullptr); }

int JoinThreadUntil(pthread_t thread, const timespec& deadline) {
  return pthread_timedjoin_np(thread, nullptr, &deadline);
}

int NewEventDescriptor() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SetEventDescriptor(int fd) { eventfd_write(fd, 1); }

void ClearEventDescriptor(int fd) {
  eventfd_t value;
  eventfd_read(fd, &value);  // EAGAIN when it was not set
}

}  // namespace platform
