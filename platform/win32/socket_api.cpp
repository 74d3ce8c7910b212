// SPDX-License-Identifier: Apache-2.0
// The network core's calls on Windows: Windows Sockets itself, plus the waking and thread
// calls the contract adds.
#include "platform/socket_port.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "common/no_destructor.h"
#include "platform/socket_marks.h"
#include "platform/sync.h"

namespace platform {
namespace {

// Marked once InterruptSocket has ended them: a read on them reports the stop, not what the
// wake-up looked like (Wine wakes an idle recv as a zero-byte read).
NoDestructor<SocketMarks<SOCKET>> g_interrupted;

bool WasInterrupted(SOCKET s) { return g_interrupted->Marked(s); }

// A socket made here, with its mark; without memory for the mark it is closed.
SOCKET Made(SOCKET s) {
  if (s == INVALID_SOCKET || g_interrupted->Add(s)) return s;
  ::closesocket(s);
  ::WSASetLastError(WSAENOBUFS);
  return INVALID_SOCKET;
}

}  // namespace

namespace port {

int Startup(WORD version, WSADATA* data) { return ::WSAStartup(version, data); }
int Cleanup() { return ::WSACleanup(); }
int GetLastError() { return ::WSAGetLastError(); }
void SetLastError(int error) { ::WSASetLastError(error); }

SOCKET Socket(int family, int type, int protocol) { return Made(::socket(family, type, protocol)); }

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
  return Made(accepted);
}

}  // namespace port

namespace {

// Wine ends a read on a reset as if the peer had closed (Windows fails it with
// WSAECONNRESET); a send of no bytes, which puts nothing on the wire, tells the two apart.
bool WasReset(SOCKET s, char* buffer) {
  WSABUF nothing = {0, buffer};
  DWORD sent = 0;
  return ::WSASend(s, &nothing, 1, &sent, 0, nullptr, nullptr) == SOCKET_ERROR &&
         ::WSAGetLastError() == WSAECONNRESET;
}

}  // namespace

namespace port {

int Receive(SOCKET s, char* buffer, int length, int flags) {
  int received = ::recv(s, buffer, length, flags);
  if (received > 0 || length == 0) return received;
  if (!WasInterrupted(s)) return received == 0 && WasReset(s, buffer) ? SOCKET_ERROR : received;
  ::WSASetLastError(WSA_OPERATION_ABORTED);
  return SOCKET_ERROR;
}

int SendBuffers(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags) {
  return ::WSASend(s, buffers, count, sent, flags, nullptr, nullptr);
}

int CloseSocket(SOCKET s) {
  g_interrupted->Remove(s);
  return ::closesocket(s);
}

// shutdown makes later calls fail but does not wake one already blocked; cancelling the
// socket's pending I/O does (the blocked call fails with WSA_OPERATION_ABORTED).
void InterruptSocket(SOCKET s) {
  if (s == INVALID_SOCKET) return;
  g_interrupted->Mark(s);
  ::shutdown(s, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

// Windows does not fork: every socket is this process's own.
void ShutDownConnection(SOCKET s) { InterruptSocket(s); }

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

}  // namespace port

namespace {

// Threads that have left this library's code for good: each one's last act releases the
// semaphore by a jump into the system (thread_exit.S), so no instruction of the library runs after
// it, and a waiter counts the releases against the entries. Made on the first entry, closed
// once every entered thread has left.
class Departures {
 public:
  // False when the semaphore cannot be made: the thread is then not counted.
  bool Enter() {
    std::lock_guard<Mutex> lock(lock_);
    if (!semaphore_) semaphore_ = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (!semaphore_) return false;
    CountLeft();
    ++entered_;
    return true;
  }

  HANDLE semaphore() const { return semaphore_; }

  bool WaitForAll(DWORD timeout_ms) {
    ULONGLONG deadline = GetTickCount64() + timeout_ms;
    std::lock_guard<Mutex> lock(lock_);
    if (!semaphore_) return true;
    for (;;) {
      CountLeft();
      if (left_ >= entered_) break;
      ULONGLONG now = GetTickCount64();
      if (now >= deadline || WaitForSingleObject(semaphore_, static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0)
        return false;  // the semaphore stays: a late thread still releases it
      ++left_;
    }
    CloseHandle(semaphore_);
    semaphore_ = nullptr;
    entered_ = left_ = 0;
    return true;
  }

 private:
  void CountLeft() {  // the caller holds lock_
    while (WaitForSingleObject(semaphore_, 0) == WAIT_OBJECT_0) ++left_;
  }

  Mutex lock_;  // a slim lock (platform/sync.h): no kernel handle, nothing to run at load
  HANDLE semaphore_ = nullptr;
  unsigned entered_ = 0, left_ = 0;
};

Departures g_thread_departures;

// A new thread runs the loader's thread start-up, which needs the loader lock, before its
// routine: one made just before the unload waits there until the unload is over and would
// then jump into a library that is gone. So it does not start in the library's code but
// in a gate copied out of it, into memory of its own that stays: the gate claims the
// thread's record (waiting to running) with one atomic exchange and only then jumps to
// QuenlinkRunThread; an unload that claims it first (waiting to withdrawn) has the gate return at
// once, and nothing of the library ever runs on that thread.
struct ThreadStart {
  volatile LONG state;  // the gate's: kWaiting, kRunning, kWithdrawn
  LPTHREAD_START_ROUTINE entry;
  ThreadRoutine routine;
  void* argument;
  HANDLE departed;
};
static_assert(offsetof(ThreadStart, state) == 0 && offsetof(ThreadStart, entry) == 8,
              "the gate reads the state at 0 and the entry at 8");
constexpr LONG kWaiting = 0, kRunning = 1, kWithdrawn = 2;

}  // namespace
}  // namespace platform

// The gate, position-independent: rcx holds the record.
extern "C" const unsigned char quenlink_thread_gate[], quenlink_thread_gate_end[];
__asm__(".text\n"
    ".globl quenlink_thread_gate\nquenlink_thread_gate:\n"
    "  xorl %eax, %eax\n"
    "  movl $1, %edx\n"
    "  lock cmpxchgl %edx, (%rcx)\n"
    "  jne 1f\n"
    "  jmpq *8(%rcx)\n"
    "1: xorl %eax, %eax\n"
    "  ret\n"
    ".globl quenlink_thread_gate_end\nquenlink_thread_gate_end:\n");

namespace platform {
namespace {

Mutex g_starts_lock;
NoDestructor<std::set<ThreadStart*>> g_waiting;  // guarded by g_starts_lock
LPTHREAD_START_ROUTINE g_gate = nullptr;          // guarded by g_starts_lock
bool g_gate_stays = false;                        // guarded: a withdrawn thread will still run it

// The caller holds g_starts_lock.
LPTHREAD_START_ROUTINE Gate() {
  if (g_gate) return g_gate;
  std::size_t size = static_cast<std::size_t>(quenlink_thread_gate_end - quenlink_thread_gate);
  void* page = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  DWORD was = 0;
  if (!page) return nullptr;
  std::memcpy(page, quenlink_thread_gate, size);
  if (!VirtualProtect(page, size, PAGE_EXECUTE_READ, &was)) {
    VirtualFree(page, 0, MEM_RELEASE);
    return nullptr;
  }
  FlushInstructionCache(GetCurrentProcess(), page, size);
  g_gate = reinterpret_cast<LPTHREAD_START_ROUTINE>(page);
  return g_gate;
}

// The record is in g_waiting before its thread starts; false without memory for it. The
// caller holds g_starts_lock.
bool AddWaiting(ThreadStart* start) {
  try {
    return g_waiting->insert(start).second;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Takes out of g_waiting one record that has not run, claimed for withdrawal; null when none
// is left. A withdrawn record stays: its thread's gate still reads it.
ThreadStart* TakeUnstarted() {
  std::lock_guard<Mutex> lock(g_starts_lock);
  for (auto it = g_waiting->begin(); it != g_waiting->end(); ++it) {
    if (InterlockedCompareExchange(&(*it)->state, kWithdrawn, kWaiting) != kWaiting)
      continue;  // running: QuenlinkRunThreadBody takes it out
    ThreadStart* start = *it;
    g_gate_stays = true;
    g_waiting->erase(it);
    return start;
  }
  return nullptr;
}

// Once every thread has ended: none is inside the gate, and none withdrawn will enter it.
void ReleaseGate() {
  std::lock_guard<Mutex> lock(g_starts_lock);
  if (!g_gate || g_gate_stays || !g_waiting->empty()) return;
  VirtualFree(reinterpret_cast<void*>(g_gate), 0, MEM_RELEASE);
  g_gate = nullptr;
}

}  // namespace

// Every started thread's routine (platform/win32/thread_exit.S), entered through the gate:
// runs the body, then, as its last act, releases the semaphore the body returns. The exit
// code is the release's result; nobody reads it.
extern "C" DWORD WINAPI QuenlinkRunThread(LPVOID raw);

extern "C" HANDLE QuenlinkRunThreadBody(LPVOID raw) {
  ThreadStart* start = static_cast<ThreadStart*>(raw);
  {
    std::lock_guard<Mutex> lock(g_starts_lock);
    g_waiting->erase(start);
  }
  ThreadRoutine routine = start->routine;
  void* argument = start->argument;
  HANDLE departed = start->departed;
  delete start;
  routine(argument);
  return departed;
}

namespace port {

bool StartThread(ThreadRoutine routine, void* argument) {
  if (!g_thread_departures.Enter()) return false;
  ThreadStart* start =
      new (std::nothrow) ThreadStart{kWaiting, QuenlinkRunThread, routine, argument, g_thread_departures.semaphore()};
  HANDLE thread = nullptr;
  if (start) {
    std::lock_guard<Mutex> lock(g_starts_lock);
    LPTHREAD_START_ROUTINE gate = Gate();
    if (gate && AddWaiting(start)) {
      thread = CreateThread(nullptr, 0, gate, start, 0, nullptr);
      if (!thread) g_waiting->erase(start);
    }
  }
  if (!thread) {
    delete start;
    ReleaseSemaphore(g_thread_departures.semaphore(), 1, nullptr);  // it never ran
    return false;
  }
  CloseHandle(thread);
  return true;
}

// One at a time, so the unload needs no memory for a list of them.
void WithdrawUnstartedThreads(ThreadRoutine withdrawn) {
  while (ThreadStart* start = TakeUnstarted()) {
    withdrawn(start->argument);
    ReleaseSemaphore(start->departed, 1, nullptr);
  }
}

// A thread's end itself needs the loader lock, which an unloading library holds; its
// departure, past its last instruction here, does not.
bool WaitForThreadsToEnd(DWORD timeout_ms) {
  if (!g_thread_departures.WaitForAll(timeout_ms)) return false;
  ReleaseGate();
  return true;
}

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

}  // namespace port

// Windows does not fork.
void WhenForked(void (*)(), void (*)(), void (*)()) {}
void DropWhatTheParentMade(SOCKET) {}
void MarkForkOnThisThread(bool*) {}

}  // namespace platform
