// The network core's calls on Windows: Windows Sockets itself, plus the waking and thread
// calls the contract adds.
#include "platform/socket_api.h"

#include <windows.h>

#include <new>
#include <set>

#include "common/no_destructor.h"

namespace platform {
namespace {

// Slim locks and condition variables own no kernel handle, so a library loaded and freed
// again and again leaves none behind.
class SlimLock {
 public:
  explicit SlimLock(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~SlimLock() { ReleaseSRWLockExclusive(&lock_); }
  SlimLock(const SlimLock&) = delete;
  SlimLock& operator=(const SlimLock&) = delete;

 private:
  SRWLOCK& lock_;
};

// Sockets InterruptSocket has ended: a read on them reports the stop, not what the wake-up
// looked like (Wine wakes an idle recv as a zero-byte read).
SRWLOCK g_interrupted_lock = SRWLOCK_INIT;
NoDestructor<std::set<SOCKET>> g_interrupted;

bool WasInterrupted(SOCKET s) {
  SlimLock lock(g_interrupted_lock);
  return g_interrupted->count(s) != 0;
}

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
// An accepted socket inherits the listening socket's event selection and non-blocking mode;
// the connection threads read and send blocking.
SOCKET Accept(SOCKET s, sockaddr* address, int* length) {
  SOCKET accepted = ::accept(s, address, length);
  if (accepted == INVALID_SOCKET) return accepted;
  u_long blocking = 0;
  ::WSAEventSelect(accepted, nullptr, 0);
  ::ioctlsocket(accepted, FIONBIO, &blocking);
  return accepted;
}

int Receive(SOCKET s, char* buffer, int length, int flags) {
  int received = ::recv(s, buffer, length, flags);
  if (received > 0 || length == 0 || !WasInterrupted(s)) return received;
  ::WSASetLastError(WSA_OPERATION_ABORTED);
  return SOCKET_ERROR;
}

int SendBuffers(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags) {
  return ::WSASend(s, buffers, count, sent, flags, nullptr, nullptr);
}

int CloseSocket(SOCKET s) {
  {
    SlimLock lock(g_interrupted_lock);
    g_interrupted->erase(s);
  }
  return ::closesocket(s);
}

// shutdown makes later calls fail but does not wake one already blocked; cancelling the
// socket's pending I/O does (the blocked call fails with WSA_OPERATION_ABORTED).
void InterruptSocket(SOCKET s) {
  if (s == INVALID_SOCKET) return;
  {
    SlimLock lock(g_interrupted_lock);
    g_interrupted->insert(s);
  }
  ::shutdown(s, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

WSAEVENT CreateEvent() { return ::WSACreateEvent(); }
bool CloseEvent(WSAEVENT event) { return ::WSACloseEvent(event) != FALSE; }
bool SetEvent(WSAEVENT event) { return ::WSASetEvent(event) != FALSE; }
bool ResetEvent(WSAEVENT event) { return ::WSAResetEvent(event) != FALSE; }
int EventSelect(SOCKET s, WSAEVENT event, long network_events) {
  return ::WSAEventSelect(s, event, network_events);
}
DWORD WaitForMultipleEvents(DWORD count, const WSAEVENT* events, DWORD timeout_ms) {
  return ::WSAWaitForMultipleEvents(count, events, FALSE, timeout_ms, FALSE);
}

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

// Pins the module that holds this function: the loader then never unmaps it.
bool KeepLibraryLoaded() {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&KeepLibraryLoaded)),
                            &module) != FALSE;
}

void NoStep() {}

constexpr NetApi kWindowsNetApi = {
    Startup,     Cleanup,         GetLastError, SetLastError, Socket,     SetOption,
    Connect,     Bind,            Listen,       Accept,       Receive,    SendBuffers,
    CloseSocket, InterruptSocket, CreateEvent,  CloseEvent,   SetEvent,   ResetEvent,
    EventSelect, WaitForMultipleEvents,         StartThread,  WaitForThreadsToEnd,
    ProcessIsExiting, KeepLibraryLoaded,        NoStep,
    30000,       5000,
};

SRWLOCK g_host_lock = SRWLOCK_INIT;
CONDITION_VARIABLE g_host_left = CONDITION_VARIABLE_INIT;
unsigned g_hosts_inside = 0;  // guarded by g_host_lock

}  // namespace

const NetApi& OsNetApi() { return kWindowsNetApi; }

void HostThreadEntering() {
  SlimLock lock(g_host_lock);
  ++g_hosts_inside;
}

// Waking under the lock: the waiter cannot return before this thread is done with both.
int HostThreadLeaving(int result) {
  SlimLock lock(g_host_lock);
  --g_hosts_inside;
  WakeAllConditionVariable(&g_host_left);
  return result;
}

bool WaitForHostThreadsToLeave(DWORD timeout_ms) {
  ULONGLONG deadline = GetTickCount64() + timeout_ms;
  SlimLock lock(g_host_lock);
  while (g_hosts_inside != 0) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    SleepConditionVariableSRW(&g_host_left, &g_host_lock, static_cast<DWORD>(deadline - now), 0);
  }
  return true;
}

}  // namespace platform
