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

#include "tests/net/net_test_support.h"

using namespace net_test;

namespace {

const std::string kStart = "basic_net_server::CBasicNetServer::ServerStart:";

int Echo(std::uint8_t*) { return 0; }

std::string LibraryPath(const std::string& name) {
  return test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName(name));
}

// One loaded copy of a library with a server serving on a thread of the test.
struct ServedCopy {
  // The library of that name beside the test, or the file at `path`.
  explicit ServedCopy(const std::string& name = "quenlink", const std::string& path = "")
      : library(path.empty() ? LibraryPath(name) : path), api(library) {}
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
  Quenlink api;
  int port = 0;
  RawSocket peer;
  std::future<int> startup;
};

// The unload stops the server the host left running; every round a fresh copy of the
// library serves a live connection until it is unloaded under it. QUENLINK_UNLOAD_ROUNDS
// sets the count (1000 for the long form).
TEST(Unload, WhileServingAConnectionEndsServerStartUpEveryRound) {
  WinsockStart start;
  const char* asked = std::getenv("QUENLINK_UNLOAD_ROUNDS");
  int rounds = asked ? std::atoi(asked) : 100;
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
  while (!g_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    while (!g_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_released = true;
  });
  // On Windows a thread cannot start while the unload holds the loader lock.
  while (!releaser_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  copy.library.Unload();
  EXPECT_TRUE(g_released) << "the unload returned while the host thread was held in the library";
  releaser.get();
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
    EXPECT_EQ(CountPrefixed(entries, "ERROR basic_net_client::CBasicNetClient::BasicNetClientExit:"), 0)
        << sequence.what;
    EXPECT_EQ(CountPrefixed(entries, "ERROR net_protocol::UnloadQuenlink:"), 0) << sequence.what;
    int failed_cleanups = CountPrefixed(entries, "ERROR basic_net_server::CBasicNetServer::BasicNetServerExit:");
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
  const std::string listening = "INFO basic_net_server::CBasicNetServer::InitServerSocket:InitServerSocket successful";
  const std::string failed = "ERROR net_protocol::ServerStartUp:ServerStart failed";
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
  int stayed = CountPrefixed(watch.NewEntries(), "ERROR net_protocol::UnloadQuenlink:a thread is still inside after");
  std::cout << "a thread was still inside at " << stayed << " of " << rounds << " unloads" << std::endl;
  EXPECT_LE(stayed, 1);
}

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
    while (!g_held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    set_unload_wait(300);
    test_support::LogWatch watch;
    copy.library.Unload();
    EXPECT_EQ(CountEntries(watch.NewEntries(),
                           "ERROR net_protocol::UnloadQuenlink:a thread is still inside after 300 ms, the library stays loaded"),
              1);
    EXPECT_NE(GetModuleHandleA(LibraryFileName("quenlink_held").c_str()), nullptr);
    EXPECT_TRUE(copy.StartUpEnded());
    test_support::LogWatch late;
    g_released = true;
    EXPECT_TRUE(copy.peer.PeerEnded());
    // The thread still inside logs its end: the library that stayed kept its log.
    EXPECT_TRUE(WaitForPrefixed(late, "ERROR basic_net_server::ServerPacketProcess:"));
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
