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
// - InterruptSocket and StopListening may be called while other threads are blocked on the
//   socket, and wake them; they never release a number another thread may still use.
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

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

struct WSABUF {
  ULONG len;
  char* buf;
};

enum : int {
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
  // Makes an accept blocked on the listening socket return and later ones fail. True when
  // this released the socket (Windows: only closing does it), false when the owner must
  // still close it (Linux: shutdown).
  bool (*StopListening)(SOCKET s);

  // Runs routine(argument) on a new thread that the caller never waits for. False if it
  // did not start.
  bool (*StartThread)(ThreadRoutine routine, void* argument);
  // Waits at most timeout_ms until every thread StartThread began has ended, past its last
  // instruction in this library; true when none is left. For an unloading library, after
  // the threads have said they are done. Windows cannot wait for a thread's end while the
  // loader lock is held, so there it returns true at once.
  bool (*WaitForThreadsToEnd)(DWORD timeout_ms);
  // True while the process is ending and its other threads are already gone (Windows).
  bool (*ProcessIsExiting)();

  // How long the accept loop pauses while the connection table is full.
  DWORD full_table_pause_ms;
};

// The pause of the operating system's table; tests install a shorter one.
constexpr DWORD kFullTablePauseMs = 30000;

// The operating system's calls.
template <>
const NetApi& Seam<NetApi>::System();
inline const NetApi& OsNetApi() { return Seam<NetApi>::System(); }

}  // namespace platform
