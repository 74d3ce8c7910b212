// SPDX-License-Identifier: Apache-2.0
// What the POSIX code of the stand-in needs beyond POSIX. Each POSIX port supplies these
// (platform/linux/ for Linux), so a port to another POSIX system replaces them alone.
#pragma once

#include "platform/port_only.h"

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <string>

namespace platform {

// For the sockets: accept, the new descriptor closed on exec from the start.
int AcceptCloseOnExec(int fd, sockaddr* address, socklen_t* length);
// pthread_join that returns EBUSY at once while the thread still runs.
int TryJoinThread(pthread_t thread);
// pthread_join that gives up with ETIMEDOUT at the deadline (CLOCK_REALTIME).
int JoinThreadUntil(pthread_t thread, const timespec& deadline);
// An event's descriptor: non-blocking, closed on exec, readable while set; -1 and errno
// when it cannot be made. Set makes it readable, Clear not.
int NewEventDescriptor();
void SetEventDescriptor(int fd);
void ClearEventDescriptor(int fd);

// For the log writer: the full path of the running executable (empty if unknown), and
// the kernel's id of the calling thread.
std::string ExecutablePath();
unsigned long KernelThreadId();

}  // namespace platform
