// The network core's calls on Windows: Windows Sockets itself, plus the waking and thread
// calls the contract adds.
#include "platform/socket_port.h"

#include <windows.h>

#include <new>

namespace platform {
namespace port {

int Startup(WORD version, WSADATA* data) { return ::WSAStartup(version, data); }
int Cleanup() { return ::WSACleanup(); }
int GetLastError() { return ::WSAGetLastError(); }
void SetLastError(int error) { ::WSASetLastError(error); }

SOCKET Socket(int family, int type, int protocol) { return ::socket(family, type, protocol); }

int SetOption(SOCKET s, int level, int name, const char* value, int length) {
  return ::setsockopt(s, level, name, value, length);
}

int Connect(SOCKET s, const sockaddr* address, int length) { return ::connect(s, address, length); }
int Bind(SOCKET s, const sockaddr* address, int length) { return ::bind(s, address, length); }
int Listen(SOCKET s, int backlog) { return ::listen(s, backlog); }
SOCKET Accept(SOCKET s, sockaddr* address, int* length) { return ::accept(s, address, length); }
int Receive(SOCKET s, char* buffer, int length, int flags) { return ::recv(s, buffer, length, flags); }

int SendBuffers(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags) {
  return ::WSASend(s, buffers, count, sent, flags, nullptr, nullptr);
}

int CloseSocket(SOCKET s) { return ::closesocket(s); }

// shutdown makes later calls fail but does not wake one already blocked; cancelling the
// socket's pending I/O does (the blocked call fails with WSA_OPERATION_ABORTED).
void InterruptSocket(SOCKET s) {
  if (s == INVALID_SOCKET) return;
  ::shutdown(s, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

// A listening socket cannot be shut down here, and a cancelled accept would not stop the
// next one: closing is what ends accepting for good.
bool StopListening(SOCKET s) {
  ::closesocket(s);
  return true;
}

namespace {

struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
};

DWORD WINAPI RunThread(LPVOID raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.routine(start.argument);
  return 0;
}

}  // namespace

bool StartThread(ThreadRoutine routine, void* argument) {
  ThreadStart* start = new (std::nothrow) ThreadStart{routine, argument};
  if (!start) return false;
  HANDLE thread = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
  if (!thread) {
    delete start;
    return false;
  }
  CloseHandle(thread);
  return true;
}

// A thread's end needs the loader lock, which an unloading library holds: waiting here
// would never return.
bool WaitForThreadsToEnd(DWORD) { return true; }

// When the process ends, Windows stops every other thread before it unloads the libraries.
bool ProcessIsExiting() {
  typedef BOOLEAN(WINAPI * ShutdownInProgress)();
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  ShutdownInProgress in_progress = ntdll ? reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
                                               GetProcAddress(ntdll, "RtlDllShutdownInProgress")))
                                         : nullptr;
  return in_progress && in_progress();
}

}  // namespace port
}  // namespace platform
