// SPDX-License-Identifier: Apache-2.0
// The library as a host loads it, when the process runs out of memory at one chosen step.
// This executable replaces operator new (for the library too, which takes it from the C++
// runtime), so that an allocation fails exactly where a test asks.
// Each case runs in a child process: the faults it looks for end the process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <thread>

#include "tests/common/log_texts.h"
#include "tests/net/net_test_support.h"

using namespace net_test;

namespace {

std::atomic<bool> g_new_fails{false};  // every operator new fails while set
// Allocations of a thread that sets t_counted are counted down from g_counted_until_failure;
// the one that takes it to 0 fails (1: the next one). 0: none fails.
thread_local bool t_counted = false;
std::atomic<int> g_counted_until_failure{0};

bool CountedAllocationFails() {
  if (!t_counted) return false;
  int left = g_counted_until_failure.load();
  while (left > 0 && !g_counted_until_failure.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

bool AllocationFails() { return g_new_fails.load() || CountedAllocationFails(); }

}  // namespace

// The replacements pair malloc with free; GCC cannot see that they are the pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (AllocationFails()) throw std::bad_alloc();
  void* memory = std::malloc(size ? size : 1);
  if (!memory) throw std::bad_alloc();
  return memory;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (AllocationFails()) return nullptr;
  return std::malloc(size ? size : 1);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {


std::size_t TaskCount() {
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// What the library holds when the unload runs out of memory.
enum class Held { kClientConnection, kServedConnection };

void UnloadOutOfMemory(Held held) {
  WinsockStart start;
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  RawSocket listening = Listen(0), peer;
  std::future<int> startup;
  if (held == Held::kClientConnection) {
    api.ClientSetConnectPort(listening.Port());
    ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
    peer = listening.Accept();
  } else {
    CallbackParam record = {Echo, 0};
    api.ServerRegistCallbackParam(&record);
    int port = ServeOnFreePort(api, &startup);
    ASSERT_NE(port, 0);
    peer = ConnectTo(port);
    Frame frame = MakeFrame(16);
    ASSERT_TRUE(peer.SendBytes(frame.Wire()));
    ASSERT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire());
  }
  ASSERT_TRUE(peer.valid());
  g_new_fails = true;
  library.reset();
  g_new_fails = false;
  EXPECT_TRUE(peer.PeerEnded());
  if (startup.valid()) {
    EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

}  // namespace

// Nothing may throw out of the unload: the host would end in std::terminate.
TEST(MemoryExhaustion, AnUnloadThatCannotAllocateLeavesTheHostRunning) {
  for (Held held : {Held::kClientConnection, Held::kServedConnection}) {
    EXPECT_EQ(InChild([held] { UnloadOutOfMemory(held); }), "exited 0")
        << (held == Held::kClientConnection ? "client connection open" : "server serving a peer");
  }
}

namespace {

// One load of the library serving one peer, the first, for which the accept loop's
// allocation number `failing` fails (if it makes that many: *failed says). The peer is then
// served, or refused and closed with the failure logged (*refused); ServerStartUp serves on;
// and every count the peer took is given back: the stop ends the server, no Windows Sockets
// start is left (a close on no socket then reports WSANOTINITIALISED), and the unload waits
// for no thread.
void ServeAPeerWithAFailedAllocation(int failing, test_support::HostThread* host, bool* failed, bool* refused) {
  std::size_t tasks = TaskCount();
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup, host);  // the accept loop runs on the counted thread
  ASSERT_NE(port, 0);
  test_support::LogWatch watch;
  auto refusals_logged = [&] {
    std::vector<std::string> entries = watch.NewEntries();
    return CountPrefixed(entries, log_texts::Error(log_texts::scope::kServerStart, log_texts::Fill(log_texts::kAcceptFailedWithError))) +
           CountEntries(entries, log_texts::Error(log_texts::scope::kServerStart, log_texts::kConnectionThreadNotStarted));
  };
  Frame frame = MakeFrame(16);
  g_counted_until_failure = failing;
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.valid());
  peer.SendBytes(frame.Wire());  // a peer refused at once may see the reset here
  std::string reply = peer.ReceiveExactly(frame.Wire().size());
  *failed = g_counted_until_failure.exchange(0) == 0;
  *refused = reply.empty();
  EXPECT_TRUE(reply == frame.Wire() || reply.empty()) << "a reply of " << reply.size() << " bytes";
  if (*refused) {
    EXPECT_TRUE(test_support::WaitUntil([&] { return refusals_logged() == 1; }, "the refusal's log line"));
  }
  EXPECT_NE(startup.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "ServerStartUp ended while serving";
  peer.Close();
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  ASSERT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(startup.get(), 0);
  EXPECT_TRUE(test_support::WaitUntil([&] { return TaskCount() == tasks; }, "the connection thread to end"));
  EXPECT_EQ(api.ClientBasicNetExit(), 1);
  library.reset();
  std::vector<std::string> entries = watch.NewEntries();
  EXPECT_EQ(CountEntries(entries, log_texts::Error(log_texts::scope::kBasicNetClientExit, log_texts::Fill(log_texts::kClosesocketError, 10093))), 1)
      << "a Windows Sockets start was left";
  EXPECT_EQ(CountPrefixed(entries, log_texts::Error(log_texts::scope::kUnloadQuenlink, "")), 0);
}

}  // namespace

// Each allocation the accept loop makes for a new peer (its socket's record, log lines, the
// connection thread's hand-over and record) fails in turn, in a fresh load each time.
TEST(MemoryExhaustion, EachAllocationForANewPeerThatFailsLeavesTheServerServing) {
  std::string ended = InChild([] {
    WinsockStart start;
    test_support::HostThread host;
    ASSERT_EQ(host.Run([] { return t_counted = true; }).get(), 1);
    int refusals = 0;
    for (int failing = 1;; ++failing) {
      ASSERT_LT(failing, 1000) << "a new peer took no end of allocations";
      bool failed = false, refused = false;
      ServeAPeerWithAFailedAllocation(failing, &host, &failed, &refused);
      ASSERT_FALSE(testing::Test::HasFailure()) << "allocation " << failing << " failed";
      if (!failed) break;  // the peer took fewer: each has failed once
      refusals += refused;
    }
    EXPECT_GT(refusals, 0) << "no failed allocation refused a peer";
  });
  EXPECT_EQ(ended, "exited 0");
}

// A stop that runs out of memory may fail, but then the server must go on as it was: serve
// new peers, and say in the log that the stop failed.
TEST(MemoryExhaustion, AStopThatCannotAllocateLeavesTheServerServing) {
  std::string ended = InChild([] {
    WinsockStart start;
    auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
    ASSERT_TRUE(library->loaded()) << library->load_error();
    QuenlinkApi api = ExportsOf(*library);
    CallbackParam record = {Echo, 0};
    api.ServerRegistCallbackParam(&record);
    std::future<int> startup;
    int port = ServeOnFreePort(api, &startup);
    ASSERT_NE(port, 0);
    Frame frame = MakeFrame(16);
    RawSocket first = ConnectTo(port);
    ASSERT_TRUE(first.SendBytes(frame.Wire()));
    ASSERT_EQ(first.ReceiveExactly(frame.Wire().size()), frame.Wire());
    test_support::LogWatch watch;
    g_new_fails = true;
    int stopped = api.ServerBasicNetExit();
    g_new_fails = false;
    if (stopped == 0) {
      EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      return;
    }
    EXPECT_EQ(CountEntries(watch.NewEntries(), log_texts::Error(log_texts::scope::kProtocolServerBasicNetExit, log_texts::kBasicNetServerExitFailed)), 1);
    RawSocket later = ConnectTo(port);
    ASSERT_TRUE(later.SendBytes(frame.Wire()));
    EXPECT_EQ(later.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "a peer after the failed stop";
    EXPECT_EQ(api.ServerBasicNetExit(), 0);
    EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  });
  EXPECT_EQ(ended, "exited 0");
}

namespace {

// Serves one peer and stops: the echo comes back and ServerStartUp returns 0.
void ServeOnePeerAndStop(const QuenlinkApi& api, int port, std::future<int>* startup) {
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  EXPECT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the echo";
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  ASSERT_EQ(startup->wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(startup->get(), 0);
}

// One load whose ServerStartUp (on the counted host thread) meets its allocation `failing`
// failing (if it makes that many: *failed says): it serves, or ends with 1 at once; then a
// start with memory again on the same load serves, and the unload logs nothing. Whether it
// listens is seen by connecting, not by its log line, which may be what failed.
void StartUpWithAFailedAllocation(int failing, test_support::HostThread* host, bool* failed) {
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  test_support::LogWatch watch;
  int port = FreePort();
  ASSERT_NE(port, 0);
  api.ServerSetListenPort(port);
  g_counted_until_failure = failing;
  std::future<int> startup = host->Run([&api] { return api.ServerStartUp(); });
  bool serving = false;
  ASSERT_TRUE(test_support::WaitUntil(
      [&] {
        if (startup.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
        serving = ConnectTo(port).valid();
        return serving;
      },
      "ServerStartUp to listen or to return"));
  *failed = g_counted_until_failure.exchange(0) == 0;
  if (!serving) {
    EXPECT_EQ(startup.get(), 1) << "a start that did not listen";
    port = ServeOnFreePort(api, &startup, host);
    ASSERT_NE(port, 0) << "a start with memory again";
  }
  ASSERT_NO_FATAL_FAILURE(ServeOnePeerAndStop(api, port, &startup));
  library.reset();
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), "ERROR net_protocol::UnloadQuenlink:"), 0);
}

}  // namespace

// Each allocation ServerStartUp makes on the host's thread until it listens fails in turn.
TEST(MemoryExhaustion, EachAllocationOfTheStartThatFailsEndsItOrLetsItServe) {
  std::string ended = InChild([] {
    WinsockStart start;
    test_support::HostThread host;
    ASSERT_EQ(host.Run([] { return t_counted = true; }).get(), 1);
    for (int failing = 1;; ++failing) {
      ASSERT_LT(failing, 1000) << "the start took no end of allocations";
      bool failed = false;
      StartUpWithAFailedAllocation(failing, &host, &failed);
      ASSERT_FALSE(testing::Test::HasFailure()) << "allocation " << failing << " failed";
      if (!failed) break;
    }
  });
  EXPECT_EQ(ended, "exited 0");
}

namespace {

std::atomic<int> g_entered{0};
void CountEntered() { ++g_entered; }

// As many host threads blocked in ClientRecivePacket as there are records made at load,
// then more calls while no memory can be had: those have no record to take and none can be
// allocated, so each must refuse at once with -1 (a record kept for that), however many
// come; with memory again the unload ends the blocked ones, and each returns -1.
void ReceiveBeyondTheRecordsWithoutMemory() {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  auto library = std::make_unique<DynamicLibrary>(
      test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("quenlink_held")));
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  auto set_first_step = library->Get<void (*)(void (*)())>("HeldQuenlinkSetFirstStep");
  ASSERT_NE(set_first_step, nullptr);
  api.ClientSetConnectPort(listening.Port());
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
  RawSocket peer = listening.Accept();
  ASSERT_TRUE(peer.valid());
  set_first_step(CountEntered);
  constexpr int kBlocked = 64, kRefused = 20;
  auto receive = [&api] {
    char buffer[64];
    return api.ClientRecivePacket(buffer, sizeof(buffer));
  };
  std::vector<std::future<int>> blocked;
  for (int i = 0; i < kBlocked; ++i) blocked.push_back(std::async(std::launch::async, receive));
  bool all_inside = test_support::WaitUntil([] { return g_entered.load() == kBlocked; },
                                            "the first host threads to enter ClientRecivePacket");
  // The threads are made with memory and wait to call until none can be had.
  std::vector<std::thread> refused;
  std::atomic<int> refused_with_minus_one{0};
  std::atomic<bool> go{false};
  for (int i = 0; all_inside && i < kRefused; ++i)
    refused.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      refused_with_minus_one += receive() == -1;
    });
  g_new_fails = true;
  go = true;
  for (std::thread& thread : refused) thread.join();
  g_new_fails = false;
  library.reset();
  EXPECT_TRUE(all_inside);
  EXPECT_EQ(refused_with_minus_one.load(), kRefused) << "calls without memory that returned -1";
  int ended = 0;
  for (std::future<int>& one : blocked)
    ended += one.wait_for(std::chrono::seconds(20)) == std::future_status::ready && one.get() == -1;
  EXPECT_EQ(ended, kBlocked) << "blocked receives the unload ended with -1";
}

}  // namespace

TEST(MemoryExhaustion, HostThreadsBeyondTheRecordsMadeAtLoadRefuseWithoutMemory) {
  EXPECT_EQ(InChild(ReceiveBeyondTheRecordsWithoutMemory), "exited 0");
}

// The client's exit while a host thread is blocked in its receive and no memory can be had:
// the receive is woken and returns -1, the exit returns 0, and the peer sees the end.
TEST(MemoryExhaustion, AClientExitThatCannotAllocateEndsTheBlockedReceive) {
  std::string ended = InChild([] {
    WinsockStart start;
    RawSocket listening = Listen(0);
    ASSERT_TRUE(listening.valid());
    auto library = std::make_unique<DynamicLibrary>(
        test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("quenlink_held")));
    ASSERT_TRUE(library->loaded()) << library->load_error();
    QuenlinkApi api = ExportsOf(*library);
    auto set_first_step = library->Get<void (*)(void (*)())>("HeldQuenlinkSetFirstStep");
    ASSERT_NE(set_first_step, nullptr);
    api.ClientSetConnectPort(listening.Port());
    ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
    RawSocket peer = listening.Accept();
    ASSERT_TRUE(peer.valid());
    g_entered = 0;
    set_first_step(CountEntered);
    std::future<int> received = std::async(std::launch::async, [&api] {
      char buffer[64];
      return api.ClientRecivePacket(buffer, sizeof(buffer));
    });
    bool inside = test_support::WaitUntil([] { return g_entered.load() == 1; }, "the receive to enter");
    g_new_fails = true;
    int exited = api.ClientBasicNetExit();
    g_new_fails = false;
    EXPECT_TRUE(inside);
    EXPECT_EQ(exited, 0);
    ASSERT_EQ(received.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the blocked receive";
    EXPECT_EQ(received.get(), -1);
    EXPECT_TRUE(peer.PeerEnded());
  });
  EXPECT_EQ(ended, "exited 0");
}
