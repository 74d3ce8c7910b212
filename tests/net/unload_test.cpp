// SPDX-License-Identifier: Apache-2.0
// Unloading the library as a host does: while a host thread serves in ServerStartUp, after
// the host's own stops, and beside the host's own Windows Sockets start and socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#endif

#include "net/sockets.h"
#include "tests/common/log_texts.h"
#include "tests/net/net_test_support.h"

using namespace net_test;
using namespace log_texts;

namespace {


std::string LibraryPath(const std::string& name) {
  return test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName(name));
}

// Rounds of the unload loops: QUENLINK_UNLOAD_ROUNDS, 1000 for the long form.
int Rounds() {
  const char* asked = std::getenv("QUENLINK_UNLOAD_ROUNDS");
  return asked ? std::atoi(asked) : 100;
}

// One loaded copy of a library with a server serving on a thread of the test.
struct ServedCopy {
  // The library of that name beside the test, or the file at `path`.
  explicit ServedCopy(const std::string& name = "quenlink", const std::string& path = "")
      : library(path.empty() ? LibraryPath(name) : path), api(ExportsOf(library)) {}
  ~ServedCopy() {
    if (startup.valid() && library.loaded()) api.ServerBasicNetExit();  // a failed test must not hang
  }

  // Serves with the echo callback and a peer connected and answered once; ServerStartUp
  // runs on the host thread given, or on a thread of its own.
  void ServeWithPeer(test_support::HostThread* host = nullptr) {
    CallbackParam record = {Echo, 0};
    api.ServerRegistCallbackParam(&record);
    port = ServeOnFreePort(api, &startup, host);
    ASSERT_NE(port, 0);
    peer = ConnectTo(port);
    Frame frame = MakeFrame(16);
    ASSERT_TRUE(peer.SendBytes(frame.Wire()));
    ASSERT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire());
  }

  // True when ServerStartUp has returned 0, as it must once the server is stopped.
  bool StartUpEnded() {
    return startup.wait_for(std::chrono::seconds(20)) == std::future_status::ready && startup.get() == 0;
  }

  DynamicLibrary library;
  QuenlinkApi api;
  int port = 0;
  RawSocket peer;
  std::future<int> startup;
};

// The unload stops the server the host left running; every round a fresh copy of the
// library serves a live connection until it is unloaded under it. QUENLINK_UNLOAD_ROUNDS
// sets the count (1000 for the long form).
TEST(Unload, WhileServingAConnectionEndsServerStartUpEveryRound) {
  WinsockStart start;
  int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    ServedCopy copy;
    ASSERT_TRUE(copy.library.loaded());
    ASSERT_NO_FATAL_FAILURE(copy.ServeWithPeer()) << "round " << round;
    copy.library.Unload();
    ASSERT_TRUE(copy.StartUpEnded()) << "round " << round;
    ASSERT_TRUE(copy.peer.PeerEnded()) << "round " << round;
  }
}

std::atomic<bool> g_held{false}, g_released{false};

void HoldUntilReleased() {
  g_held = true;
  test_support::WaitUntil([] { return g_released.load(); }, "the test to let the held thread go");
}

// The host thread is held back at its last step in ServerStartUp, as a busy machine may
// hold it: the unload must wait for it, not only for its word that it is leaving.
TEST(Unload, WaitsForAHostThreadHeldBackAtItsLastStep) {
  WinsockStart start;
  ServedCopy copy("quenlink_held");
  ASSERT_TRUE(copy.library.loaded());
  auto set_last_step = copy.library.Get<void (*)(void (*)())>("HeldQuenlinkSetLastStep");
  ASSERT_NE(set_last_step, nullptr);
  g_held = g_released = false;
  set_last_step(HoldUntilReleased);
  ASSERT_NO_FATAL_FAILURE(copy.ServeWithPeer());
  std::atomic<bool> releaser_running{false};
  auto releaser = std::async(std::launch::async, [&] {
    releaser_running = true;
    bool held = test_support::WaitUntil([] { return g_held.load(); }, "the host thread to reach its last step");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_released = true;
    return held;
  });
  // On Windows a thread cannot start while the unload holds the loader lock.
  ASSERT_TRUE(test_support::WaitUntil([&] { return releaser_running.load(); }, "the releasing thread to start"));
  copy.library.Unload();
  EXPECT_TRUE(g_released) << "the unload returned while the host thread was held in the library";
  EXPECT_TRUE(releaser.get()) << "the host thread was never held";
  EXPECT_TRUE(copy.StartUpEnded());
}

struct Sequence {
  const char* what;
  bool serve, server_exit, connect_client, client_exit;
};

// The host's own start and socket outlive every way the library is stopped and unloaded,
// and the library logs no failed close or cleanup that only a second stop would cause.
TEST(Unload, TheHostsOwnStartAndSocketSurviveEveryStopAndUnload) {
  const Sequence sequences[] = {
      {"serve, ServerBasicNetExit, unload", true, true, false, false},
      {"serve, unload", true, false, false, false},
      {"ServerBasicNetExit, unload", false, true, false, false},
      {"connect, ClientBasicNetExit, unload", true, false, true, true},
      {"connect, unload", true, false, true, false},
      {"unload alone", false, false, false, false},
  };
  for (const Sequence& sequence : sequences) {
    WinsockStart host_start;
    RawSocket host_socket = Listen(0);
    ASSERT_TRUE(host_socket.valid()) << sequence.what;
    int host_port = host_socket.Port();
    test_support::LogWatch watch;
    {
      ServedCopy copy;
      ASSERT_TRUE(copy.library.loaded());
      if (sequence.serve) {
        ASSERT_NO_FATAL_FAILURE(copy.ServeWithPeer()) << sequence.what;
      }
      if (sequence.connect_client) {  // answered once: its connection thread runs
        copy.api.ClientSetConnectPort(copy.port);
        EXPECT_EQ(copy.api.ClientNetConnect(Loopback()), 0) << sequence.what;
        Frame frame = MakeFrame(4);
        PacketItem item = frame.Item();
        EXPECT_EQ(copy.api.ClientSendPacket(&item), 0) << sequence.what;
        std::vector<char> reply(frame.Wire().size());
        EXPECT_GT(copy.api.ClientRecivePacket(reply.data(), static_cast<int>(reply.size())), 0) << sequence.what;
      }
      if (sequence.client_exit) {
        EXPECT_EQ(copy.api.ClientBasicNetExit(), 0) << sequence.what;
      }
      if (sequence.server_exit) copy.api.ServerBasicNetExit();
      if (sequence.server_exit && sequence.serve) {
        EXPECT_TRUE(copy.StartUpEnded()) << sequence.what;
      }
      copy.library.Unload();
      if (sequence.serve && !sequence.server_exit) {
        EXPECT_TRUE(copy.StartUpEnded()) << sequence.what;
      }
    }
    EXPECT_EQ(host_socket.Port(), host_port) << sequence.what << ": the host's socket is gone";
    RawSocket peer = ConnectTo(host_port);
    EXPECT_TRUE(peer.valid()) << sequence.what << ": the host's socket no longer listens";
    std::vector<std::string> entries = watch.NewEntries();
    EXPECT_EQ(CountPrefixed(entries, Error(scope::kBasicNetClientExit, "")), 0)
        << sequence.what;
    EXPECT_EQ(CountPrefixed(entries, Error(scope::kUnloadQuenlink, "")), 0) << sequence.what;
    int failed_cleanups = CountPrefixed(entries, Error(scope::kBasicNetServerExit, ""));
    EXPECT_EQ(failed_cleanups, sequence.server_exit && !sequence.serve ? 1 : 0) << sequence.what;
  }
}

// The handles (descriptors on Linux) the process holds settle at most 8 above those held
// before, in all and of each type a host thread's leftover record would add, for what the
// system itself may open meanwhile.
void ExpectNoHandlesLeft(const test_support::HandleCounts& before, const std::string& what) {
  test_support::HandleCounts after;
  std::string grown = test_support::HandlesLeft(before, 8, &after);
  std::cout << what << ": handles " << before.Describe() << " -> " << after.Describe() << std::endl;
  EXPECT_EQ(grown, "") << what;
}

// Load a fresh copy, serve a connection on a host thread that outlives every copy, stop,
// free: every ServerStartUp returns soon after its stop, nothing listens on the port once
// the copy is gone, and the process holds no more handles after the rounds than after the
// first.
TEST(Unload, StopThenFreeRoundsLeaveNothingListeningAndNoHandles) {
  WinsockStart start;
  test_support::HostThread host;
  auto round = [&host](int index, double* slowest_stop_s) {
    ServedCopy copy;
    ASSERT_TRUE(copy.library.loaded());
    ASSERT_NO_FATAL_FAILURE(copy.ServeWithPeer(&host)) << "round " << index;
    auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(copy.api.ServerBasicNetExit(), 0) << "round " << index;
    ASSERT_EQ(copy.startup.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "round " << index;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - stopped;
    *slowest_stop_s = std::max(*slowest_stop_s, took.count());
    EXPECT_EQ(copy.startup.get(), 0) << "round " << index;
    copy.peer.Close();
    copy.library.Unload();
    EXPECT_FALSE(ConnectTo(copy.port).valid()) << "round " << index << ": still listening";
  };
  double slowest_stop_s = 0;
  ASSERT_NO_FATAL_FAILURE(round(0, &slowest_stop_s));
  test_support::HandleCounts before = test_support::CountOwnHandles();
  for (int index = 1; index <= 100; ++index) ASSERT_NO_FATAL_FAILURE(round(index, &slowest_stop_s));
  std::cout << "slowest return after a stop " << slowest_stop_s << " s" << std::endl;
  ExpectNoHandlesLeft(before, "100 served rounds on a host thread");
}

// True once the server logged that it listens; false when its start failed (or after 20 s).
bool WaitForStartUp(const test_support::LogWatch& watch) {
  const std::string listening = Info(scope::kInitServerSocket, kInitServerSocketSuccessful);
  const std::string failed = Error(scope::kProtocolServerStartUp, kServerStartFailed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<std::string> entries = watch.NewEntries();
    if (CountEntries(entries, listening) > 0) return true;
    if (CountEntries(entries, failed) > 0 || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A host that loads and frees the library without calling it, and one whose main thread
// serves: neither leaves a handle behind per round. The main thread runs ServerStartUp
// itself while a host thread brings a peer and stops the server.
TEST(Unload, LoadFreeAndServingOnTheMainThreadLeaveNoHandles) {
  WinsockStart start;
  auto bare_round = [] {
    ServedCopy copy;
    ASSERT_TRUE(copy.library.loaded()) << copy.library.load_error();
  };
  ASSERT_NO_FATAL_FAILURE(bare_round());
  test_support::HandleCounts before = test_support::CountOwnHandles();
  for (int index = 1; index <= 100; ++index) ASSERT_NO_FATAL_FAILURE(bare_round()) << "round " << index;
  ASSERT_NO_FATAL_FAILURE(ExpectNoHandlesLeft(before, "100 loads and frees"));

  test_support::HostThread stopper;
  auto served_round = [&stopper](int index) {
    for (int attempt = 0; attempt < 5; ++attempt) {  // another process may take the port
      ServedCopy copy;
      ASSERT_TRUE(copy.library.loaded());
      CallbackParam record = {Echo, 0};
      copy.api.ServerRegistCallbackParam(&record);
      int port = FreePort();
      copy.api.ServerSetListenPort(port);
      test_support::LogWatch watch;
      std::future<int> peer = stopper.Run([&copy, &watch, port] {
        int answered = 0;
        if (WaitForStartUp(watch)) {
          RawSocket socket = ConnectTo(port);
          Frame frame = MakeFrame(16);
          answered = socket.SendBytes(frame.Wire()) && socket.ReceiveExactly(frame.Wire().size()) == frame.Wire();
        }
        copy.api.ServerBasicNetExit();  // also when the start failed: the main thread must not stay
        return answered;
      });
      int result = copy.api.ServerStartUp();
      if (peer.get() == 1) {
        EXPECT_EQ(result, 0) << "round " << index;
        return;
      }
      ASSERT_EQ(result, 1) << "round " << index << ": the server started but did not answer the peer";
    }
    FAIL() << "round " << index << ": no free port could be served";
  };
  ASSERT_NO_FATAL_FAILURE(served_round(0));
  before = test_support::CountOwnHandles();
  for (int index = 1; index <= 100; ++index) ASSERT_NO_FATAL_FAILURE(served_round(index));
  ExpectNoHandlesLeft(before, "100 rounds served on the main thread");
}

// Unloads without a stop while peers keep connecting: a connection thread made just before
// the unload has run none of the library's code (on Windows it waits for the loader lock
// the unload holds), so the unload withdraws it instead of waiting for it, and the library
// stays loaded at most once in the rounds. Each round loads a copy of its own, as a library
// that stayed loaded is not unloaded by a free any more. QUENLINK_CROWDED_ROUNDS sets the
// count: 100 on Windows; 10 on Linux, which has no loader lock to wait for and where the
// last peer's connect waits a second for its SYN to be sent again once the backlog is full.
TEST(Unload, WithoutAStopWhilePeersKeepConnectingTheLibraryGoes) {
  WinsockStart start;
  const char* asked = std::getenv("QUENLINK_CROWDED_ROUNDS");
#ifdef _WIN32
  int rounds = asked ? std::atoi(asked) : 100;
#else
  int rounds = asked ? std::atoi(asked) : 10;
#endif
  test_support::TempDir dir;
  test_support::LogWatch watch;
  for (int round = 0; round < rounds; ++round) {
    std::string file = "crowded" + std::to_string(round) + "_" + LibraryFileName("quenlink");
    std::string path = test_support::JoinPath(dir.path(), file);
    ASSERT_TRUE(test_support::CopyFileTo(LibraryPath("quenlink"), path)) << path;
    ServedCopy copy("", path);
    ASSERT_TRUE(copy.library.loaded()) << copy.library.load_error();
    ASSERT_NO_FATAL_FAILURE(copy.ServeWithPeer()) << "round " << round;
    std::atomic<bool> enough{false};
    std::atomic<int> connected{0};
    int port = copy.port;
    auto crowd = std::async(std::launch::async, [&enough, &connected, port] {
      while (!enough) {
        RawSocket peer = ConnectTo(port);
        if (peer.valid()) ++connected;
      }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connected < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(connected.load(), 3) << "round " << round << ": the peers could not connect";
    copy.library.Unload();
    enough = true;
    crowd.get();
    ASSERT_TRUE(copy.StartUpEnded()) << "round " << round;
  }
  int stayed = CountPrefixed(watch.NewEntries(), Error(scope::kUnloadQuenlink, Fill(kThreadInsideLibraryStays)));
  std::cout << "a thread was still inside at " << stayed << " of " << rounds << " unloads" << std::endl;
  EXPECT_LE(stayed, 1);
}

#ifndef _WIN32
// True once the thread sleeps in the kernel (a blocking call), within 5 seconds.
bool WaitUntilBlocked(long thread_id) {
  std::string path = "/proc/self/task/" + std::to_string(thread_id) + "/stat";
  for (int wait = 0; wait < 5000; ++wait) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    std::size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}
#endif

std::atomic<bool> g_entered{false};
void MarkEntered() { g_entered = true; }

// Runs call (an export of the held copy) on a thread of its own; its future, once the
// thread is counted in by the export and, on Linux, sleeps in the kernel. An invalid
// future (and a failure) when it does not get there within 5 seconds.
std::future<int> CallUntilBlocked(ServedCopy& copy, std::function<int()> call) {
  auto set_first_step = copy.library.Get<void (*)(void (*)())>("HeldQuenlinkSetFirstStep");
  if (!set_first_step) {
    ADD_FAILURE() << "no HeldQuenlinkSetFirstStep";
    return {};
  }
  g_entered = false;
  set_first_step(MarkEntered);
  // The thread owns the promise too: it may still be inside set_value when the wait ends.
  auto started = std::make_shared<std::promise<long>>();
  std::future<long> thread_started = started->get_future();
  std::future<int> result = std::async(std::launch::async, [started, call] {
#ifdef _WIN32
    started->set_value(0);
#else
    started->set_value(static_cast<long>(syscall(SYS_gettid)));
#endif
    return call();
  });
  long thread_id = thread_started.get();
  for (int wait = 0; wait < 5000 && !g_entered; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!g_entered) {
    ADD_FAILURE() << "the call never entered the export";
    return {};
  }
#ifndef _WIN32
  if (!WaitUntilBlocked(thread_id)) {
    ADD_FAILURE() << "the call never blocked";
    return {};
  }
#else
  (void)thread_id;
#endif
  return result;
}

// A host thread blocked in ClientRecivePacket while the library is unloaded: the unload
// wakes it by closing the connection, and it must log its failure through the library's
// log path and return -1 to the host before the library goes, every round (the held copy,
// which tells when the thread is inside). QUENLINK_UNLOAD_ROUNDS sets the count (1000 for
// the long form).
TEST(Unload, WhileAHostThreadReceivesEndsItsReceiveEveryRound) {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  test_support::LogWatch watch;
  int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    ServedCopy copy("quenlink_held");
    ASSERT_TRUE(copy.library.loaded());
    copy.api.ClientSetConnectPort(listening.Port());
    ASSERT_EQ(copy.api.ClientNetConnect(Loopback()), 0) << "round " << round;
    RawSocket peer = listening.Accept();
    ASSERT_TRUE(peer.valid()) << "round " << round;
    std::future<int> received = CallUntilBlocked(copy, [&] {
      char buffer[64];
      return copy.api.ClientRecivePacket(buffer, sizeof(buffer));
    });
    ASSERT_TRUE(received.valid()) << "round " << round;
    copy.library.Unload();
    ASSERT_EQ(received.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << round;
    EXPECT_EQ(received.get(), -1) << "round " << round;
    EXPECT_TRUE(peer.PeerEnded()) << "round " << round;
  }
  std::vector<std::string> entries = watch.NewEntries();
  EXPECT_EQ(CountPrefixed(entries, Error(scope::kProtocolClientRecivePacket, Fill(kClientRecvFailedWithError))), rounds);
  EXPECT_EQ(CountPrefixed(entries, Error(scope::kUnloadQuenlink, "")), 0);
}

// A host thread in ClientNetConnect to a listener whose queue is full, so that the connect
// waits for the peer's answer: the unload wakes it, and it returns 1 before the library goes.
TEST(Unload, WhileAHostThreadConnectsEndsItsConnectEveryRound) {
  WinsockStart start;
  const platform::NetApi& os = platform::OsNetApi();
  RawSocket full(os.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address = net::Ipv4Address(Loopback(), 0);
  ASSERT_EQ(os.bind(full.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(os.listen(full.get(), 0), 0);
  RawSocket queued = ConnectTo(full.Port());  // fills the queue: later connects get no answer
  ASSERT_TRUE(queued.valid());
  test_support::LogWatch watch;
  int rounds = std::max(1, Rounds() / 10);
  for (int round = 0; round < rounds; ++round) {
    ServedCopy copy("quenlink_held");
    ASSERT_TRUE(copy.library.loaded());
    copy.api.ClientSetConnectPort(full.Port());
    std::future<int> connected = CallUntilBlocked(copy, [&] { return copy.api.ClientNetConnect(Loopback()); });
    ASSERT_TRUE(connected.valid()) << "round " << round;
    copy.library.Unload();
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << round;
    EXPECT_EQ(connected.get(), 1) << "round " << round;
  }
  std::vector<std::string> entries = watch.NewEntries();
  EXPECT_EQ(CountPrefixed(entries, Error(scope::kClientConnect, Fill(kConnectFailedWithError))),
            rounds);
  EXPECT_EQ(CountPrefixed(entries, Error(scope::kUnloadQuenlink, "")), 0);
}

std::atomic<int> g_held_threads{0};

void CountAndHoldUntilReleased() {
  ++g_held_threads;
  test_support::WaitUntil([] { return g_released.load(); }, "the test to let the held threads go");
}

// Many host threads leaving ServerStartUp at the same moment: each gets the export's own
// result, and the unload finds every one of them gone. Each call runs alone (a stopped
// server: it binds its port, finds the stop and returns 0), then waits at its last step
// until all are there and are let go together.
TEST(Unload, FourHundredHostThreadsLeavingAtOnceAreAllCountedOut) {
#ifdef _WIN32
  constexpr int kThreads = 64;  // each start takes Wine tens of milliseconds; the count is the same code
#else
  constexpr int kThreads = 400;
#endif
  WinsockStart start;
  ServedCopy copy("quenlink_held");
  ASSERT_TRUE(copy.library.loaded());
  auto set_last_step = copy.library.Get<void (*)(void (*)())>("HeldQuenlinkSetLastStep");
  auto set_unload_wait = copy.library.Get<void (*)(unsigned)>("HeldQuenlinkSetUnloadWait");
  ASSERT_NE(set_last_step, nullptr);
  ASSERT_NE(set_unload_wait, nullptr);
  ASSERT_NO_FATAL_FAILURE(copy.ServeWithPeer());
  ASSERT_EQ(copy.api.ServerBasicNetExit(), 0);
  ASSERT_TRUE(copy.StartUpEnded());
  g_held_threads = 0;
  g_released = false;
  set_last_step(CountAndHoldUntilReleased);
  std::vector<std::future<int>> startups;
  for (int i = 0; i < kThreads; ++i) {
    startups.push_back(std::async(std::launch::async, [&] { return copy.api.ServerStartUp(); }));
    for (int wait = 0; wait < 20000 && g_held_threads <= i; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_held_threads <= i) {
      g_released = true;
      FAIL() << "host thread " << i << " never reached its last step";
    }
  }
  test_support::LogWatch watch;
  g_released = true;
  int returned_zero = 0;
  for (std::future<int>& startup : startups) {
    ASSERT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    returned_zero += startup.get() == 0;
  }
  EXPECT_EQ(returned_zero, kThreads);
  set_unload_wait(60000);  // a lost departure would hold the unload for a minute, and say so
  copy.library.Unload();
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), Error(scope::kUnloadQuenlink, "")), 0);
}

#ifndef _WIN32
// Descriptors run out at the first ServerStartUp: it fails, and the next one, with
// descriptors free again, serves; the unload must still wait for that host thread, held
// back at its last step as in WaitsForAHostThreadHeldBackAtItsLastStep.
TEST(Unload, DescriptorsExhaustedAtTheFirstStartUpLeaveTheUnloadSafe) {
  WinsockStart start;
  ServedCopy copy("quenlink_held");
  ASSERT_TRUE(copy.library.loaded());
  auto set_last_step = copy.library.Get<void (*)(void (*)())>("HeldQuenlinkSetLastStep");
  ASSERT_NE(set_last_step, nullptr);
  rlimit limit = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lowered = limit;
  lowered.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  int exhausted_errno = errno;
  int refused = copy.api.ServerStartUp();  // its log line cannot be written either
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_EQ(exhausted_errno, EMFILE);
  EXPECT_EQ(refused, 1);

  g_held = g_released = false;
  set_last_step(HoldUntilReleased);
  ASSERT_NO_FATAL_FAILURE(copy.ServeWithPeer());
  auto releaser = std::async(std::launch::async, [&] {
    bool held = test_support::WaitUntil([] { return g_held.load(); }, "the host thread to reach its last step");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_released = true;
    return held;
  });
  test_support::LogWatch watch;
  copy.library.Unload();
  EXPECT_TRUE(g_released) << "the unload returned while the host thread was held in the library";
  EXPECT_TRUE(releaser.get()) << "the host thread was never held";
  EXPECT_TRUE(copy.StartUpEnded());
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), Error(scope::kUnloadQuenlink, "")), 0);
}
#endif

#ifdef _WIN32
int HoldInCallback(std::uint8_t*) {
  HoldUntilReleased();
  return 0;
}

// A connection thread that stays in the host's callback past the unload's bound: the library
// stays loaded and says so, and the thread goes on in its code once released. A host that
// loads the library again by its path gets the same image back, which must serve and log
// as a fresh one. Last: the copy stays in the process.
TEST(Unload, AThreadPastTheBoundKeepsTheLibraryLoadedAndAReloadServesAfresh) {
  WinsockStart start;
  {
    ServedCopy copy("quenlink_held");
    ASSERT_TRUE(copy.library.loaded());
    auto set_unload_wait = copy.library.Get<void (*)(unsigned)>("HeldQuenlinkSetUnloadWait");
    ASSERT_NE(set_unload_wait, nullptr);
    ASSERT_NO_FATAL_FAILURE(copy.ServeWithPeer());
    g_held = g_released = false;
    CallbackParam holding = {HoldInCallback, 0};
    copy.api.ServerRegistCallbackParam(&holding);
    ASSERT_TRUE(copy.peer.SendBytes(MakeFrame(0).Wire()));
    ASSERT_TRUE(test_support::WaitUntil([] { return g_held.load(); }, "the callback to hold the connection thread"));
    set_unload_wait(300);
    test_support::LogWatch watch;
    copy.library.Unload();
    EXPECT_EQ(CountEntries(watch.NewEntries(),
                           Error(scope::kUnloadQuenlink, Fill(kThreadInsideLibraryStays, 300))),
              1);
    EXPECT_NE(GetModuleHandleA(LibraryFileName("quenlink_held").c_str()), nullptr);
    EXPECT_TRUE(copy.StartUpEnded());
    test_support::LogWatch late;
    g_released = true;
    EXPECT_TRUE(copy.peer.PeerEnded());
    // The thread still inside logs its end: the library that stayed kept its log.
    EXPECT_TRUE(WaitForPrefixed(late, Error(scope::kServerPacketProcess, "")));
  }
  for (int reload = 0; reload < 3; ++reload) {
    ServedCopy again("quenlink_held");
    ASSERT_TRUE(again.library.loaded()) << again.library.load_error();
    ASSERT_NO_FATAL_FAILURE(again.ServeWithPeer()) << "reload " << reload << ": the library that stayed loaded does not serve";
    EXPECT_EQ(again.api.ServerBasicNetExit(), 0) << "reload " << reload;
    EXPECT_TRUE(again.StartUpEnded()) << "reload " << reload;
    again.peer.Close();
    // Every start the library made is ended, also the one of the thread that ended after
    // the library stayed loaded: its connection's end comes after the peer saw it.
    auto open_starts = again.library.Get<int (*)()>("HeldQuenlinkOpenStarts");
    ASSERT_NE(open_starts, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (open_starts() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(open_starts(), 0) << "reload " << reload << ": Windows Sockets starts left open";
  }
}
#endif

}  // namespace

std::atomic<int> g_entered_count{0};
void CountEntered() { ++g_entered_count; }

// Host threads blocked in ClientRecivePacket, as many as the records made at load, one
// fewer and more, while the library is unloaded: every one is woken, returns -1 and is
// counted out, so the unload neither waits out its bound nor leaves a thread behind.
TEST(Unload, ManyHostThreadsBlockedInReceiveAroundTheRecordsMadeAtLoadAllReturn) {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  for (int threads : {63, 64, 65, 130}) {
    test_support::LogWatch watch;
    ServedCopy copy("quenlink_held");
    ASSERT_TRUE(copy.library.loaded());
    auto set_first_step = copy.library.Get<void (*)(void (*)())>("HeldQuenlinkSetFirstStep");
    ASSERT_NE(set_first_step, nullptr);
    copy.api.ClientSetConnectPort(listening.Port());
    ASSERT_EQ(copy.api.ClientNetConnect(Loopback()), 0) << threads;
    RawSocket peer = listening.Accept();
    ASSERT_TRUE(peer.valid()) << threads;
    g_entered_count = 0;
    set_first_step(CountEntered);
    std::vector<std::future<int>> received;
    for (int i = 0; i < threads; ++i)
      received.push_back(std::async(std::launch::async, [&] {
        char buffer[64];
        return copy.api.ClientRecivePacket(buffer, sizeof(buffer));
      }));
    bool all_inside = test_support::WaitUntil([&] { return g_entered_count.load() == threads; },
                                              "every host thread to enter ClientRecivePacket");
    copy.library.Unload();
    EXPECT_TRUE(all_inside) << threads;
    int minus_one = 0, ready = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::future<int>& one : received) {
      if (one.wait_until(deadline) != std::future_status::ready) continue;
      ++ready;
      minus_one += one.get() == -1;
    }
    // Receives the unload left blocked (a copy kept loaded by an earlier case in this process
    // runs no unload) end with the peer, not after their five minutes.
    if (ready < threads) peer.Close();
    EXPECT_EQ(ready, threads) << "host threads that returned, of " << threads;
    EXPECT_EQ(minus_one, threads) << "host threads that returned -1, of " << threads;
    EXPECT_EQ(CountPrefixed(watch.NewEntries(), Error(scope::kUnloadQuenlink, "")), 0) << threads;
  }
}

namespace {

// The sanitizers report the fault and exit with their own status.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kEndedInUnmappedCode = "exited 1";
constexpr bool kThreadSanitizer = false;
#elif defined(__SANITIZE_THREAD__)
constexpr const char* kEndedInUnmappedCode = "exited 66";
constexpr bool kThreadSanitizer = true;
#else
constexpr const char* kEndedInUnmappedCode = "killed by signal 11";
constexpr bool kThreadSanitizer = false;
#endif

ServedCopy* g_copy_to_unload = nullptr;
std::atomic<bool> g_unload_returned{false};
// A callback that unloads the library it is called from: the last reference, its own copy's.
int UnloadingEcho(std::uint8_t*) {
  g_copy_to_unload->library.Unload();
  g_unload_returned = true;
  return 0;
}

// Serves a peer whose next frame goes to UnloadingEcho, and sends it.
void SendAFrameToAnUnloadingCallback(ServedCopy* copy) {
  ASSERT_TRUE(copy->library.loaded()) << copy->library.load_error();
  ASSERT_NO_FATAL_FAILURE(copy->ServeWithPeer());
  g_copy_to_unload = copy;
  CallbackParam record = {UnloadingEcho, 0};
  copy->api.ServerRegistCallbackParam(&record);
  Frame frame = MakeFrame(16);
  ASSERT_TRUE(copy->peer.SendBytes(frame.Wire()));
}

}  // namespace

// Not supported, and no mend is cheap enough per frame: a packet callback that unloads the
// library (its last reference). The unload runs on the connection thread, which it cannot
// wait for, and that thread returns into the library when the callback is done. Windows
// waits out the bound for it, then keeps the library loaded for the rest of the process, and
// the thread ends its connection. On Linux the unload cannot tell this from a host's exit()
// in the callback, so it does not wait for its own thread and logs nothing, and the loader
// unmaps the library (a library cannot keep itself mapped from its unload): the callback
// returns into unmapped code and the process ends. A host hands such an unload to a thread
// of its own, which waits for the callback as for any.
TEST(Unload, ACallbackThatUnloadsItsOwnLibraryKeepsItLoadedOnWindowsAndEndsTheProcessOnLinux) {
  WinsockStart start;
  test_support::LogWatch watch;
#ifdef _WIN32
  ServedCopy copy;
  ASSERT_NO_FATAL_FAILURE(SendAFrameToAnUnloadingCallback(&copy));
  EXPECT_TRUE(copy.peer.PeerEnded()) << "the peer of the unloaded server";
  EXPECT_TRUE(test_support::WaitUntil([] { return g_unload_returned.load(); }, "the callback's unload to return"));
  EXPECT_EQ(CountEntries(watch.NewEntries(), Error(scope::kUnloadQuenlink, Fill(kThreadInsideLibraryStays, 5000u))), 1)
      << "the unload that waited for the callback's own thread";
#else
  std::string end = InChild([] {
    WinsockStart child_start;
    ServedCopy copy;
    ASSERT_NO_FATAL_FAILURE(SendAFrameToAnUnloadingCallback(&copy));
    alarm(30);  // the end of a process that outlived its callback's return
    for (;;) pause();
  });
  EXPECT_EQ(end, kEndedInUnmappedCode) << "the process whose callback unloaded the library";
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), Error(scope::kUnloadQuenlink, "")), 0)
      << "the unload on the callback's own thread waits for no thread";
#endif
}

#ifndef _WIN32
namespace {

// The first frame holds its connection thread; the next one, on another connection, exits.
int HoldThenExit(std::uint8_t*) {
  if (g_held) std::exit(7);
  HoldUntilReleased();
  return 0;
}

}  // namespace

// A connection thread held in the callback past the unload's bound, on Linux: the unload
// waits it out, says so and goes on, whether a host thread unloads or a host's exit() in
// another connection's callback does (that one waits for every thread but its own). The held
// thread would return into the unmapped library, so each case runs in a child that ends first.
TEST(Unload, OnLinuxAThreadPastTheBoundIsWaitedForAndTheUnloadGoesOn) {
  struct Case {
    const char* name;
    bool exit_in_callback;
    const char* end;
  };
  for (const Case& which : {Case{"a host thread's unload", false, "exited 0"},
                            Case{"an exit() in another connection's callback", true, "exited 7"}}) {
    test_support::LogWatch watch;
    std::string end = InChild([&which] {
      WinsockStart start;
      ServedCopy copy("quenlink_held");
      ASSERT_TRUE(copy.library.loaded()) << copy.library.load_error();
      auto set_unload_wait = copy.library.Get<void (*)(unsigned)>("HeldQuenlinkSetUnloadWait");
      ASSERT_NE(set_unload_wait, nullptr);
      ASSERT_NO_FATAL_FAILURE(copy.ServeWithPeer());
      g_held = g_released = false;
      CallbackParam holding = {HoldThenExit, 0};
      copy.api.ServerRegistCallbackParam(&holding);
      ASSERT_TRUE(copy.peer.SendBytes(MakeFrame(0).Wire()));
      ASSERT_TRUE(test_support::WaitUntil([] { return g_held.load(); }, "the callback to hold the connection thread"));
      set_unload_wait(300);
      if (which.exit_in_callback) {
        RawSocket exiting = ConnectTo(copy.port);
        ASSERT_TRUE(exiting.SendBytes(MakeFrame(0).Wire()));
        std::this_thread::sleep_for(std::chrono::seconds(30));  // exit comes from the callback
        _exit(3);
      }
      copy.library.Unload();
      EXPECT_TRUE(copy.StartUpEnded());
      _exit(testing::Test::HasFailure() ? 1 : 0);
    });
    // ThreadSanitizer ends an exit with threads still running with its own status.
    if (!which.exit_in_callback || !kThreadSanitizer) {
      EXPECT_EQ(end, which.end) << which.name;
    }
    EXPECT_EQ(CountEntries(watch.NewEntries(),
                           Error(scope::kUnloadQuenlink, Fill(kThreadInsideUnloadingAllTheSame, 300u))),
              1)
        << which.name;
  }
}
#endif
