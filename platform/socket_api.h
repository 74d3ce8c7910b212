// SPDX-License-Identifier: Apache-2.0
// What the network core needs of the platform: the Winsock-shaped subset it calls, one
// table per port (win32/: Windows Sockets itself; posix/: BSD sockets behind the same
// shapes). The core reaches the table through net::Sockets(), so a test can install a
// copy with some calls replaced.
//
// Every port guarantees:
// - Errors are Winsock numbers, read with WSAGetLastError on the failing thread; a reset by
//   the peer is WSAECONNRESET, a receive timeout WSAETIMEDOUT, a call on INVALID_SOCKET
//   WSAENOTSOCK (WSANOTINITIALISED while no start is open).
// - WSAStartup/WSACleanup keep a process-wide count; a cleanup without a start fails with
//   WSANOTINITIALISED; socket() needs a start.
// - SO_RCVTIMEO takes a DWORD of milliseconds, length 4.
// - No send raises a signal; WSASend sends the buffers in order with one call and may move
//   fewer bytes than asked (*sent tells).
// - InterruptSocket may be called while other threads are blocked on the socket, and wakes
//   them; it never releases a number another thread may still use. A receive that it ends,
//   or that follows it, fails with WSA_OPERATION_ABORTED on every port.
// - InterruptSocket, WSASetEvent and WithdrawUnstartedThreads need no memory: the stop and
//   the unload call them, and neither may fail half-way or throw. A socket that socket or
//   accept cannot give what InterruptSocket needs later fails with WSAENOBUFS.
// - StartThread records a thread before it starts it: every thread it reports started is
//   one WaitForThreadsToEnd waits for.
// - A socket that accept returns is blocking and has no event selection, whatever the
//   listening socket had.
// - Binding a listening socket is allowed beside the port's TIME_WAIT connections, never
//   beside a second listener (Windows does so by default; Linux needs SO_REUSEADDR).
#pragma once

#include <cstdint>

#include "platform/seam.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/windows_integers.h"

typedef int SOCKET;

#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)
#define MAKEWORD(low, high) static_cast<WORD>(((high) << 8) | (low))
#define SD_BOTH 2
#define FD_ACCEPT 0x08
#define WSA_INFINITE 0xFFFFFFFFu
#define WSA_WAIT_EVENT_0 0u
#define WSA_WAIT_TIMEOUT 258u
#define WSA_WAIT_FAILED 0xFFFFFFFFu

typedef struct WsaEventObject* WSAEVENT;  // a manual-reset event of the stand-in
#define WSA_INVALID_EVENT (static_cast<WSAEVENT>(nullptr))

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

struct WSABUF {
  ULONG len;
  char* buf;
};

enum : int {
  WSA_OPERATION_ABORTED = 995,
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEMSGSIZE = 10040,
  WSAEPROTONOSUPPORT = 10043,
  WSAEOPNOTSUPP = 10045,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAEHOSTUNREACH = 10065,
  WSANOTINITIALISED = 10093,
  WSASYSCALLFAILURE = 10107,
};
#endif

namespace platform {

typedef void (*ThreadRoutine)(void* argument);

struct NetApi {
  int (*WSAStartup)(WORD version, WSADATA* data);  // 0, or the error number
  int (*WSACleanup)();
  int (*WSAGetLastError)();
  void (*WSASetLastError)(int error);

  SOCKET (*socket)(int family, int type, int protocol);
  int (*setsockopt)(SOCKET s, int level, int name, const char* value, int length);
  int (*connect)(SOCKET s, const sockaddr* address, int length);
  int (*bind)(SOCKET s, const sockaddr* address, int length);
  int (*listen)(SOCKET s, int backlog);
  SOCKET (*accept)(SOCKET s, sockaddr* address, int* length);
  int (*recv)(SOCKET s, char* buffer, int length, int flags);
  int (*WSASend)(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags);
  int (*closesocket)(SOCKET s);

  // Ends a connected socket for every thread: a recv or send blocked on it returns, and
  // later ones fail at once. The socket stays allocated; its owner still closes it.
  void (*InterruptSocket)(SOCKET s);
  // The same, also for a connection a forked child inherited (InterruptSocket leaves that
  // to the parent): ends it for every process that holds it. For a stream whose next bytes
  // no process may send any more (a frame torn part way).
  void (*ShutDownConnection)(SOCKET s);

  // Manual-reset events, and the one wait the accept loop needs: until any of the events is
  // set (WSA_WAIT_EVENT_0 + its index), the timeout passes (WSA_WAIT_TIMEOUT; WSA_INFINITE
  // waits for good) or the wait fails (WSA_WAIT_FAILED). An event selected for a socket's
  // FD_ACCEPT is set while a connection waits to be accepted, and the socket is
  // non-blocking from then on.
  WSAEVENT (*WSACreateEvent)();
  bool (*WSACloseEvent)(WSAEVENT event);
  bool (*WSASetEvent)(WSAEVENT event);
  bool (*WSAResetEvent)(WSAEVENT event);
  int (*WSAEventSelect)(SOCKET s, WSAEVENT event, long network_events);
  DWORD (*WSAWaitForMultipleEvents)(DWORD count, const WSAEVENT* events, DWORD timeout_ms);

  // Runs routine(argument) on a new thread that the caller never waits for. False if it
  // did not start.
  bool (*StartThread)(ThreadRoutine routine, void* argument);
  // Waits at most timeout_ms until every thread StartThread began is past its last
  // instruction in this library; true when none is left. Linux joins them; on Windows, where
  // a thread's end needs the loader lock an unloading library holds, each thread's last act
  // is a tail call into the system that the wait counts.
  bool (*WaitForThreadsToEnd)(DWORD timeout_ms);
  // Withdraws every thread StartThread began that has not yet run any of this library's
  // code: it never will, it counts as ended, and withdrawn(argument) runs for it on the
  // caller's thread instead. On Windows such a thread, made just before the unload, waits
  // for the loader lock that the unload holds; elsewhere there is none.
  void (*WithdrawUnstartedThreads)(ThreadRoutine withdrawn);
  // True while the process is ending and its other threads are already gone (Windows).
  bool (*ProcessIsExiting)();
  // Keeps this library mapped for the rest of the process, for an unload that could not end
  // every thread running its code. False where the platform cannot (Linux: the loader has
  // decided to unmap once the unload hook runs).
  bool (*KeepLibraryLoaded)();

  // Called as a host thread's first step in a blocking export, once it is counted in,
  // and as its last step before it leaves (platform/leave.h); a test learns here that the
  // thread is inside, or holds it back the way a busy machine may. Do nothing otherwise.
  void (*HostThreadFirstStep)();
  void (*HostThreadLastStep)();

  // How long the accept loop pauses while the connection table is full.
  DWORD full_table_pause_ms;
  // How long it pauses after an accept the system could not serve (out of descriptors or
  // memory) before it tries again.
  DWORD accept_retry_pause_ms;
  // How long the unload waits for the threads in the library's code to leave it.
  DWORD unload_wait_ms;
};

// A process forked from one that has the library loaded (POSIX; Windows does not fork):
// from the fork on, the child's copy of the library is its own. WhenForked registers, once
// at load, what runs around every fork: before (on the forking thread, in the parent; may
// take locks that are only ever held briefly), in_parent after it, and in_child in the
// child, on its only thread, before fork returns there, which may only close descriptors,
// store, and release or make locks anew (no memory, no lock another thread may have held).
// The port holds its own list of descriptors across the fork the same way.
// DropWhatTheParentMade is for in_child: it closes every socket and event the port made
// but kept, with close alone (a shutdown or a set event would act on the parent's too),
// forgets the threads StartThread began and the host threads counted in
// (platform/leave.h), and makes the port's locks anew.
// A fork on a thread StartThread began (a host that forks in its packet callback) gives the
// child a copy of that thread: DropWhatTheParentMade keeps it among the threads the child
// waits for (the child's unload joins it) and sets the word it named with
// MarkForkOnThisThread, so that the copy knows the work it was doing is the parent's.
void WhenForked(void (*before)(), void (*in_parent)(), void (*in_child)());
void DropWhatTheParentMade(SOCKET kept);
// Names the calling thread's word for DropWhatTheParentMade (null: none); a thread
// StartThread began only, which reads the word as a plain value after any call that may fork.
void MarkForkOnThisThread(bool* forked);

// The operating system's calls.
template <>
const NetApi& Seam<NetApi>::System();
inline const NetApi& OsNetApi() { return Seam<NetApi>::System(); }

}  // namespace platform
