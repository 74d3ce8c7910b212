// SPDX-License-Identifier: Apache-2.0
// A host thread cancelled (pthread_cancel) at one chosen cancellation point inside an export.
// This executable takes over close, write, eventfd_write and recv (for the library too, which binds
// them to the executable's definitions): the chosen call of the armed host thread cancels it
// and tests for the cancel, as the C library's own call would for a cancel that came just
// then: it acts there if the library left cancellation on. Each case runs in a child process:
// the faults it looks for end the process.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "tests/common/cancel_under_asan.h"
#include "tests/net/net_test_support.h"

using namespace net_test;

namespace {

thread_local const char* t_cancel_at = nullptr;  // the call to act on the pending cancel in
thread_local int t_cancel_skips = 0;             // calls of that name let through first
thread_local bool t_slow_receive = false;        // a receive of this thread returns 1 s late
std::atomic<bool> g_cancel_point_reached{false};

void ActOnCancelIfArmed(const char* call) {
  if (!t_cancel_at || std::strcmp(t_cancel_at, call) != 0) return;
  if (t_cancel_skips-- > 0) return;
  t_cancel_at = nullptr;
  g_cancel_point_reached = true;
  pthread_cancel(pthread_self());
  pthread_testcancel();
}

template <typename Call>
Call Next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

#define TAKEN_OVER extern "C" __attribute__((visibility("default")))

TAKEN_OVER int close(int fd) {
  static auto next = Next<int (*)(int)>("close");
  ActOnCancelIfArmed("close");
  return next(fd);
}

TAKEN_OVER ssize_t write(int fd, const void* bytes, size_t count) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  ActOnCancelIfArmed("write");
  return next(fd, bytes, count);
}

TAKEN_OVER int eventfd_write(int fd, eventfd_t value) {
  static auto next = Next<int (*)(int, eventfd_t)>("eventfd_write");
  ActOnCancelIfArmed("eventfd_write");
  return next(fd, value);
}

TAKEN_OVER ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  static auto next = Next<ssize_t (*)(int, void*, size_t, int)>("recv");
  ssize_t received = next(fd, buffer, length, flags);
  if (t_slow_receive) std::this_thread::sleep_for(std::chrono::seconds(1));
  return received;
}

namespace {

// Each call's next definition is looked up before main: a first lookup (dlsym) on a library
// thread while an unload holds the loader lock would wait for that unload, which waits for the thread.
struct LookedUpBeforeMain {
  LookedUpBeforeMain() {
    close(-1);
    write(-1, nullptr, 0);
    eventfd_write(-1, 0);
    recv(-1, nullptr, 0, 0);
  }
} g_looked_up_before_main;

}  // namespace

namespace {


bool JoinWithin(pthread_t thread, int seconds, void** result = nullptr) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  return pthread_timedjoin_np(thread, result, &deadline) == 0;
}

// A host thread cancelled at the chosen call. A cancel that comes outside the export's waits
// acts only after the export has returned, at the host's next cancellation point; one that
// is still pending at a later wait of the export acts there.
struct ArmedCall {
  const char* at;
  int skips;
  std::function<void()> call;
  int type;
  std::atomic<bool> returned{false};
};

void* RunArmedCall(void* raw) {
  ArmedCall* armed = static_cast<ArmedCall*>(raw);
  pthread_setcanceltype(armed->type, nullptr);
  t_cancel_at = armed->at;
  t_cancel_skips = armed->skips;
  armed->call();
  armed->returned = true;
  t_cancel_at = nullptr;
  pthread_testcancel();
  return nullptr;
}

// A host of asynchronous type has no later cancellation point: its cancel acts as the export
// gives it its type back, the export's last step.
enum Acts { kAfterTheReturn, kAtTheNextWait, kAtTheExportsEnd };

void CancelAt(const char* at, int skips, Acts acts, const std::function<void()>& call,
              int type = PTHREAD_CANCEL_DEFERRED) {
  g_cancel_point_reached = false;
  ArmedCall armed{at, skips, call, type};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunArmedCall, &armed), 0);
  void* result = nullptr;
  ASSERT_TRUE(JoinWithin(thread, 20, &result)) << "the cancelled host thread did not end";
  ASSERT_TRUE(g_cancel_point_reached) << "the call made no " << at;
  // The C library's unwind out of pthread_setcancelstate leaves the thread's result unset.
  if (acts != kAtTheExportsEnd) {
    EXPECT_EQ(result, PTHREAD_CANCELED) << "the cancel was lost";
  }
  EXPECT_EQ(armed.returned, acts == kAfterTheReturn)
      << (acts == kAfterTheReturn ? "the cancel acted inside the export, outside its waits"
                                  : "the cancel did not act inside the export");
}

struct PointCase {
  const char* name;
  void (*run)(QuenlinkApi& api);
};

// A connect to a port nobody listens on fails; its socket is closed on the way out.
void CancelAtTheCloseOfARefusedConnect(QuenlinkApi& api) {
  api.ClientSetConnectPort(FreePort());
  ASSERT_NO_FATAL_FAILURE(CancelAt("close", 0, kAfterTheReturn, [&] { api.ClientNetConnect(Loopback()); }));
}

// A start stopped by ServerBasicNetExit closes its listening socket on the way out.
void CancelAtTheCloseOfAStoppedStart(QuenlinkApi& api) {
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  int port = FreePort();
  ASSERT_NE(port, 0);
  api.ServerSetListenPort(port);
  std::thread stopper([&] {
    test_support::WaitUntil([&] { return ConnectTo(port).valid(); }, "the start to listen");
    api.ServerBasicNetExit();
  });
  CancelAt("close", 0, kAfterTheReturn, [&] { api.ServerStartUp(); });
  stopper.join();
}

// The first log line of a connect, and of a start, comes right after its socket is made; the
// cancel acts at the connect, and at the accept loop's wait.
void CancelAtTheFirstLineOfAConnect(QuenlinkApi& api) {
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  api.ClientSetConnectPort(listening.Port());
  ASSERT_NO_FATAL_FAILURE(CancelAt("write", 0, kAtTheNextWait, [&] { api.ClientNetConnect(Loopback()); }));
  EXPECT_EQ(api.ClientNetConnect(Loopback()), 0) << "the connect after the cancel";
}

void CancelAtTheFirstLineOfAStart(QuenlinkApi& api) {
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  api.ServerSetListenPort(FreePort());
  ASSERT_NO_FATAL_FAILURE(CancelAt("write", 0, kAtTheNextWait, [&] { api.ServerStartUp(); }));
  std::future<int> startup;
  ASSERT_NE(ServeOnFreePort(api, &startup), 0) << "the start after the cancel";
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// ServerBasicNetExit sets the stop event (a write to its eventfd, a cancellation point) after
// it has marked the server stopped. Cancelled there, the stop goes on to its end: the start
// it ends returns.
void CancelAtTheEventOfAStop(QuenlinkApi& api) {
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  ASSERT_NE(ServeOnFreePort(api, &startup), 0);
  ASSERT_NO_FATAL_FAILURE(CancelAt("eventfd_write", 0, kAfterTheReturn, [&] { api.ServerBasicNetExit(); }));
  if (startup.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the start the cancelled stop ended did not return in 20 s";
    std::_Exit(1);  // it would keep the process
  }
  EXPECT_EQ(startup.get(), 0);
}

// An asynchronous host cancelled at a log line: the export does its work (the port is set)
// before the cancel acts, at its end.
void CancelAnAsynchronousHostAtALine(QuenlinkApi& api) {
  int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(
      CancelAt("write", 0, kAtTheExportsEnd, [&] { api.ClientSetConnectPort(port); }, PTHREAD_CANCEL_ASYNCHRONOUS));
  EXPECT_EQ(api.ClientGetConnectPort(), port) << "the work of the cancelled export";
}

// An asynchronous host cancelled at a connect's first line: deferred inside, the cancel acts
// at the connect, whose socket the unwind closes; the next connect is served.
void CancelAnAsynchronousHostBeforeItsConnect(QuenlinkApi& api) {
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  api.ClientSetConnectPort(listening.Port());
  ASSERT_NO_FATAL_FAILURE(CancelAt("write", 0, kAtTheNextWait, [&] { api.ClientNetConnect(Loopback()); },
                                   PTHREAD_CANCEL_ASYNCHRONOUS));
  EXPECT_EQ(api.ClientNetConnect(Loopback()), 0) << "the connect after the cancel";
}

// The process goes on, and the library's unload finds no thread inside and leaves no
// descriptor of its own behind.
void CancelAtAPoint(const PointCase& which) { RunThenUnloadLeavingNothing(which.run); }

constexpr PointCase kCancelsAtTheCloseOnTheWayOut[] = {
    {"ClientNetConnect refused", CancelAtTheCloseOfARefusedConnect},
    {"ServerStartUp stopped", CancelAtTheCloseOfAStoppedStart},
};

constexpr PointCase kCancelsOfAsynchronousHosts[] = {
    {"ClientSetConnectPort", CancelAnAsynchronousHostAtALine},
    {"ClientNetConnect", CancelAnAsynchronousHostBeforeItsConnect},
};

constexpr PointCase kCancelsAtTheFirstLine[] = {
    {"ClientNetConnect", CancelAtTheFirstLineOfAConnect},
    {"ServerStartUp", CancelAtTheFirstLineOfAStart},
};

// A host thread that closes the client's socket (ClientBasicNetExit, or ClientNetConnect
// replacing it) waits, after waking it, for a receive still on its way out (here one whose
// recv returns a second late). Cancelled in that wait (no wait of its own: the cancel acts
// after the export), it ends its work and leaves the socket to the calls after it: the next
// receive returns (at once from a closed client, with the new peer's byte after a reconnect).
struct CloserCase {
  const char* name;
  int (*close)(const QuenlinkApi& api);
  bool reconnects;
};

int ExitTheClient(const QuenlinkApi& api) { return api.ClientBasicNetExit(); }
int ConnectTheClientAgain(const QuenlinkApi& api) { return api.ClientNetConnect(Loopback()); }

void* RunCloser(void* raw) {
  const auto* call = static_cast<const std::function<void()>*>(raw);
  (*call)();
  return nullptr;
}

void CancelACloserThatWaitsForAReceive(const CloserCase& which) {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  api.ClientSetConnectPort(listening.Port());
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
  RawSocket peer = listening.Accept();
  ASSERT_TRUE(peer.valid());
  std::atomic<bool> received{false};
  std::thread receiver([&] {
    t_slow_receive = true;
    char buffer[8];
    api.ClientRecivePacket(buffer, sizeof(buffer));
    received = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the receive blocks
  int closed = -1;
  std::function<void()> close = [&] { closed = which.close(api); };
  pthread_t closer;
  ASSERT_EQ(pthread_create(&closer, nullptr, RunCloser, &close), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the closer waits for the receive
  EXPECT_FALSE(received) << "the receive left before the closer waited";
  ASSERT_EQ(pthread_cancel(closer), 0);
  ASSERT_TRUE(JoinWithin(closer, 20)) << "the cancelled closer did not end";
  EXPECT_EQ(closed, 0) << "the cancelled closer's result";
  receiver.join();
  RawSocket next_peer = which.reconnects ? listening.Accept() : RawSocket();
  if (which.reconnects) {
    ASSERT_TRUE(next_peer.SendBytes("x"));
  }
  std::future<int> next = std::async(std::launch::async, [&] {
    char buffer[8];
    return api.ClientRecivePacket(buffer, sizeof(buffer));
  });
  if (next.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the receive after the cancelled close did not return in 10 s";
    std::_Exit(1);  // it would keep the process
  }
  EXPECT_EQ(next.get(), which.reconnects ? 1 : -1) << "the receive after the cancelled close";
}

constexpr CloserCase kClosers[] = {
    {"ClientBasicNetExit", ExitTheClient, false},
    {"ClientNetConnect", ConnectTheClientAgain, true},
};

}  // namespace

TEST(CancelPoint, AHostThreadCancelledAtTheCloseOnItsWayOutEndsAlone) {
  for (const PointCase& which : kCancelsAtTheCloseOnTheWayOut)
    EXPECT_EQ(InChild([&which] { CancelAtAPoint(which); }), "exited 0") << which.name;
}

TEST(CancelPoint, AHostThreadCancelledAtTheLineAfterItsSocketIsMadeLeavesNoDescriptor) {
  for (const PointCase& which : kCancelsAtTheFirstLine)
    EXPECT_EQ(InChild([&which] { CancelAtAPoint(which); }), "exited 0") << which.name;
}

TEST(CancelPoint, AHostThreadCancelledWhileClosingTheClientsSocketLeavesItToTheNextCall) {
  for (const CloserCase& which : kClosers)
    EXPECT_EQ(InChild([&which] { CancelACloserThatWaitsForAReceive(which); }), "exited 0") << which.name;
}

TEST(CancelPoint, AnAsynchronousHostThreadIsCancelledOnlyInAWaitOrAtTheExportsEnd) {
  for (const PointCase& which : kCancelsOfAsynchronousHosts)
    EXPECT_EQ(InChild([&which] { CancelAtAPoint(which); }), "exited 0") << which.name;
}

// Every combination of state and type a host may come in with, through an export that never
// waits and one that does: the host has its own back after each.
void GiveTheHostItsCancelBack() {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  api.ClientSetConnectPort(listening.Port());
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
  RawSocket peer = listening.Accept();
  ASSERT_TRUE(peer.valid());
  for (int state : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE})
    for (int type : {PTHREAD_CANCEL_DEFERRED, PTHREAD_CANCEL_ASYNCHRONOUS}) {
      std::thread host([&] {
        pthread_setcancelstate(state, nullptr);
        pthread_setcanceltype(type, nullptr);
        auto expect_kept = [&](const char* after) {
          int kept_state = -1, kept_type = -1;
          pthread_setcanceltype(type, &kept_type);
          pthread_setcancelstate(state, &kept_state);
          EXPECT_EQ(kept_state, state) << "the state after " << after << " (type " << type << ")";
          EXPECT_EQ(kept_type, type) << "the type after " << after << " (state " << state << ")";
        };
        EXPECT_EQ(api.ClientGetConnectPort(), listening.Port());
        expect_kept("ClientGetConnectPort");
        EXPECT_TRUE(peer.SendBytes("x"));
        char byte = 0;
        EXPECT_EQ(api.ClientRecivePacket(&byte, 1), 1);
        expect_kept("ClientRecivePacket");
      });
      host.join();
    }
}

TEST(CancelPoint, AnExportGivesTheHostItsCancelStateAndTypeBack) {
  EXPECT_EQ(InChild(GiveTheHostItsCancelBack), "exited 0");
}

TEST(CancelPoint, AHostThreadCancelledAtTheStopsEventLeavesTheStartToTheUnload) {
  static constexpr PointCase kStop = {"ServerBasicNetExit", CancelAtTheEventOfAStop};
  EXPECT_EQ(InChild([] { CancelAtAPoint(kStop); }), "exited 0");
}
