// SPDX-License-Identifier: Apache-2.0
// A host thread cancelled (pthread_cancel) at one chosen cancellation point inside an export.
// This executable takes over close, write, eventfd_write and recv (for the library too, which binds
// them to the executable's definitions): the armed host thread keeps its cancel pending with
// cancellation disabled, and the chosen call enables it and acts on it, as the C library's
// own call would for a cancel that came just then. Each case runs in a child process: the
// faults it looks for end the process.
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
std::atomic<bool> g_cancel_point_reached{false}, g_cancel_acted_there{false};

// The holds the library itself has put on cancellation (pthread_setcancelstate, taken over
// below): under one, the C library's call would not act on the cancel either.
thread_local int t_library_holds = 0;
thread_local bool t_acts_after_hold = false;

void ActOnCancelIfArmed(const char* call) {
  if (!t_cancel_at || std::strcmp(t_cancel_at, call) != 0) return;
  if (t_cancel_skips-- > 0) return;
  g_cancel_point_reached = true;
  if (t_library_holds > 0) {  // it acts at the thread's next cancellation point after the hold
    t_acts_after_hold = true;
    return;
  }
  t_cancel_at = nullptr;
  g_cancel_acted_there = true;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_testcancel();
}

template <typename Call>
Call Next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

#define TAKEN_OVER extern "C" __attribute__((visibility("default")))

// While a thread is armed its cancellation is disabled by the test, so the state tells
// nothing: the library's hold asks for the state before it, its end puts that back.
TAKEN_OVER int pthread_setcancelstate(int state, int* old_state) {
  static auto next = Next<int (*)(int, int*)>("pthread_setcancelstate");
  if (t_cancel_at) t_library_holds += old_state ? 1 : -1;
  if (t_acts_after_hold && t_library_holds == 0) {  // as with the C library's own pending cancel
    t_acts_after_hold = false;
    t_cancel_at = nullptr;
    return next(PTHREAD_CANCEL_ENABLE, old_state);
  }
  return next(state, old_state);
}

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

std::string InChild(const std::function<void()>& body) {
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    body();
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return "did not end in 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exited " + std::to_string(WEXITSTATUS(status));
}

int Echo(std::uint8_t*) { return 0; }

bool JoinWithin(pthread_t thread, int seconds) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  return pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
}

// A host thread whose cancel is pending from its start and acted on at the chosen call.
struct ArmedCall {
  const char* at;
  int skips;
  std::function<void()> call;
  std::atomic<bool> returned{false};
};

void* RunArmedCall(void* raw) {
  ArmedCall* armed = static_cast<ArmedCall*>(raw);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  pthread_cancel(pthread_self());
  t_cancel_at = armed->at;
  t_cancel_skips = armed->skips;
  armed->call();
  armed->returned = true;  // the chosen call never came; the cancel acts below
  t_cancel_at = nullptr;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_testcancel();
  return nullptr;
}

void CancelAt(const char* at, int skips, const std::function<void()>& call) {
  g_cancel_point_reached = false;
  g_cancel_acted_there = false;
  ArmedCall armed{at, skips, call};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunArmedCall, &armed), 0);
  ASSERT_TRUE(JoinWithin(thread, 20)) << "the cancelled host thread did not end";
  ASSERT_TRUE(g_cancel_point_reached) << "the call made no " << at;
  // Where the library holds the cancel off, it acts at a later point of the call or after it.
  if (g_cancel_acted_there) {
    EXPECT_FALSE(armed.returned) << "the cancelled call returned";
  }
}

struct PointCase {
  const char* name;
  void (*run)(QuenlinkApi& api);
};

// A connect to a port nobody listens on fails; its socket is closed on the way out.
void CancelAtTheCloseOfARefusedConnect(QuenlinkApi& api) {
  api.ClientSetConnectPort(FreePort());
  ASSERT_NO_FATAL_FAILURE(CancelAt("close", 0, [&] { api.ClientNetConnect(Loopback()); }));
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
  CancelAt("close", 0, [&] { api.ServerStartUp(); });
  stopper.join();
}

// The first log line of a connect, and of a start, comes right after its socket is made.
void CancelAtTheFirstLineOfAConnect(QuenlinkApi& api) {
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  api.ClientSetConnectPort(listening.Port());
  ASSERT_NO_FATAL_FAILURE(CancelAt("write", 0, [&] { api.ClientNetConnect(Loopback()); }));
  EXPECT_EQ(api.ClientNetConnect(Loopback()), 0) << "the connect after the cancel";
}

void CancelAtTheFirstLineOfAStart(QuenlinkApi& api) {
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  api.ServerSetListenPort(FreePort());
  ASSERT_NO_FATAL_FAILURE(CancelAt("write", 0, [&] { api.ServerStartUp(); }));
  std::future<int> startup;
  ASSERT_NE(ServeOnFreePort(api, &startup), 0) << "the start after the cancel";
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// ServerBasicNetExit sets the stop event (a write to its eventfd, a cancellation point) after
// it has marked the server stopped. Cancelled there, the start it meant to end goes on: the
// unload must still end it.
void CancelAtTheEventOfAStop(QuenlinkApi& api) {
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  auto* startup = new std::future<int>;  // kept while not ready: a start nothing ends would hold its end
  ASSERT_NE(ServeOnFreePort(api, startup), 0);
  ASSERT_NO_FATAL_FAILURE(CancelAt("eventfd_write", 0, [&] { api.ServerBasicNetExit(); }));
  if (startup->wait_for(std::chrono::seconds(20)) == std::future_status::ready)
    delete startup;
  else
    ADD_FAILURE() << "the start the cancelled stop was to end still runs 20 s later";
}

// The process goes on, and the library's unload finds no thread inside and leaves no
// descriptor of its own behind.
void CancelAtAPoint(const PointCase& which) {
  WinsockStart start;
  long handles = OpenHandleCount();
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  ASSERT_NO_FATAL_FAILURE(which.run(api));
  test_support::LogWatch watch;
  library.reset();
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), "ERROR net_protocol::UnloadQuenlink:"), 0) << "the unload waited";
  EXPECT_EQ(OpenHandleCount(), handles) << "descriptors after the unload";
}

constexpr PointCase kCancelsAtTheCloseOnTheWayOut[] = {
    {"ClientNetConnect refused", CancelAtTheCloseOfARefusedConnect},
    {"ServerStartUp stopped", CancelAtTheCloseOfAStoppedStart},
};

constexpr PointCase kCancelsAtTheFirstLine[] = {
    {"ClientNetConnect", CancelAtTheFirstLineOfAConnect},
    {"ServerStartUp", CancelAtTheFirstLineOfAStart},
};

// A host thread that closes the client's socket (ClientBasicNetExit, or ClientNetConnect
// replacing it) waits, after waking it, for a receive still on its way out (here one whose
// recv returns a second late). Cancelled in that wait, it must leave the socket to the calls
// after it: the next receive returns.
struct CloserCase {
  const char* name;
  int (*close)(const QuenlinkApi& api);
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
  std::function<void()> close = [&] { which.close(api); };
  pthread_t closer;
  ASSERT_EQ(pthread_create(&closer, nullptr, RunCloser, &close), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the closer waits for the receive
  EXPECT_FALSE(received) << "the receive left before the closer waited";
  ASSERT_EQ(pthread_cancel(closer), 0);
  ASSERT_TRUE(JoinWithin(closer, 20)) << "the cancelled closer did not end";
  receiver.join();
  std::future<int> next = std::async(std::launch::async, [&] {
    char buffer[8];
    return api.ClientRecivePacket(buffer, sizeof(buffer));
  });
  if (next.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the receive after the cancelled close did not return in 10 s";
    std::_Exit(1);  // it would keep the process
  }
}

constexpr CloserCase kClosers[] = {
    {"ClientBasicNetExit", ExitTheClient},
    {"ClientNetConnect", ConnectTheClientAgain},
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

TEST(CancelPoint, AHostThreadCancelledAtTheStopsEventLeavesTheStartToTheUnload) {
  static constexpr PointCase kStop = {"ServerBasicNetExit", CancelAtTheEventOfAStop};
  EXPECT_EQ(InChild([] { CancelAtAPoint(kStop); }), "exited 0");
}
