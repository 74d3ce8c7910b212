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

typedef int SOCKET;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::uint32_t ULONG;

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
  // True while the process is ending and its other threads are already gone (Windows).
  bool (*ProcessIsExiting)();
  // Keeps this library mapped for the rest of the process, for an unload that could not end
  // every thread running its code. False where the platform cannot (Linux: the loader has
  // decided to unmap once the unload hook runs).
  bool (*KeepLibraryLoaded)();

  // Called as a host thread's last step in ServerStartUp before it leaves; a test holds the
  // thread back here the way a busy machine may. Does nothing otherwise.
  void (*HostThreadLastStep)();

  // How long the accept loop pauses while the connection table is full.
  DWORD full_table_pause_ms;
  // How long the unload waits for the threads in the library's code to leave it.
  DWORD unload_wait_ms;
};

// The pause and the unload's wait of the operating system's table; tests install shorter ones.
constexpr DWORD kFullTablePauseMs = 30000;
constexpr DWORD kUnloadWaitMs = 5000;

// The operating system's calls.
template <>
const NetApi& Seam<NetApi>::System();
inline const NetApi& OsNetApi() { return Seam<NetApi>::System(); }

// Host threads inside an export that the unload must wait for (ServerStartUp). The export
// is made by DEFINE_HOST_THREAD_EXPORT(name, body): it runs `int body()`, which calls
// HostThreadEntering first, and its last act tells the unload that the thread has left.
// On Linux x86-64 and 64-bit Arm that last act is a jump into the C library that also
// makes the export's result, so no instruction of this library runs after it. Elsewhere the
// export tail-calls HostThreadLeaving: on Windows that tail-calls the system in turn (in an
// optimised build); on other Linux processors a return of a few instructions follows the
// count.
void HostThreadEntering();
// True once every host thread that entered has left, waiting at most timeout_ms. Then the
// resources of the count are released too.
bool WaitForHostThreadsToLeave(DWORD timeout_ms);
// The last act where the export is plain C++: counts the thread out and gives the
// export's result.
int HostThreadLeaving(int result);

}  // namespace platform

#if defined(__linux__) && defined(__x86_64__)
// The export's result (0 or 1) is the length of an empty or one-byte datagram sent on the
// count's socket pair, which send returns; the unload waits for one datagram per thread.
// Without the pair (it could not be made) the export simply returns.
#define DEFINE_HOST_THREAD_EXPORT(name, body)                                            \
  extern "C" __attribute__((visibility("hidden"))) int body();                        \
  asm(".text\n.globl " #name "\n.type " #name ",@function\n" #name ":\n"              \
      ".cfi_startproc\n"                                                              \
      "  subq $8, %rsp\n  .cfi_def_cfa_offset 16\n"                                   \
      "  call " #body "\n"                                                             \
      "  addq $8, %rsp\n  .cfi_def_cfa_offset 8\n"                                    \
      "  movl quenlink_host_leave_fd(%rip), %edi\n"                                    \
      "  testl %edi, %edi\n  js 1f\n"                                                  \
      "  movslq %eax, %rdx\n"                                                          \
      "  leaq quenlink_host_leave_byte(%rip), %rsi\n"                                  \
      "  movl $0x4040, %ecx\n" /* MSG_NOSIGNAL | MSG_DONTWAIT */                       \
      "  jmp send@PLT\n"                                                               \
      "1: ret\n"                                                                       \
      ".cfi_endproc\n.size " #name ",.-" #name "\n")
#elif defined(__linux__) && defined(__aarch64__)
// The same act on 64-bit Arm: a branch to send, which returns to the host through the link
// register the stub restored. The no-pair path returns first, so the branch is the stub's
// last instruction. With branch protection the export is a landing pad for the host's
// indirect call (the compiler marks this file's object for BTI and signs nothing here).
#ifdef __ARM_FEATURE_BTI_DEFAULT
#define QUENLINK_LEAVE_LANDING_PAD "  bti c\n"
#else
#define QUENLINK_LEAVE_LANDING_PAD ""
#endif
#define DEFINE_HOST_THREAD_EXPORT(name, body)                                            \
  extern "C" __attribute__((visibility("hidden"))) int body();                        \
  asm(".text\n.globl " #name "\n.type " #name ",%function\n.p2align 2\n" #name ":\n"  \
      ".cfi_startproc\n" QUENLINK_LEAVE_LANDING_PAD                                   \
      "  stp x29, x30, [sp, #-16]!\n  .cfi_def_cfa_offset 16\n"                       \
      "  .cfi_offset 29, -16\n  .cfi_offset 30, -8\n"                                 \
      "  mov x29, sp\n"                                                                \
      "  bl " #body "\n"                                                               \
      "  ldp x29, x30, [sp], #16\n"                                                    \
      "  .cfi_restore 30\n  .cfi_restore 29\n  .cfi_def_cfa_offset 0\n"               \
      "  adrp x8, quenlink_host_leave_fd\n"                                            \
      "  ldr w8, [x8, :lo12:quenlink_host_leave_fd]\n"                                 \
      "  tbz w8, #31, 1f\n"                                                            \
      "  ret\n"                                                                        \
      "1: sxtw x2, w0\n"                                                               \
      "  mov w0, w8\n"                                                                 \
      "  adrp x1, quenlink_host_leave_byte\n"                                          \
      "  add x1, x1, :lo12:quenlink_host_leave_byte\n"                                 \
      "  mov w3, #0x4040\n" /* MSG_NOSIGNAL | MSG_DONTWAIT */                          \
      "  b send\n"                                                                     \
      ".cfi_endproc\n.size " #name ",.-" #name "\n")
#else
#define DEFINE_HOST_THREAD_EXPORT(name, body) \
  extern "C" int body();                      \
  LIBRARY_EXPORT int name(void) { return platform::HostThreadLeaving(body()); }
#endif
