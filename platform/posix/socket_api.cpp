// SPDX-License-Identifier: Apache-2.0
// Windows Sockets as the network core uses them, on BSD sockets. SOCKET is the descriptor.
#include "platform/socket_port.h"

#include "common/no_destructor.h"
#include "platform/host_cancel.h"
#include "platform/leave.h"
#include "platform/posix/host_cancel.h"
#include "platform/posix/extensions.h"
#include "platform/socket_marks.h"
#include "platform/thread_sanitizer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

namespace platform {
namespace {

std::atomic<int> g_start_count{0};
// Static TLS: the dynamic TLS a loaded library would get otherwise is allocated on first
// use in each thread, and glibc hands such blocks on between threads through its stack
// cache, which ThreadSanitizer takes for a race.
__attribute__((tls_model("initial-exec"))) thread_local int g_last_error = 0;

// Every socket and event descriptor the port made, with the process that made it; a socket
// is marked once this process has shut it down itself: EPIPE on it is not a reset by the peer.
NoDestructor<SocketMarks<int>> g_made;

struct ErrnoMapping {
  int errno_value;
  int winsock_error;
};

// The one table from errno to the Winsock number Windows reports for the same condition.
// EPIPE comes after a reset (Linux reports ECONNRESET once, then EPIPE); a send on a
// socket this process shut down is told apart in SendFailure.
constexpr ErrnoMapping kErrnoToWinsock[] = {
    {EINTR, WSAEINTR},           {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},         {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},         {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},         {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS}, {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},     {EMSGSIZE, WSAEMSGSIZE},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT}, {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT}, {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL}, {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH}, {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED}, {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},      {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},        {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},     {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},   {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

int WinsockError(int errno_value) {
  for (const ErrnoMapping& mapping : kErrnoToWinsock)
    if (mapping.errno_value == errno_value) return mapping.winsock_error;
  return WSASYSCALLFAILURE;
}

int Fail(int winsock_error) {
  g_last_error = winsock_error;
  return SOCKET_ERROR;
}

int FailWithErrno() { return Fail(WinsockError(errno)); }

// Windows answers a call on INVALID_SOCKET by whether Windows Sockets is started.
bool CheckSocket(SOCKET s) {
  if (s != INVALID_SOCKET) return true;
  Fail(g_start_count.load() > 0 ? WSAENOTSOCK : WSANOTINITIALISED);
  return false;
}

bool WasShutDownHere(int fd) { return g_made->Marked(fd); }

// A descriptor the port makes, listed with its mark; without memory for the mark it is closed.
template <typename Make>
int Made(Make make) {
  bool no_memory = false;
  int fd = g_made->MakeListed(make, [](int made) { ::close(made); }, getpid(), &no_memory);
  if (no_memory) return Fail(WSAENOBUFS);
  return fd < 0 ? FailWithErrno() : fd;
}

// Closed and taken off the list at once.
int CloseListed(int fd) {
  return g_made->CloseListed(fd, [](int made) { return ::close(made); });
}

int SendFailure(int fd) {
  if (errno == EPIPE && WasShutDownHere(fd)) return Fail(WSAESHUTDOWN);
  return FailWithErrno();
}

constexpr DWORD kMaxSendBuffers = 8;

// One buffer goes by send, which the kernel takes on a shorter path than sendmsg, and
// without building a message for it.
ssize_t SendOne(int fd, const WSABUF& buffer, int flags) {
  CancelWindow window;
  return ::send(fd, buffer.buf, buffer.len, flags);
}

// Out of line: its message and pieces would otherwise be set up in every send's frame.
__attribute__((noinline)) ssize_t SendGathered(int fd, const WSABUF* buffers, DWORD count, int flags) {
  iovec pieces[kMaxSendBuffers];
  for (DWORD i = 0; i < count; ++i) pieces[i] = iovec{buffers[i].buf, buffers[i].len};
  msghdr message = {};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  CancelWindow window;
  return ::sendmsg(fd, &message, flags);
}

long long MonotonicMs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec now = {};
  clock_gettime(clock, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Every receive takes its start time in case a signal comes; the coarse clock (a few
// milliseconds of resolution, enough for a receive timeout) is read for a fraction of the cost.
long long ReceiveClockMs() { return MonotonicMs(CLOCK_MONOTONIC_COARSE); }

long long ReceiveTimeoutMs(int fd) {
  timeval timeout = {};
  socklen_t length = sizeof(timeout);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) != 0) return 0;
  return timeout.tv_sec * 1000LL + timeout.tv_usec / 1000;
}

// After a signal: waits for data for what is left of the receive timeout (0: no limit).
// False once the timeout has passed.
bool WaitReadable(int fd, long long started_ms) {
  long long timeout = ReceiveTimeoutMs(fd);
  for (;;) {
    int wait_ms = -1;
    if (timeout != 0) {
      long long left = timeout - (ReceiveClockMs() - started_ms);
      if (left <= 0) return false;
      wait_ms = static_cast<int>(left);
    }
    pollfd entry = {fd, POLLIN, 0};
    int ready;
    {
      CancelWindow window;
      ready = poll(&entry, 1, wait_ms);
    }
    if (ready == 0) return false;
    if (ready > 0 || errno != EINTR) return true;  // recv itself reports what happened
  }
}

// A receive whose recv brought no bytes: an empty buffer, the peer's close, the stop, a
// failure, or a signal, after which it waits for the rest of its timeout. A blocking recv
// that fails with EAGAIN has hit its SO_RCVTIMEO: Windows says WSAETIMEDOUT. Kept out of
// Receive, whose every call would otherwise pay for this one's frame.
__attribute__((noinline)) int ReceiveAfter(ssize_t received, int fd, char* buffer, int length, int flags,
                                           long long started_ms) {
  for (;;) {
    if (received > 0 || (received == 0 && length == 0)) return static_cast<int>(received);
    if (WasShutDownHere(fd)) return Fail(WSA_OPERATION_ABORTED);  // ended by the stop
    if (received == 0) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(WSAETIMEDOUT);
    if (errno != EINTR) return FailWithErrno();
    if (!WaitReadable(fd, started_ms)) return Fail(WSAETIMEDOUT);
    CancelWindow window;
    received = ::recv(fd, buffer, static_cast<size_t>(length), flags);
  }
}

// A connect interrupted by a signal goes on in the kernel; wait for its outcome.
int FinishInterruptedConnect(int fd) {
  pollfd entry = {fd, POLLOUT, 0};
  for (int polled = -1; polled < 0;) {
    {
      CancelWindow window;
      polled = poll(&entry, 1, -1);
    }
    if (polled < 0 && errno != EINTR) return FailWithErrno();
  }
  int error = 0;
  socklen_t length = sizeof(error);
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error == 0 ? 0 : Fail(WinsockError(error));
}

}  // namespace

namespace port {

int Startup(WORD version, WSADATA* data) {
  if (data) *data = WSADATA{version, MAKEWORD(2, 2)};
  ++g_start_count;
  return 0;
}

int Cleanup() {
  int count = g_start_count.load();
  do {
    if (count == 0) return Fail(WSANOTINITIALISED);
  } while (!g_start_count.compare_exchange_weak(count, count - 1));
  return 0;
}

int GetLastError() { return g_last_error; }
void SetLastError(int error) { g_last_error = error; }

SOCKET Socket(int family, int type, int protocol) {
  if (g_start_count.load() == 0) return Fail(WSANOTINITIALISED);
  return Made([&] { return ::socket(family, type | SOCK_CLOEXEC, protocol); });
}

// SO_RCVTIMEO arrives as Windows takes it, a DWORD of milliseconds; Linux wants a timeval.
int SetOption(SOCKET s, int level, int name, const char* value, int length) {
  if (!CheckSocket(s)) return SOCKET_ERROR;
  if (level == SOL_SOCKET && name == SO_RCVTIMEO && length == sizeof(DWORD)) {
    DWORD ms = *reinterpret_cast<const DWORD*>(value);
    timeval timeout = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
    return ::setsockopt(s, level, name, &timeout, sizeof(timeout)) == 0 ? 0 : FailWithErrno();
  }
  return ::setsockopt(s, level, name, value, static_cast<socklen_t>(length)) == 0 ? 0 : FailWithErrno();
}

int Connect(SOCKET s, const sockaddr* address, int length) {
  if (!CheckSocket(s)) return SOCKET_ERROR;
  int connected;
  {
    CancelWindow window;
    connected = ::connect(s, address, static_cast<socklen_t>(length));
  }
  if (connected == 0) return 0;
  return errno == EINTR ? FinishInterruptedConnect(s) : FailWithErrno();
}

// Windows binds a listener beside the port's TIME_WAIT connections; Linux does with
// SO_REUSEADDR, which never lets a second listener in.
int Bind(SOCKET s, const sockaddr* address, int length) {
  if (!CheckSocket(s)) return SOCKET_ERROR;
  int reuse = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  return ::bind(s, address, static_cast<socklen_t>(length)) == 0 ? 0 : FailWithErrno();
}

int Listen(SOCKET s, int backlog) {
  if (!CheckSocket(s)) return SOCKET_ERROR;
  return ::listen(s, backlog) == 0 ? 0 : FailWithErrno();
}

SOCKET Accept(SOCKET s, sockaddr* address, int* length) {
  if (!CheckSocket(s)) return INVALID_SOCKET;
  socklen_t size = length ? static_cast<socklen_t>(*length) : 0;
  // The listening sockets are non-blocking (event-selected): the list's lock is held briefly.
  int fd = Made([&] {
    int accepted;
    do {
      accepted = AcceptCloseOnExec(s, address, length ? &size : nullptr);
    } while (accepted < 0 && errno == EINTR);
    return accepted;
  });
  if (fd < 0) return INVALID_SOCKET;
  if (length) *length = static_cast<int>(size);
  return fd;
}

int Receive(SOCKET s, char* buffer, int length, int flags) {
  if (!CheckSocket(s)) return SOCKET_ERROR;
  if (length < 0) return Fail(WSAEFAULT);
  long long started = ReceiveClockMs();
  ssize_t received;
  {
    CancelWindow window;
    received = ::recv(s, buffer, static_cast<size_t>(length), flags);
  }
  if (received > 0) return static_cast<int>(received);
  return ReceiveAfter(received, s, buffer, length, flags, started);
}

int SendBuffers(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags) {
  if (!CheckSocket(s)) return SOCKET_ERROR;
  if (count > kMaxSendBuffers) return Fail(WSAEINVAL);
  int all_flags = static_cast<int>(flags) | MSG_NOSIGNAL;
  ssize_t moved;
  do {
    moved = count == 1 ? SendOne(s, buffers[0], all_flags) : SendGathered(s, buffers, count, all_flags);
  } while (moved < 0 && errno == EINTR);
  if (moved < 0) return SendFailure(s);
  if (sent) *sent = static_cast<DWORD>(moved);
  return 0;
}

int CloseSocket(SOCKET s) {
  if (!CheckSocket(s)) return SOCKET_ERROR;
  // Linux releases the descriptor even when close reports EINTR; never retry.
  return CloseListed(s) == 0 || errno == EINTR ? 0 : FailWithErrno();
}

// close() would not wake a thread blocked on the socket, and its number could be reused
// at once; shutdown wakes it and leaves the descriptor to its owner. A socket this process
// inherited through fork is its parent's connection too, which a shutdown would end for both:
// the close that follows drops only this process's copy (a thread of this process blocked
// on it is then not woken, as the parent's connection goes first).
void InterruptSocket(SOCKET s) {
  if (s == INVALID_SOCKET || g_made->MadeByAnother(s, getpid())) return;
  ShutDownConnection(s);
}

// Marked in this process only: here a send after it fails with WSAESHUTDOWN; another process
// that holds the connection finds it reset.
void ShutDownConnection(SOCKET s) {
  if (s == INVALID_SOCKET) return;
  g_made->Mark(s);
  ::shutdown(s, SHUT_RDWR);
}

}  // namespace port
}  // namespace platform

// An event: a descriptor that stays readable while set (NewEventDescriptor), plus the socket whose waiting
// connections set it too.
struct WsaEventObject {
  int fd;
  std::atomic<int> socket{-1};
};

namespace platform {
namespace port {

WSAEVENT CreateEvent() {
  int fd = Made(NewEventDescriptor);
  if (fd == SOCKET_ERROR) return WSA_INVALID_EVENT;
  WSAEVENT event = new (std::nothrow) WsaEventObject{fd};
  if (!event) {
    CloseListed(fd);
    Fail(WSAENOBUFS);
  }
  return event;
}

}  // namespace port

namespace {

bool BadEvent() {
  Fail(WSAEINVAL);
  return false;
}

}  // namespace

namespace port {

bool CloseEvent(WSAEVENT event) {
  if (!event) return BadEvent();
  CloseListed(event->fd);
  delete event;
  return true;
}

bool SetEvent(WSAEVENT event) {
  if (!event) return BadEvent();
  SetEventDescriptor(event->fd);
  return true;
}

bool ResetEvent(WSAEVENT event) {
  if (!event) return BadEvent();
  ClearEventDescriptor(event->fd);
  return true;
}

int EventSelect(SOCKET s, WSAEVENT event, long network_events) {
  if (!CheckSocket(s)) return SOCKET_ERROR;
  bool selected = event && network_events != 0;
  int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, selected ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
    return FailWithErrno();
  if (event) event->socket = selected ? s : -1;
  return 0;
}

DWORD WaitForMultipleEvents(DWORD count, const WSAEVENT* events, DWORD timeout_ms) {
  constexpr DWORD kMaxEvents = 8;
  if (count == 0 || count > kMaxEvents) {
    Fail(WSAEINVAL);
    return WSA_WAIT_FAILED;
  }
  pollfd entries[2 * kMaxEvents];
  for (DWORD i = 0; i < count; ++i) {
    entries[2 * i] = pollfd{events[i]->fd, POLLIN, 0};
    entries[2 * i + 1] = pollfd{events[i]->socket.load(), POLLIN, 0};  // -1 is left out
  }
  long long started = MonotonicMs();
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms != WSA_INFINITE) {
      long long left = timeout_ms - (MonotonicMs() - started);
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    int ready;
    {
      CancelWindow window;
      ready = poll(entries, 2 * count, wait_ms);
    }
    if (ready == 0) return WSA_WAIT_TIMEOUT;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      FailWithErrno();
      return WSA_WAIT_FAILED;
    }
    for (DWORD i = 0; i < 2 * count; ++i)
      if (entries[i].revents != 0) return WSA_WAIT_EVENT_0 + i / 2;
  }
}

}  // namespace port

namespace {

// A started thread's record, made before the thread starts and freed once it is joined: no
// started thread is ever without one, so the unload joins every thread.
struct ThreadRecord {
  ThreadRoutine routine;
  void* argument;
  pthread_t thread;
  ThreadRecord* next;
  bool* fork_mark;  // MarkForkOnThisThread's word: set in a child forked on this thread
};

// The running routine's record, for a fork on its thread. Initial-exec, as g_last_error.
__attribute__((tls_model("initial-exec"))) thread_local ThreadRecord* t_own_record = nullptr;

void* RunThread(void* raw) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);  // the library's thread: no host cancels it
  ThreadRecord* record = static_cast<ThreadRecord*>(raw);
  t_own_record = record;
  record->routine(record->argument);
  t_own_record = nullptr;
  return nullptr;
}

// Threads are joinable, so that an unloading library can wait until they have really left
// its code: a thread that has only said it is done still runs its last instructions here.
std::mutex g_threads_lock;
ThreadRecord* g_threads = nullptr;  // started and not joined yet

// Joins the threads for which join(thread) succeeds; true when none is left. The caller
// holds g_threads_lock.
template <typename Join>
bool JoinThreads(Join join) {
  for (ThreadRecord** link = &g_threads; *link;) {
    ThreadRecord* record = *link;
    if (join(record->thread) != 0) {
      link = &record->next;
      continue;
    }
    *link = record->next;
    delete record;
  }
  return g_threads == nullptr;
}

}  // namespace

namespace port {

bool StartThread(ThreadRoutine routine, void* argument) {
  std::lock_guard<std::mutex> lock(g_threads_lock);
  JoinThreads(TryJoinThread);  // reap the ended ones
  ThreadRecord* record = new (std::nothrow) ThreadRecord{routine, argument, {}, g_threads, nullptr};
  if (!record) return false;
  if (pthread_create(&record->thread, nullptr, RunThread, record) != 0) {
    delete record;
    return false;
  }
  g_threads = record;
  return true;
}

bool WaitForThreadsToEnd(DWORD timeout_ms) {
  timespec deadline = {};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  std::lock_guard<std::mutex> lock(g_threads_lock);
  // The caller's own record counts as joined: in a child forked on a started thread, that
  // copy is the last thread, and its exit (past the routine) runs the unload.
  return JoinThreads([&](pthread_t t) {
    if (!pthread_equal(t, pthread_self())) return JoinThreadUntil(t, deadline);
    t_own_record = nullptr;
    return 0;
  });
}

// A new thread waits for nothing of the unload's before it runs its routine.
void WithdrawUnstartedThreads(ThreadRoutine) {}

// Threads keep running while a Linux process calls its destructors.
bool ProcessIsExiting() { return false; }

bool KeepLibraryLoaded() { return false; }

void NoStep() {}

}  // namespace port

namespace {

struct ForkHooks {
  void (*before)();
  void (*in_parent)();
  void (*in_child)();
};
ForkHooks g_fork_hooks = {};

// The forking thread's cancel, held off from the prepare to the end of the handler in each
// process: the child's handler closes descriptors (cancellation points), and a pending cancel
// acting there would unwind the child's only thread out of fork, its copy of the library
// half remade. It acts at the thread's next cancellation point after fork returns.
__thread HostCancel t_cancel_across_fork __attribute__((tls_model("initial-exec")));

void BeforeFork() {
  t_cancel_across_fork = HoldHostCancel();
  g_fork_hooks.before();
  g_made->HoldAcrossFork();
}
void AfterForkInParent() {
  g_made->ReleaseAfterFork();
  g_fork_hooks.in_parent();
  RestoreHostCancel(t_cancel_across_fork);
}
// ThreadSanitizer (GCC 12's) runs the handlers inside the fork, before it stops watching a
// child forked from a process with threads: what the child remakes here, the parent's
// threads last touched, and they are not in the child to race with.
void AfterForkInChild() {
#ifdef PLATFORM_THREAD_SANITIZER
  __tsan_ignore_thread_begin();
#endif
  g_made->ReleaseAfterFork();
  g_fork_hooks.in_child();
#ifdef PLATFORM_THREAD_SANITIZER
  __tsan_ignore_thread_end();
#endif
  RestoreHostCancel(t_cancel_across_fork);
}

}  // namespace

// glibc drops the handlers of a library at its unload.
void WhenForked(void (*before)(), void (*in_parent)(), void (*in_child)()) {
  g_fork_hooks = ForkHooks{before, in_parent, in_child};
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

// The thread records are the parent's threads', which the child has not: forgotten, and
// their lock (which one of them may have held) made anew. Nothing is freed in the child.
// A started thread that forked is the child's one thread: its record stays, marked.
void DropWhatTheParentMade(SOCKET kept) {
  g_made->CloseAllBut(kept, [](int fd) { ::close(fd); });
  g_threads = t_own_record;
  if (t_own_record) {
    t_own_record->next = nullptr;
    if (t_own_record->fork_mark) *t_own_record->fork_mark = true;
  }
  new (&g_threads_lock) std::mutex();
  ForgetHostThreads();
}

void MarkForkOnThisThread(bool* forked) {
  if (t_own_record) t_own_record->fork_mark = forked;
}

}  // namespace platform
