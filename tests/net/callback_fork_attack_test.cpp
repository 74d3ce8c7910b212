// SPDX-License-Identifier: Apache-2.0
// A host whose packet callback ends or forks the process: exit() inside the callback, a fork
// in the callback while the parent unloads, forks in the callbacks of several connections at
// once. Each case runs in a child process of the test, which plays the host.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/log_texts.h"
#include "tests/common/sanitizers.h"
#include "tests/net/net_test_support.h"

using namespace net_test;

namespace {

constexpr const char* kUnloadError = "ERROR net_protocol::UnloadQuenlink:";

// LeakSanitizer's check at the exit of a child forked from a process with threads takes the
// parent's threads' memory for leaks: under it the child's exit unloads the library by the
// hook its exit runs, from a handler that runs before the check, and ends without it.
DynamicLibrary* g_child_library = nullptr;
void UnloadAndEndWithoutTheLeakCheck() {
  g_child_library->Unload();
  _exit(0);
}
void InTheChildOfAFork() {
  if (kAddressSanitizer) atexit(UnloadAndEndWithoutTheLeakCheck);
}

// A host that ends its process from the callback (a frame that says "stop"): exit runs the
// library's unload on the connection thread, inside the callback. The process ends with the
// status asked for, and the unload logs no thread it waited for in vain.
// Forked in the callback, the child's copy of the connection thread exits; the parent ends
// without its unload, so that the log shows the child's alone.
int ExitingEcho(std::uint8_t*) { std::exit(7); }
int ForkingExitingEcho(std::uint8_t*) {
  pid_t child = fork();
  if (child == 0) std::exit(7);
  if (child < 0) _exit(2);
  _exit(WaitForEnd(child, 40) == "exited 7" ? 7 : 4);
}

void ServeAndExitInTheCallback(PacketCallback callback) {
  WinsockStart start;
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  CallbackParam record = {callback, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  std::this_thread::sleep_for(std::chrono::seconds(30));  // exit comes from the callback
  _exit(3);
}

// The callback holds the first frame until the parent's unload has begun (its stop ended the
// start), then forks; the child returns into its copy of the library and ends at once.
struct ForkDuringUnload {
  std::atomic<bool> in_callback{false}, unload_begun{false};
  std::atomic<pid_t> child{-1};
};
ForkDuringUnload g_during_unload;

int EchoForkingOnceTheUnloadBegun(std::uint8_t*) {
  if (g_during_unload.child.load() != -1) return 0;
  g_during_unload.in_callback = true;
  if (!test_support::WaitUntil([] { return g_during_unload.unload_begun.load(); }, "the unload to begin")) return 0;
  pid_t child = fork();
  if (child == 0) {
    alarm(30);  // a child that waits for good ends by SIGALRM
    return 0;
  }
  g_during_unload.child = child;
  return 0;
}

void ForkInTheCallbackWhileTheParentUnloads() {
  WinsockStart start;
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  CallbackParam record = {EchoForkingOnceTheUnloadBegun, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  ASSERT_TRUE(test_support::WaitUntil([] { return g_during_unload.in_callback.load(); }, "the callback to run"));
  test_support::LogWatch watch;
  std::thread unload([&] { library.reset(); });
  // The stop is the unload's first step: the start returns once it is under way.
  bool begun = startup.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  g_during_unload.unload_begun = true;
  unload.join();
  ASSERT_TRUE(begun) << "the unload never stopped the start";
  ASSERT_TRUE(test_support::WaitUntil([] { return g_during_unload.child.load() > 0; }, "the callback to fork"));
  EXPECT_EQ(WaitForEnd(g_during_unload.child, 40), "exited 0") << "the child forked during the unload";
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), kUnloadError), 0) << "the parent's or the child's unload waited";
}

// Several peers' frames reach callbacks that all fork at once; each child returns into its
// copy of the library and ends. Every child exits 0 and the parent serves each peer on.
constexpr int kForkingPeers = 4;
std::atomic<int> g_in_forking_callbacks{0};
std::atomic<int> g_forked{0};
pid_t g_children[kForkingPeers];

int EchoForkingWithTheOthers(std::uint8_t*) {
  thread_local bool forked_on_this_connection = false;  // one thread serves each peer
  if (forked_on_this_connection) return 0;
  forked_on_this_connection = true;
  ++g_in_forking_callbacks;
  test_support::WaitUntil([] { return g_in_forking_callbacks.load() == kForkingPeers; }, "every callback to run");
  pid_t child = fork();
  if (child == 0) {
    alarm(30);
    InTheChildOfAFork();
    return 0;
  }
  g_children[g_forked++] = child;
  return 0;
}

void ForkInSeveralCallbacksAtOnce() {
  WinsockStart start;
  DynamicLibrary library(QuenlinkPath());
  g_child_library = &library;
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  CallbackParam record = {EchoForkingWithTheOthers, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  Frame plain = MakeFrame(16);
  std::vector<RawSocket> peers;
  for (int i = 0; i < kForkingPeers; ++i) {
    peers.push_back(ConnectTo(port));
    ASSERT_TRUE(peers.back().SendBytes(plain.Wire()));
  }
  for (RawSocket& peer : peers) EXPECT_EQ(peer.ReceiveExactly(plain.Wire().size()), plain.Wire()) << "a reply";
  ASSERT_TRUE(test_support::WaitUntil([] { return g_forked.load() == kForkingPeers; }, "every callback to fork"));
  for (int i = 0; i < kForkingPeers; ++i) EXPECT_EQ(WaitForEnd(g_children[i], 40), "exited 0") << "child " << i;
  for (RawSocket& peer : peers) {
    ASSERT_TRUE(peer.SendBytes(plain.Wire()));
    EXPECT_EQ(peer.ReceiveExactly(plain.Wire().size()), plain.Wire()) << "the parent's next reply";
  }
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A child forked in the callback serves and connects from inside it, on its copy of the
// connection thread: ServerStartUp there on a port of its own, which a thread of the child
// reaches through the library's client, then stops with ServerBasicNetExit. The callback
// returns into the library and the child ends with its last thread (0), the parent serving on.
// The child's own server's callback forks a grandchild, which ends as the child does.
QuenlinkApi g_api;
std::atomic<pid_t> g_serving_child{-1}, g_grandchild{-1};
bool g_in_the_child = false;

int ChildRoundTrip(int port) {
  g_api.ClientSetConnectPort(port);
  bool connected = false;
  for (int tries = 0; tries < 2000 && !connected; ++tries) {
    connected = g_api.ClientNetConnect(Loopback()) == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!connected) return 21;
  Frame frame = MakeFrame(16);
  PacketItem item = frame.Item();
  if (g_api.ClientSendPacket(&item) != 0) return 22;
  std::string reply(frame.Wire().size(), '\0');
  if (g_api.ClientRecivePacket(&reply[0], static_cast<int>(reply.size())) != static_cast<int>(reply.size()) ||
      reply != frame.Wire())
    return 23;
  return g_api.ServerBasicNetExit() == 0 ? 0 : 24;
}

// In the child, its own server's callback forks once more: the grandchild returns into its
// copy of that connection thread and ends the same way.
int EchoForkingAServingChild(std::uint8_t*) {
  if (g_in_the_child && g_grandchild.load() == -1) {
    pid_t grandchild = fork();
    if (grandchild == 0) alarm(30);  // its handler at exit is the child's
    else g_grandchild = grandchild;
    return 0;
  }
  if (g_in_the_child || g_serving_child.load() != -1) return 0;
  pid_t child = fork();
  if (child != 0) {
    g_serving_child = child;
    return 0;
  }
  g_in_the_child = true;
  alarm(40);
  InTheChildOfAFork();
  int port = FreePort();
  if (port == 0) _exit(20);
  g_api.ServerSetListenPort(port);
  std::atomic<int> trip{-1};
  std::thread client([&] { trip = ChildRoundTrip(port); });
  int started = g_api.ServerStartUp();
  client.join();
  if (trip != 0) _exit(trip);
  if (started != 0) _exit(25);
  if (g_grandchild.load() <= 0 || WaitForEnd(g_grandchild, 40) != "exited 0") _exit(26);
  return 0;
}

void ForkAChildThatServesFromInsideTheCallback() {
  WinsockStart start;
  DynamicLibrary library(QuenlinkPath());
  g_child_library = &library;
  ASSERT_TRUE(library.loaded()) << library.load_error();
  g_api = ExportsOf(library);
  CallbackParam record = {EchoForkingAServingChild, 0};
  g_api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(g_api, &startup);
  ASSERT_NE(port, 0);
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(port);
  test_support::LogWatch watch;
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  ASSERT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the parent's reply";
  ASSERT_TRUE(test_support::WaitUntil([] { return g_serving_child.load() > 0; }, "the callback to fork"));
  std::string end = WaitForEnd(g_serving_child, 60);
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), kUnloadError), 0) << "the child's unload waited";
  EXPECT_EQ(end, "exited 0")
      << "the child (20: no port, 21-23: its client's connect, send, receive failed, 24: its stop failed, 25: its "
         "ServerStartUp failed, 26: the grandchild forked in its callback did not exit 0, signal 14: it never ended)";
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  EXPECT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the parent's next reply";
  EXPECT_EQ(g_api.ServerBasicNetExit(), 0);
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A callback that forwards each frame through the library's own client to a backend and
// answers with what comes back (a relay). The unload comes while a callback waits in
// ClientRecivePacket for a backend that says nothing: closing the client ends that receive,
// the callback returns, and the unload waits for no thread in vain.
std::atomic<int> g_relayed{0};
std::atomic<bool> g_relay_receiving{false};
int RelayingEcho(std::uint8_t* buffer) {
  PacketItem item = {};
  std::memcpy(&item, buffer, sizeof(item));
  item.payload = buffer + sizeof(item);
  if (g_api.ClientSendPacket(&item) != 0) return 0;
  g_relay_receiving = true;
  int got = g_api.ClientRecivePacket(reinterpret_cast<char*>(buffer), QUENLINK_MAX_FRAME);
  if (got > 0) ++g_relayed;
  return 0;
}

void UnloadWhileACallbackRelays() {
  WinsockStart start;
  RawSocket backend_listening = Listen(0);
  ASSERT_TRUE(backend_listening.valid());
  std::future<int> startup;  // ends after the unload, which stops the start
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  g_api = ExportsOf(*library);
  g_api.ClientSetConnectPort(backend_listening.Port());
  ASSERT_EQ(g_api.ClientNetConnect(Loopback()), 0);
  RawSocket backend = backend_listening.Accept();
  ASSERT_TRUE(backend.valid());
  CallbackParam record = {RelayingEcho, 0};
  g_api.ServerRegistCallbackParam(&record);
  int port = ServeOnFreePort(g_api, &startup);
  ASSERT_NE(port, 0);
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  // The relayed frame's payload field holds the callback's address: its size is what is compared.
  ASSERT_EQ(backend.ReceiveExactly(frame.Wire().size()).size(), frame.Wire().size()) << "the relayed frame";
  ASSERT_TRUE(backend.SendBytes(frame.Wire()));
  ASSERT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the backend's answer, relayed";
  g_relay_receiving = false;
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  ASSERT_EQ(backend.ReceiveExactly(frame.Wire().size()).size(), frame.Wire().size()) << "the second relayed frame";
  ASSERT_TRUE(test_support::WaitUntil([] { return g_relay_receiving.load(); }, "the callback to wait for the backend"));
  test_support::LogWatch watch;
  library.reset();
  std::vector<std::string> logged = watch.NewEntries();
  EXPECT_EQ(CountPrefixed(logged, kUnloadError), 0) << "the unload waited for the relaying callback";
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(peer.PeerEnded()) << "the served peer after the unload";
  EXPECT_EQ(g_relayed.load(), 1);
}

// The parent unloads while a child forked in the callback still runs inside it: the unload
// waits for nothing of the child's, and a fresh load serves on the same port at once (the
// child holds none of the parent's sockets); the child, let go after that, ends with 0.
int g_release_pipe[2] = {-1, -1};
std::atomic<pid_t> g_lingering_child{-1};
int EchoForkingALingeringChild(std::uint8_t*) {
  if (g_lingering_child.load() != -1) return 0;
  pid_t child = fork();
  if (child == 0) {
    alarm(40);
    InTheChildOfAFork();
    char go;
    if (read(g_release_pipe[0], &go, 1) != 1) _exit(30);
    return 0;
  }
  g_lingering_child = child;
  return 0;
}

void UnloadAndServeAgainWhileTheForkedChildRuns() {
  WinsockStart start;
  ASSERT_EQ(pipe(g_release_pipe), 0);
  std::future<int> startup, again_startup;
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  g_child_library = library.get();
  QuenlinkApi api = ExportsOf(*library);
  CallbackParam record = {EchoForkingALingeringChild, 0};
  api.ServerRegistCallbackParam(&record);
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  ASSERT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the parent's reply";
  ASSERT_TRUE(test_support::WaitUntil([] { return g_lingering_child.load() > 0; }, "the callback to fork"));
  test_support::LogWatch watch;
  library.reset();
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), kUnloadError), 0) << "the parent's unload waited";
  EXPECT_TRUE(peer.PeerEnded()) << "the parent's peer after its unload, with the child running";
  DynamicLibrary again(QuenlinkPath());
  ASSERT_TRUE(again.loaded());
  QuenlinkApi again_api = ExportsOf(again);
  CallbackParam echo = {Echo, 0};
  again_api.ServerRegistCallbackParam(&echo);
  again_api.ServerSetListenPort(port);
  again_startup = std::async(std::launch::async, [&again_api] { return again_api.ServerStartUp(); });
  EXPECT_TRUE(WaitForEntry(watch, log_texts::Info(log_texts::scope::kInitServerSocket,
                                                  log_texts::kInitServerSocketSuccessful)))
      << "the fresh load's start on the same port";
  RawSocket next = ConnectTo(port);
  ASSERT_TRUE(next.SendBytes(frame.Wire()));
  EXPECT_EQ(next.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the fresh load's reply";
  ASSERT_EQ(write(g_release_pipe[1], "g", 1), 1);
  EXPECT_EQ(WaitForEnd(g_lingering_child, 40), "exited 0") << "the child (30: never let go)";
  EXPECT_EQ(again_api.ServerBasicNetExit(), 0);
  EXPECT_EQ(again_startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A host whose first thread ended (pthread_exit) while another serves: that thread loads,
// serves, unloads and loads again, and every line goes to the host's log as before. The
// thread's result is the process's exit status.
int ServeUnloadAndLoadAgain(const std::string& library_path, const test_support::LogWatch& watch) {
  {
    std::future<int> startup;  // ends after the unload, which stops the start
    DynamicLibrary library(library_path);
    if (!library.loaded()) return 2;
    QuenlinkApi api = ExportsOf(library);
    CallbackParam record = {Echo, 0};
    api.ServerRegistCallbackParam(&record);
    int port = ServeOnFreePort(api, &startup);
    if (port == 0) return 3;
    Frame frame = MakeFrame(16);
    RawSocket peer = ConnectTo(port);
    if (!peer.SendBytes(frame.Wire()) || peer.ReceiveExactly(frame.Wire().size()) != frame.Wire()) return 4;
  }
  if (CountPrefixed(watch.NewEntries(), kUnloadError) != 0) return 5;
  DynamicLibrary again(library_path);
  if (!again.loaded() || ExportsOf(again).ServerSetListenPort(QUENLINK_MAX_PORT) != 0) return 6;
  std::string logged = log_texts::Info(log_texts::scope::kSetServerListenPort,
                                       log_texts::Fill(log_texts::kListenPort, QUENLINK_MAX_PORT));
  return CountEntries(watch.NewEntries(), logged) == 1 ? 0 : 7;
}

void ServeAfterTheFirstThreadEnded() {
  WinsockStart start;
  // The test's own paths come from /proc/self, which names nothing once the first thread ended.
  std::string library_path = QuenlinkPath();
  test_support::LogWatch watch;
  std::thread([library_path, watch] {
    // Until the first thread has ended.
    if (!test_support::WaitUntil([] { return access("/proc/self/exe", F_OK) != 0; }, "the first thread's end"))
      _exit(8);
    _exit(ServeUnloadAndLoadAgain(library_path, watch));
  }).detach();
  // pthread_exit's unwind would end in the test's own catch: the thread ends without one.
  syscall(SYS_exit, 0);
}

}  // namespace

TEST(CallbackEnds, AHostWhoseFirstThreadEndedServesUnloadsAndLogsToItsOwnLogAgain) {
  EXPECT_EQ(InChild(ServeAfterTheFirstThreadEnded, 60), "exited 0")
      << "(2: no load, 3: no start, 4: no echo, 5: the unload waited, 6: no second load, 7: its line not in the log, "
         "8: the first thread did not end)";
}

TEST(CallbackEnds, ExitInsideThePacketCallbackEndsTheProcessWithoutTheUnloadWaitingForItsOwnThread) {
  struct Case {
    const char* name;
    PacketCallback callback;
  };
  for (const Case& which : {Case{"the process", ExitingEcho}, Case{"a child forked in the callback",
                                                                   ForkingExitingEcho}}) {
    if (which.callback == ForkingExitingEcho && (kThreadSanitizer || kAddressSanitizer)) continue;
    test_support::LogWatch watch;
    std::string end = InChild([&which] { ServeAndExitInTheCallback(which.callback); }, 60);
    // ThreadSanitizer ends an exit with threads still running (the host's start) with its own status.
    if (!kThreadSanitizer) {
      EXPECT_EQ(end, "exited 7") << which.name << " (4: the child's exit failed)";
    }
    std::vector<std::string> logged = watch.NewEntries();
    std::string errors;
    for (const std::string& entry : logged)
      if (entry.compare(0, 6, "ERROR ") == 0) errors += "\n  " + entry;
    EXPECT_EQ(CountPrefixed(logged, kUnloadError), 0)
        << which.name << ": the unload at exit waited for its own thread:" << errors;
  }
}

TEST(CallbackEnds, AChildForkedInTheCallbackServesAndConnectsFromInsideItForksAgainAndEndsWithItsLastThread) {
  if (kThreadSanitizer) GTEST_SKIP() << "threads after a fork of a process with threads";
  EXPECT_EQ(InChild(ForkAChildThatServesFromInsideTheCallback), "exited 0");
}

TEST(CallbackEnds, AnUnloadWhileACallbackWaitsInTheLibrarysOwnClientEndsThatWaitAndTheThread) {
  EXPECT_EQ(InChild(UnloadWhileACallbackRelays), "exited 0");
}

TEST(CallbackEnds, TheParentUnloadsAndServesTheSamePortAgainWhileAChildForkedInTheCallbackRuns) {
  if (kThreadSanitizer) GTEST_SKIP() << "a forked child's exit after its last thread's routine";
  EXPECT_EQ(InChild(UnloadAndServeAgainWhileTheForkedChildRuns), "exited 0");
}

TEST(CallbackEnds, AForkInTheCallbackWhileTheParentUnloadsGivesAChildThatEnds) {
  if (kThreadSanitizer) GTEST_SKIP() << "a forked child's exit after its last thread's routine";
  if (kAddressSanitizer) GTEST_SKIP() << "LeakSanitizer at the exit of a child forked with threads";
  EXPECT_EQ(InChild(ForkInTheCallbackWhileTheParentUnloads), "exited 0");
}

TEST(CallbackEnds, ForksInTheCallbacksOfSeveralConnectionsAtOnceEachEndAndThePeersAreServedOn) {
  if (kThreadSanitizer) GTEST_SKIP() << "a forked child's exit after its last thread's routine";
  EXPECT_EQ(InChild(ForkInSeveralCallbacksAtOnce), "exited 0");
}
