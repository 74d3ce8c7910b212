// SPDX-License-Identifier: Apache-2.0
// What a POSIX host does to its own processes and threads around the library: fork, spawn,
// cancel a thread. A host that forks while the library serves: the child's copy of the library is not the
// parent's, and its end (exit runs the library's unload) must leave the parent's server,
// connections and client as they were. Each case runs in a child process of the test, which
// plays the host and forks in its turn.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/common/cancel_under_asan.h"
#include "tests/common/log_texts.h"
#include "tests/common/sanitizers.h"
#include "tests/net/net_test_support.h"

using namespace net_test;

namespace {

// The child's end, which runs the unload of its copy of the library. LeakSanitizer's check
// at the exit of a child forked from a process with threads cannot see those threads: it
// takes what they hold for leaks, and may hang trying to stop them. Under it the child
// unloads the library itself, by the same hook its exit runs, and ends without the check.
[[noreturn]] void EndTheChild(DynamicLibrary* library) {
  if (!kAddressSanitizer) std::exit(0);
  library->Unload();
  _exit(0);
}

void ServeForkAndLetTheChildExit() {
  WinsockStart start;
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  ASSERT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire());
  api.ClientSetConnectPort(port);
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) EndTheChild(&library);
  EXPECT_EQ(WaitForEnd(child, 20), "exited 0") << "the forked child's exit";

  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  EXPECT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the parent's served peer";
  PacketItem item = frame.Item();
  int sent = api.ClientSendPacket(&item);
  EXPECT_EQ(sent, 0) << "the parent's client connection";
  if (sent == 0) {
    std::string reply(frame.Wire().size(), '\0');
    EXPECT_EQ(api.ClientRecivePacket(&reply[0], static_cast<int>(reply.size())), static_cast<int>(reply.size()));
  }
  RawSocket later = ConnectTo(port);
  ASSERT_TRUE(later.SendBytes(frame.Wire()));
  EXPECT_EQ(later.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "a peer after the child's exit";
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A host that loads the library and then forks to go on in the child (a daemon's start, or
// a worker made after the load): the child serves and receives with its own threads, and
// its unload must stop them before the library's code goes, as in any process.
void ForkThenServeAndUnloadInTheChild() {
  WinsockStart start;
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CallbackParam record = {Echo, 0};
    api.ServerRegistCallbackParam(&record);
    std::future<int> startup;
    int port = ServeOnFreePort(api, &startup);
    if (port == 0) _exit(2);
    Frame frame = MakeFrame(16);
    RawSocket peer = ConnectTo(port);
    if (!peer.SendBytes(frame.Wire()) || peer.ReceiveExactly(frame.Wire().size()) != frame.Wire()) _exit(3);
    library.Unload();
    // The unload stops the server it finds running: ServerStartUp returns 0 and the peer ends.
    if (startup.wait_for(std::chrono::seconds(20)) != std::future_status::ready) _exit(4);
    if (startup.get() != 0) _exit(5);
    if (!peer.PeerEnded()) _exit(6);
    _exit(0);
  }
  EXPECT_EQ(WaitForEnd(child, 60), "exited 0")
      << "the child that served (2: no start, 3: no echo, 4: ServerStartUp never returned after the unload, "
         "5: it returned non-zero, 6: the peer was not ended)";
}

void ForkThenReceiveAndUnloadInTheChild() {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    api.ClientSetConnectPort(listening.Port());
    if (api.ClientNetConnect(Loopback()) != 0) _exit(2);
    RawSocket peer = listening.Accept();
    if (!peer.valid()) _exit(3);
    std::future<int> received = std::async(std::launch::async, [&] {
      char buffer[64];
      return api.ClientRecivePacket(buffer, sizeof(buffer));
    });
    // The receive blocks (the peer sends nothing); give it the time to get there.
    if (received.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready) _exit(4);
    library.Unload();
    // The unload closes the connection, which ends the receive with -1 before the code goes.
    if (received.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      peer.Close();  // a receive left blocked wakes now, into whatever is mapped there
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      _exit(5);
    }
    _exit(received.get() == -1 ? 0 : 6);
  }
  EXPECT_EQ(WaitForEnd(child, 60), "exited 0")
      << "the child that received (4: the receive did not block, 5: the unload left it blocked, "
         "6: it returned other than -1)";
}

// The parent's client is connected; the child connects its copy elsewhere (which closes the
// earlier connection first) or ends it: that is the child's copy of the descriptor, and the
// parent's connection must go on (a shutdown would end it for both).
void ChildClosesItsCopyOfTheClient(bool connect_elsewhere) {
  WinsockStart start;
  RawSocket listening = Listen(0), elsewhere = Listen(0);
  ASSERT_TRUE(listening.valid());
  ASSERT_TRUE(elsewhere.valid());
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  api.ClientSetConnectPort(listening.Port());
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
  RawSocket peer = listening.Accept();
  ASSERT_TRUE(peer.valid());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    api.ClientSetConnectPort(elsewhere.Port());
    int result = connect_elsewhere ? api.ClientNetConnect(Loopback()) : api.ClientBasicNetExit();
    std::_Exit(result == 0 ? 0 : 2);
  }
  EXPECT_EQ(WaitForEnd(child, 20), "exited 0") << "the child's call (2: it failed)";
  Frame frame = MakeFrame(16);
  PacketItem item = frame.Item();
  EXPECT_EQ(api.ClientSendPacket(&item), 0) << "the parent's send";
  // A send that reconnected went to a connection nobody answers: no receive then.
  ASSERT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "what the parent's peer received";
  ASSERT_TRUE(peer.SendBytes("reply"));
  char reply[5] = {};
  EXPECT_EQ(api.ClientRecivePacket(reply, sizeof(reply)), 5) << "the parent's receive";
}

// Forked from a thread while another host thread is blocked in ClientRecivePacket: the
// child's connect must not wait for a thread it does not have, and the parent's receive
// goes on to get its reply.
void ConnectInTheChildWhileTheParentReceives() {
  WinsockStart start;
  RawSocket listening = Listen(0), elsewhere = Listen(0);
  ASSERT_TRUE(listening.valid());
  ASSERT_TRUE(elsewhere.valid());
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  api.ClientSetConnectPort(listening.Port());
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
  RawSocket peer = listening.Accept();
  ASSERT_TRUE(peer.valid());
  char reply[5] = {};
  std::future<int> received = std::async(std::launch::async, [&] { return api.ClientRecivePacket(reply, 5); });
  ASSERT_NE(received.wait_for(std::chrono::milliseconds(300)), std::future_status::ready) << "the receive blocks";
  pid_t child = fork();
  if (child == 0) {
    alarm(20);  // a child that waits for the parent's thread ends by SIGALRM
    api.ClientSetConnectPort(elsewhere.Port());
    std::_Exit(api.ClientNetConnect(Loopback()) == 0 ? 0 : 2);
  }
  EXPECT_GE(child, 0);
  if (child > 0) {
    EXPECT_EQ(WaitForEnd(child, 30), "exited 0") << "the child's connect (2: it failed)";
  }
  EXPECT_TRUE(peer.SendBytes("reply"));
  ASSERT_EQ(received.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(received.get(), 5) << "the parent's receive";
}

// Sockets and event descriptors in a folder of descriptors (/proc/PID/fd).
int SocketsAndEventsIn(const std::string& folder) {
  int count = 0;
  if (DIR* fds = opendir(folder.c_str())) {
    while (dirent* entry = readdir(fds)) {
      char target[256] = {};
      std::string link = folder + "/" + entry->d_name;
      if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
      std::string what = target;
      count += what.compare(0, 7, "socket:") == 0 || what.find("eventfd") != std::string::npos;
    }
    closedir(fds);
  }
  return count;
}

int SocketsAndEventsOf(pid_t process) { return SocketsAndEventsIn("/proc/" + std::to_string(process) + "/fd"); }

// The name of the program the process runs (/proc/PID/comm).
std::string ProgramOf(pid_t process) {
  std::ifstream comm("/proc/" + std::to_string(process) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// A program the host starts while the library serves and its client is connected, by
// posix_spawn and by vfork: it holds none of the library's sockets and events (the test's
// own are made close-on-exec too), and the unload goes as without it.
void SpawnWhileServingThenUnload(bool by_vfork) {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  Frame frame = MakeFrame(16);
  RawSocket served = ConnectTo(port);
  ASSERT_TRUE(served.SendBytes(frame.Wire()));
  ASSERT_EQ(served.ReceiveExactly(frame.Wire().size()), frame.Wire());
  api.ClientSetConnectPort(listening.Port());
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
  RawSocket client_peer = listening.Accept();
  ASSERT_TRUE(client_peer.valid());
  char sleep_path[] = "/bin/sleep", seconds[] = "30";
  char* arguments[] = {sleep_path, seconds, nullptr};
  pid_t spawned = -1;
  if (by_vfork) {
    spawned = vfork();
    if (spawned == 0) {
      execv(sleep_path, arguments);
      _exit(127);
    }
  } else {
    ASSERT_EQ(posix_spawn(&spawned, sleep_path, nullptr, nullptr, arguments, environ), 0);
  }
  ASSERT_GT(spawned, 0);
  // Until the program runs, the child holds the descriptors it closes at exec (ThreadSanitizer
  // makes vfork a fork, which returns before the exec).
  ASSERT_TRUE(test_support::WaitUntil([&] { return ProgramOf(spawned) == "sleep"; }, "the spawned program to run"));
  EXPECT_EQ(SocketsAndEventsOf(spawned), 0) << "descriptors the spawned program holds";
  library.reset();
  EXPECT_TRUE(served.PeerEnded()) << "the served peer, with the spawned program running";
  EXPECT_TRUE(client_peer.PeerEnded()) << "the client's peer, with the spawned program running";
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  kill(spawned, SIGKILL);
  waitpid(spawned, nullptr, 0);
}

// A host thread that runs call; `returned` is set once the call came back.
struct HostCall {
  std::function<void()> call;
  std::atomic<bool> returned{false};
};

// The cancel type of the host threads CancelWhileBlocked starts.
int g_host_cancel_type = PTHREAD_CANCEL_DEFERRED;

void* RunHostCall(void* raw) {
  HostCall* host_call = static_cast<HostCall*>(raw);
  pthread_setcanceltype(g_host_cancel_type, nullptr);
  host_call->call();
  host_call->returned = true;
  return nullptr;
}

// Cancels a host thread blocked in call (the export's recv, poll or connect is a
// cancellation point) and waits for its end.
void CancelWhileBlocked(const std::function<void()>& call) {
  HostCall host_call{call};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunHostCall, &host_call), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time to block; a call not yet there is cancelled too
  EXPECT_FALSE(host_call.returned) << "the call did not block";
  ASSERT_EQ(pthread_cancel(thread), 0);
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 20;
  ASSERT_EQ(pthread_timedjoin_np(thread, nullptr, &deadline), 0) << "the cancelled thread did not end";
  EXPECT_FALSE(host_call.returned) << "the cancelled call returned";
}

// What a case blocks in, and how it shows afterwards that the library is whole.
struct CancelCase {
  const char* name;
  void (*run)(QuenlinkApi& api);
};

// The client's lock is free again: the next receive on the connection gets its bytes.
void CancelAReceive(QuenlinkApi& api) {
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  api.ClientSetConnectPort(listening.Port());
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
  RawSocket peer = listening.Accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_NO_FATAL_FAILURE(CancelWhileBlocked([&] {
    char buffer[64];
    api.ClientRecivePacket(buffer, sizeof(buffer));
  }));
  std::future<int> received = std::async(std::launch::async, [&] {
    char buffer[64];
    return api.ClientRecivePacket(buffer, sizeof(buffer));
  });
  ASSERT_TRUE(peer.SendBytes("abc"));
  ASSERT_EQ(received.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the receive after the cancel";
  EXPECT_EQ(received.get(), 3);
}

// The cancelled accept loop closed its listening socket and ended its count: the port
// refuses, and a new start serves and is stopped by ServerBasicNetExit with 0.
void CancelAnAcceptLoop(QuenlinkApi& api) {
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  int port = FreePort();
  ASSERT_NE(port, 0);
  api.ServerSetListenPort(port);
  ASSERT_NO_FATAL_FAILURE(CancelWhileBlocked([&] { api.ServerStartUp(); }));
  EXPECT_FALSE(ConnectTo(port).valid()) << "the cancelled loop's port still listens";
  std::future<int> startup;
  int next_port = ServeOnFreePort(api, &startup);
  ASSERT_NE(next_port, 0);
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(next_port);
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  EXPECT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire());
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  ASSERT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(startup.get(), 0);
}

// A connect to a listener whose queue is full waits for the handshake; cancelled, its
// socket is closed (no descriptor left), and the next connect succeeds.
void CancelAConnect(QuenlinkApi& api) {
  RawSocket full = Listen(0), open = Listen(0);
  ASSERT_TRUE(full.valid());
  ASSERT_TRUE(open.valid());
  ASSERT_EQ(::listen(full.get(), 0), 0);
  RawSocket queued = ConnectTo(full.Port());
  ASSERT_TRUE(queued.valid());
  api.ClientSetConnectPort(full.Port());
  long handles = OpenHandleCount();
  ASSERT_NO_FATAL_FAILURE(CancelWhileBlocked([&] { api.ClientNetConnect(Loopback()); }));
  EXPECT_EQ(OpenHandleCount(), handles) << "descriptors after the cancelled connect";
  api.ClientSetConnectPort(open.Port());
  EXPECT_EQ(api.ClientNetConnect(Loopback()), 0);
}

// A host thread cancelled in a blocking export: the process goes on, the library serves
// the next call, and the unload finds no thread inside (it logs no wait) and leaves no
// descriptor behind.
void CancelAHostThread(const CancelCase& which) { RunThenUnloadLeavingNothing(which.run); }

// A callback that stays until the test lets it go: its connection thread keeps the unload waiting.
std::atomic<bool> g_in_held_callback{false}, g_held_callback_released{false};
int HeldEcho(std::uint8_t*) {
  g_in_held_callback = true;
  test_support::WaitUntil([] { return g_held_callback_released.load(); }, "the test to release the callback");
  return 0;
}

// The thread that unloads the library is cancelled while the unload waits for a connection
// thread (its wait is a cancellation point): the process goes on, that thread ends, and the
// loader is free for the next load.
void CancelTheUnloadWhileItWaits() {
  WinsockStart start;
  // The first cancel of a process loads the C library's unwinder, which waits for the loader
  // lock an unload holds: that one comes first.
  ASSERT_NO_FATAL_FAILURE(CancelWhileBlocked([] { pause(); }));
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  CallbackParam record = {HeldEcho, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  ASSERT_TRUE(test_support::WaitUntil([] { return g_in_held_callback.load(); }, "the callback to run"));
  test_support::LogWatch watch;
  HostCall unload{[&] { library.reset(); }};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunHostCall, &unload), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the unload waits up to 5 s for the callback
  EXPECT_FALSE(unload.returned) << "the unload did not wait for the connection thread";
  ASSERT_EQ(pthread_cancel(thread), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_held_callback_released = true;
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 20;
  ASSERT_EQ(pthread_timedjoin_np(thread, nullptr, &deadline), 0) << "the cancelled unload did not end";
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), "ERROR net_protocol::UnloadQuenlink:"), 0) << "the unload waited";
  std::future<bool> loaded_again =
      std::async(std::launch::async, [] { return DynamicLibrary(QuenlinkPath()).loaded(); });
  ASSERT_EQ(loaded_again.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the next load";
  EXPECT_TRUE(loaded_again.get());
}

// The descriptor of this process's end of a connection between local ports (-1: none).
int ConnectionBetween(int local_port, int remote_port) {
  int found = -1;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      int fd = std::atoi(entry->d_name);
      sockaddr_in local = {}, remote = {};
      socklen_t length = sizeof(local), remote_length = sizeof(remote);
      if (entry->d_name[0] == '.' || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
          getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0)
        continue;
      if (ntohs(local.sin_port) == local_port && ntohs(remote.sin_port) == remote_port) found = fd;
    }
    closedir(fds);
  }
  return found;
}

// A callback that forks at its first frame: the child goes on from the callback, back into
// its copy of the library, whose connection thread is now the child's only thread. Before
// it returns there, the child puts a connection of its own (to the test's spy) under the
// number of the served connection, where that thread's reply or close would land, and then
// does the case's own work.
struct CallbackFork {
  std::atomic<pid_t> child{-1};
  int server_port = 0, peer_port = 0, spy_port = 0;
  void (*in_child)() = nullptr;  // on the child's only thread, before the callback returns
};
CallbackFork g_callback_fork;
DynamicLibrary* g_child_library = nullptr;  // the child's copy of it

// The child's exit under LeakSanitizer (see EndTheChild): this handler, registered after the
// check's, runs before it, at the exit of the child's last thread, past its routine.
void UnloadAndEndWithoutTheLeakCheck() {
  g_child_library->Unload();
  _exit(0);
}

int ForkingEcho(std::uint8_t*) {
  if (g_callback_fork.child.load() != -1) return 0;  // the first frame only
  int served = ConnectionBetween(g_callback_fork.server_port, g_callback_fork.peer_port);
  pid_t child = fork();
  if (child != 0) {
    g_callback_fork.child = child;
    return 0;
  }
  RawSocket spy = ConnectTo(g_callback_fork.spy_port);
  if (served < 0 || !spy.valid() || dup2(static_cast<int>(spy.get()), served) != served) _exit(20);
  spy.Close();  // the spy's connection is under the served number alone
  if (kAddressSanitizer) atexit(UnloadAndEndWithoutTheLeakCheck);
  if (g_callback_fork.in_child) g_callback_fork.in_child();
  return 0;
}

// The spy's connection from the child: what the child sent on it until its end closed it.
std::string WhatTheSpyGot(const RawSocket& spy_listening) {
  pollfd waiting = {static_cast<int>(spy_listening.get()), POLLIN, 0};
  if (poll(&waiting, 1, 20000) != 1) return "(the child never connected to the spy)";
  RawSocket spied = RawSocket(spy_listening.get()).Accept();
  RawSocket(spy_listening.get()).Release();
  std::string received;
  char buffer[4096];
  for (;;) {
    pollfd entry = {static_cast<int>(spied.get()), POLLIN, 0};
    if (poll(&entry, 1, 20000) != 1) return received + "(and the connection still open after 20 s)";
    ssize_t got = ::recv(static_cast<int>(spied.get()), buffer, sizeof(buffer), 0);
    if (got <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

// The host forks in its callback and the child returns into the library: the parent's peer
// gets its one reply from the parent; the child's copy of the connection thread sends
// nothing and closes nothing of the child's (the spy sees nothing but the child's end),
// logs no error, and the child's exit (its unload) waits for no thread. The parent serves on.
void ForkInTheCallbackAndLetTheChildReturn(void (*in_child)()) {
  WinsockStart start;
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  g_child_library = &library;
  QuenlinkApi api = ExportsOf(library);
  CallbackParam record = {ForkingEcho, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  RawSocket spy_listening = Listen(0);
  ASSERT_TRUE(spy_listening.valid());
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.valid());
  g_callback_fork.server_port = port;
  g_callback_fork.peer_port = peer.Port();
  g_callback_fork.spy_port = spy_listening.Port();
  g_callback_fork.in_child = in_child;
  test_support::LogWatch watch;
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  ASSERT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the parent's reply";
  ASSERT_TRUE(test_support::WaitUntil([] { return g_callback_fork.child.load() > 0; }, "the callback to fork"));
  EXPECT_EQ(WaitForEnd(g_callback_fork.child, 60), "exited 0")
      << "the child that returned from the callback (20: no spy, others: the case's own)";
  EXPECT_EQ(WhatTheSpyGot(spy_listening), "") << "what the child sent under the served connection's number";
  std::vector<std::string> logged = watch.NewEntries();
  for (const char* error : {"ERROR net_protocol::UnloadQuenlink:", "ERROR basic_net_server::CBasicNetServer::CloseSocket:",
                            "ERROR basic_net_server::ServerPacketProcess:send failed"})
    EXPECT_EQ(CountPrefixed(logged, error), 0) << "the child logged " << error;
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  EXPECT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the parent's next reply, alone";
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Threads of this process that have not ended (a thread group's first thread, ended before
// the others, stays listed until the process ends).
int LiveThreads() {
  int live = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      std::size_t name_end = line.rfind(')');
      live += name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
    }
    closedir(tasks);
  }
  return live;
}

int SocketsAndEventsIn(const std::string& folder);
int ServeAndConnectInTheChild(const QuenlinkApi& api);

// In the child's callback: a host thread of the child serves, connects, sends and receives,
// then unloads while the callback returns, which ends the child's first thread: the unload
// waits for that end, logs no error, and leaves no thread or descriptor of the library's.
// A load after that end logs to the same file, and its unload leaves nothing either. The
// thread's result is the child's exit status. Once the first thread has ended, /proc/self
// names no executable and no descriptor: the test looks at the thread's own entry.
std::atomic<bool> g_child_served{false};
void ServeThenUnloadOnAHostThreadOfTheChild() {
  const char* kOwnDescriptors = "/proc/thread-self/fd";
  test_support::LogWatch watch;
  int held = SocketsAndEventsIn(kOwnDescriptors);
  int threads = LiveThreads();  // this one (and qemu-user's own), as the host thread's end should leave it
  std::string library_path = QuenlinkPath();
  std::thread([watch, held, threads, kOwnDescriptors, library_path] {
    QuenlinkApi api = ExportsOf(*g_child_library);
    int result = ServeAndConnectInTheChild(api);
    g_child_served = true;
    if (result != 0) _exit(result);
    g_child_library->Unload();
    if (CountPrefixed(watch.NewEntries(), "ERROR net_protocol::UnloadQuenlink:") != 0) _exit(6);
    if (!test_support::WaitUntil([threads] { return LiveThreads() == threads; }, "the child's other threads to end"))
      _exit(7);
    {
      DynamicLibrary again(library_path);
      if (!again.loaded() || ExportsOf(again).ServerSetListenPort(QUENLINK_MAX_PORT) != 0) _exit(10);
      std::string logged = log_texts::Info(log_texts::scope::kSetServerListenPort,
                                           log_texts::Fill(log_texts::kListenPort, QUENLINK_MAX_PORT));
      if (CountEntries(watch.NewEntries(), logged) != 1) _exit(11);
    }
    _exit(SocketsAndEventsIn(kOwnDescriptors) == held ? 0 : 8);
  }).detach();
  if (!test_support::WaitUntil([] { return g_child_served.load(); }, "the child's host thread to serve", 40)) _exit(9);
}

// Descriptors of this process whose local port is port: a server's listening and accepted sockets.
int SocketsOnLocalPort(int port) {
  int count = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      int fd = std::atoi(entry->d_name);
      sockaddr_in address = {};
      socklen_t length = sizeof(address);
      if (entry->d_name[0] == '.' || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
      count += address.sin_family == AF_INET && ntohs(address.sin_port) == port;
    }
    closedir(fds);
  }
  return count;
}

// Peers connect, are served and close while the host forks again and again: no child holds
// a socket of the parent's server (one accepted, or closed, just as the fork came would keep
// the parent's connection open for as long as the child lives).
void ForkWhileConnectionsComeAndGo() {
  WinsockStart start;
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < 4; ++i)
    peers.emplace_back([&] {
      Frame frame = MakeFrame(16);
      while (!done) {
        RawSocket peer = ConnectTo(port);
        if (peer.SendBytes(frame.Wire()) && peer.ReceiveExactly(frame.Wire().size()) == frame.Wire()) ++served;
      }
    });
  int forks = 0, holding = 0;
  std::string failure;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < deadline && holding == 0 && failure.empty()) {
    pid_t child = fork();
    if (child == 0) _exit(SocketsOnLocalPort(port));
    if (child < 0) {
      failure = "fork failed";
      break;
    }
    ++forks;
    std::string end = WaitForEnd(child, 20);
    if (end != "exited 0") {
      if (end.compare(0, 7, "exited ") == 0)
        holding = std::atoi(end.c_str() + 7);
      else
        failure = end;
    }
  }
  done = true;
  for (std::thread& peer : peers) peer.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(holding, 0) << "sockets of the parent's server a child held, at fork " << forks << " with "
                        << served.load() << " peers served";
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A callback that tells the host which thread serves its peer.
std::atomic<bool> g_serving_thread_known{false};
pthread_t g_serving_thread;
int EchoNamingTheThread(std::uint8_t*) {
  g_serving_thread = pthread_self();
  g_serving_thread_known = true;
  return 0;
}

// The host cancels the thread that serves its peer (it learnt the thread in the callback)
// while that thread receives the second half of a frame: the library's own thread is not the
// host's to cancel, so the cancel does nothing: that peer gets its reply, the server serves
// the next peer, and the unload waits for nothing.
void CancelAConnectionThreadPartWayThroughAFrame() {
  WinsockStart start;
  long handles = OpenHandleCount();
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  CallbackParam record = {EchoNamingTheThread, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  Frame frame = MakeFrame(16);
  {
    RawSocket peer = ConnectTo(port);
    ASSERT_TRUE(peer.SendBytes(frame.Wire()));
    ASSERT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire());
    ASSERT_TRUE(g_serving_thread_known);
    ASSERT_TRUE(peer.SendBytes(frame.Wire().substr(0, 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the thread waits for the rest
    ASSERT_EQ(pthread_cancel(g_serving_thread), 0);
    ASSERT_TRUE(peer.SendBytes(frame.Wire().substr(20)));
    EXPECT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the reply after the cancel";
  }
  RawSocket next = ConnectTo(port);
  ASSERT_TRUE(next.SendBytes(frame.Wire()));
  EXPECT_EQ(next.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the next peer";
  next.Close();
  test_support::LogWatch watch;
  library.reset();
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), "ERROR net_protocol::UnloadQuenlink:"), 0) << "the unload waited";
  EXPECT_EQ(OpenHandleCount(), handles) << "descriptors after the unload";
}

// What the peer receives until the connection ends or nothing more comes for 2 s.
std::string DrainPeer(const RawSocket& peer) {
  std::string received;
  char buffer[65536];
  for (;;) {
    pollfd entry = {static_cast<int>(peer.get()), POLLIN, 0};
    if (poll(&entry, 1, 2000) <= 0) return received;
    ssize_t got = ::recv(static_cast<int>(peer.get()), buffer, sizeof(buffer), 0);
    if (got <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

// A host thread cancelled part way through the send of a 16 MiB frame (its peer reads
// nothing yet): the frame's start is on the connection. The next send must not follow it
// there, where the peer would read its bytes as the rest of the torn frame.
void TearASendThenSendAgain(const QuenlinkApi& api, const RawSocket& peer) {
  Frame big = MakeFrame(16 * 1024 * 1024, 'b');  // more than the two sockets buffer
  PacketItem big_item = big.Item();
  ASSERT_NO_FATAL_FAILURE(CancelWhileBlocked([&] { api.ClientSendPacket(&big_item); }));
  Frame small = MakeFrame(16, 's');
  PacketItem small_item = small.Item();
  int sent = api.ClientSendPacket(&small_item);
  std::string received = DrainPeer(peer);
  ASSERT_FALSE(received.empty()) << "the torn frame's start";
  ASSERT_LT(received.size(), big.Wire().size() + small.Wire().size()) << "the whole frame went";
  std::string wire = big.Wire();
  std::size_t same = static_cast<std::size_t>(
      std::mismatch(received.begin(), received.end(), wire.begin()).first - received.begin());
  EXPECT_EQ(same, received.size()) << "the peer read other bytes inside the torn frame, from this offset of "
                                   << received.size() << " (the next send returned " << sent << ")";
  EXPECT_EQ(sent, 1) << "the next send reported success on the torn connection";
}

// The send is torn in this process, or in a child forked once the client was connected,
// on its copy of the connection (the parent leaves the connection to it meanwhile).
void CancelASendPartWayThroughAFrame(bool in_forked_child) {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  int small_buffer = 4096;
  ASSERT_EQ(setsockopt(static_cast<int>(listening.get()), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof(small_buffer)), 0);
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  api.ClientSetConnectPort(listening.Port());
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
  RawSocket peer = listening.Accept();
  ASSERT_TRUE(peer.valid());
  if (!in_forked_child) {
    TearASendThenSendAgain(api, peer);
    return;
  }
  EXPECT_EQ(InChild([&] { TearASendThenSendAgain(api, peer); }, 60), "exited 0") << "in the forked child";
  // The child read the torn frame up to the connection's end: the parent's frame must not follow it.
  Frame small = MakeFrame(16, 'p');
  PacketItem small_item = small.Item();
  EXPECT_EQ(api.ClientSendPacket(&small_item), 1) << "the parent's send on the torn connection";
  EXPECT_EQ(DrainPeer(peer), "") << "the parent's frame followed the child's torn one";
}

// More host threads than the records made at load, blocked in ClientRecivePacket, are all
// cancelled and the library unloaded at once, without waiting for them to end: the unload
// counts each as left once it has exited, and waits out no bound.
void CancelManyReceivesThenUnloadAtOnce() {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  long handles = OpenHandleCount();
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  api.ClientSetConnectPort(listening.Port());
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
  RawSocket peer = listening.Accept();
  ASSERT_TRUE(peer.valid());
  constexpr int kThreads = 80;
  std::vector<std::unique_ptr<HostCall>> calls;
  std::vector<pthread_t> threads(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    calls.push_back(std::make_unique<HostCall>());
    calls.back()->call = [&api] {
      char buffer[8];
      api.ClientRecivePacket(buffer, sizeof(buffer));
    };
    ASSERT_EQ(pthread_create(&threads[i], nullptr, RunHostCall, calls.back().get()), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // time to block
  for (pthread_t thread : threads) ASSERT_EQ(pthread_cancel(thread), 0);
  test_support::LogWatch watch;
  library.reset();
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), "ERROR net_protocol::UnloadQuenlink:"), 0) << "the unload waited";
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 20;
  for (pthread_t thread : threads) ASSERT_EQ(pthread_timedjoin_np(thread, nullptr, &deadline), 0);
  peer.Close();
  EXPECT_EQ(OpenHandleCount(), handles) << "descriptors after the unload";
}

// The child's own round: serves on a port of its own, connects its client there (closing
// its copy of the parent's connection), sends and receives a frame; 0 when all went.
int ServeAndConnectInTheChild(const QuenlinkApi& api) {
  auto* startup = new std::future<int>;  // kept: its end would wait for the start, which the unload ends
  int port = ServeOnFreePort(api, startup);
  if (port == 0) return 2;
  api.ClientSetConnectPort(port);
  if (api.ClientNetConnect(Loopback()) != 0) return 3;
  Frame frame = MakeFrame(16);
  PacketItem item = frame.Item();
  if (api.ClientSendPacket(&item) != 0) return 4;
  std::string reply(frame.Wire().size(), '\0');
  if (api.ClientRecivePacket(&reply[0], static_cast<int>(reply.size())) <= 0) return 5;
  return 0;
}

// Forked while a parent's thread is in each blocking export (its accept loop, a connection
// thread in its receive, a host thread in ClientRecivePacket): the child serves, connects,
// sends and receives on its own, and so does a grandchild it forks in turn; each unloads at
// its exit. The parent's server, connection and client go on as before.
void ForkWhileEachExportRunsAndServeInChildAndGrandchild() {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  Frame frame = MakeFrame(16);
  RawSocket served = ConnectTo(port);
  ASSERT_TRUE(served.SendBytes(frame.Wire()));
  ASSERT_EQ(served.ReceiveExactly(frame.Wire().size()), frame.Wire());
  api.ClientSetConnectPort(listening.Port());
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
  RawSocket client_peer = listening.Accept();
  ASSERT_TRUE(client_peer.valid());
  char reply[5] = {};
  std::future<int> received = std::async(std::launch::async, [&] { return api.ClientRecivePacket(reply, 5); });
  ASSERT_NE(received.wait_for(std::chrono::milliseconds(300)), std::future_status::ready) << "the receive blocks";
  pid_t child = fork();
  if (child == 0) {
    alarm(60);
    int result = ServeAndConnectInTheChild(api);
    if (result != 0) _exit(result);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      int again = ServeAndConnectInTheChild(api);
      if (again != 0) _exit(10 + again);
      EndTheChild(&library);
    }
    if (WaitForEnd(grandchild, 40) != "exited 0") _exit(9);
    EndTheChild(&library);
  }
  ASSERT_GE(child, 0);
  EXPECT_EQ(WaitForEnd(child, 60), "exited 0")
      << "the child (2-5: its start, connect, send, receive failed; 9: the grandchild failed)";
  ASSERT_TRUE(served.SendBytes(frame.Wire()));
  EXPECT_EQ(served.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the parent's served peer";
  EXPECT_TRUE(client_peer.SendBytes("reply"));
  ASSERT_EQ(received.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(received.get(), 5) << "the parent's receive";
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A child that unloads its copy of the library at once and loads it again (a worker that
// reloads its plug-ins) serves, connects and forks a grandchild that does the same; the
// parent's server goes on serving its peer throughout.
void ReloadInTheChildThenForkAGrandchild() {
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
  RawSocket served = ConnectTo(port);
  ASSERT_TRUE(served.SendBytes(frame.Wire()));
  ASSERT_EQ(served.ReceiveExactly(frame.Wire().size()), frame.Wire());
  pid_t child = fork();
  if (child == 0) {
    alarm(60);
    library->Unload();
    DynamicLibrary again(QuenlinkPath());
    if (!again.loaded()) _exit(2);
    QuenlinkApi fresh = ExportsOf(again);
    fresh.ServerRegistCallbackParam(&record);
    int result = ServeAndConnectInTheChild(fresh);
    if (result != 0) _exit(10 + result);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      int again_result = ServeAndConnectInTheChild(fresh);
      if (again_result != 0) _exit(20 + again_result);
      EndTheChild(&again);
    }
    std::string end = WaitForEnd(grandchild, 40);
    if (end != "exited 0") _exit(end.compare(0, 7, "exited ") == 0 ? std::atoi(end.c_str() + 7) : 9);
    EndTheChild(&again);
  }
  ASSERT_GE(child, 0);
  EXPECT_EQ(WaitForEnd(child, 60), "exited 0")
      << "the child (2: no reload; 12-15: its start, connect, send, receive failed; 22-25 the grandchild's; "
         "9: the grandchild hung or was killed)";
  ASSERT_TRUE(served.SendBytes(frame.Wire()));
  EXPECT_EQ(served.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the parent's served peer";
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Host threads log through the library (each ClientSetConnectPort writes a line) while the
// host forks again and again: each child finds the log's locks free and logs, connects and
// ends at once.
void ForkWhileOtherThreadsLog() {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  std::atomic<bool> done{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 6; ++i)
    loggers.emplace_back([&] {
      while (!done) api.ClientSetConnectPort(listening.Port());
    });
  std::string failure;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  for (int forks = 0; std::chrono::steady_clock::now() < deadline && failure.empty(); ++forks) {
    pid_t child = fork();
    if (child == 0) {
      alarm(10);
      api.ClientSetConnectPort(listening.Port());
      _exit(api.ClientNetConnect(Loopback()) == 0 ? 0 : 2);
    }
    if (child < 0) {
      failure = "fork failed";
      break;
    }
    std::string end = WaitForEnd(child, 20);
    if (end != "exited 0") failure = "child " + std::to_string(forks) + " " + end;
    else listening.Accept();  // the child's connection, out of the listener's queue
  }
  done = true;
  for (std::thread& logger : loggers) logger.join();
  EXPECT_EQ(failure, "") << "(killed by signal 14: the child waited for a lock; exited 2: its connect failed)";
}

// A host thread whose cancel is pending (deferred, no cancellation point reached yet) forks
// while the library serves, so the child has the library's descriptors to close. fork is no
// cancellation point: it returns in both processes, and the cancel acts at the parent's next
// point. Exit status 7 is the child's own, after its fork returned.
void ForkWithACancelPending() {
  WinsockStart start;
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  std::atomic<pid_t> forked{-1};
  HostCall host_call{[&] {
    pthread_cancel(pthread_self());
    pid_t child = fork();
    if (child == 0) _exit(7);
    forked = child;
    pthread_testcancel();
  }};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunHostCall, &host_call), 0);
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 20;
  void* result = nullptr;
  ASSERT_EQ(pthread_timedjoin_np(thread, &result, &deadline), 0) << "the forking thread did not end";
  EXPECT_EQ(result, PTHREAD_CANCELED) << "the cancel was lost";
  ASSERT_GT(forked.load(), 0) << "fork did not return in the parent";
  EXPECT_EQ(WaitForEnd(forked, 30), "exited 7") << "the child (exited 0: its thread was cancelled inside fork)";
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  EXPECT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the parent's server after the fork";
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// The host's own fork handler, registered before the library's (so its prepare runs after
// the library's, with the cancel held off): it cancels the forking thread there, so the
// cancel is pending across the fork.
std::atomic<bool> g_cancel_in_fork{false};
void CancelTheForkingThread() {
  if (g_cancel_in_fork.exchange(false)) pthread_cancel(pthread_self());
}

// This process's children (their parent is this process), from /proc.
std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> children;
  DIR* folder = opendir("/proc");
  if (!folder) return children;
  while (dirent* entry = readdir(folder)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + after_name + 1, " %c %d", &state, &parent) == 2 && parent == getpid())
      children.push_back(pid);
  }
  closedir(folder);
  return children;
}

// A host thread of asynchronous type whose cancel comes while it is in fork (the library's
// handlers hold it off): as for the unload, the cancel must act after fork returns, not where
// the handlers give the type back: an unwind from inside fork leaves the host without fork's
// result (or ends the process, where a frame on the way has a destructor), unwinds the child's
// only thread out of fork, and skips the handlers after the library's: those of the disk
// library, loaded later, whose log then stays held. Fork's own machinery must be whole too.
void ForkWithAnAsynchronousCancelComingInTheFork() {
  pthread_atfork(CancelTheForkingThread, nullptr, nullptr);
  WinsockStart start;
  // Unloaded only when the fork was whole: an unload waits for the locks left held.
  struct UnloadedIfWhole {
    DynamicLibrary* library;
    ~UnloadedIfWhole() {
      if (!testing::Test::HasFailure()) delete library;
    }
  } network{new DynamicLibrary(QuenlinkPath())},
      disk{new DynamicLibrary(test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("tivolan")))};
  ASSERT_TRUE(network.library->loaded()) << network.library->load_error();
  ASSERT_TRUE(disk.library->loaded()) << disk.library->load_error();
  auto refused_lookup =
      disk.library->Get<int32_t (*)(const char*, uint32_t*, uint8_t*)>("VDSGetVolumeUniqueIdByVolumePathName");
  ASSERT_NE(refused_lookup, nullptr);
  HostCall host_call{[] {
    g_cancel_in_fork = true;
    pid_t child = fork();
    if (child == 0) _exit(7);
    pthread_testcancel();
  }};
  g_host_cancel_type = PTHREAD_CANCEL_ASYNCHRONOUS;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunHostCall, &host_call), 0);
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 20;
  void* result = nullptr;
  ASSERT_EQ(pthread_timedjoin_np(thread, &result, &deadline), 0) << "the forking thread did not end";
  EXPECT_EQ(result, PTHREAD_CANCELED) << "the cancel was lost";
  std::vector<pid_t> children = ChildProcesses();
  ASSERT_EQ(children.size(), 1u) << "the forked child";
  EXPECT_EQ(WaitForEnd(children[0], 10), "exited 7")
      << "the child (exited 0: its thread was cancelled inside fork; did not end: its exit waited for a lock)";
  // Each on a thread of its own, as either may wait for good: a disk export that logs, and the next fork.
  std::packaged_task<int32_t()> logged([refused_lookup] { return refused_lookup(nullptr, nullptr, nullptr); });
  std::future<int32_t> logged_result = logged.get_future();
  std::thread(std::move(logged)).detach();
  EXPECT_EQ(logged_result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the disk library's export waited for its log, held since the fork";
  std::packaged_task<pid_t()> next_fork([] {
    pid_t child = fork();
    if (child == 0) _exit(0);
    return child;
  });
  std::future<pid_t> forked = next_fork.get_future();
  std::thread(std::move(next_fork)).detach();
  ASSERT_EQ(forked.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the next fork waited";
  EXPECT_EQ(WaitForEnd(forked.get(), 10), "exited 0");
}

// Forked while another thread's unload waits for a connection thread held in its callback:
// the child connects its client and exits (its exit ends its copy of the library), and the
// parent's unload finishes once the callback is let go.
void ForkWhileTheUnloadWaits() {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  CallbackParam record = {HeldEcho, 0};
  api.ServerRegistCallbackParam(&record);
  std::future<int> startup;
  int port = ServeOnFreePort(api, &startup);
  ASSERT_NE(port, 0);
  Frame frame = MakeFrame(16);
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  ASSERT_TRUE(test_support::WaitUntil([] { return g_in_held_callback.load(); }, "the callback to run"));
  HostCall unload{[&] { library.reset(); }};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunHostCall, &unload), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the unload waits up to 5 s for the callback
  EXPECT_FALSE(unload.returned) << "the unload did not wait for the connection thread";
  pid_t child = fork();
  if (child == 0) {
    alarm(30);
    api.ClientSetConnectPort(listening.Port());
    int connected = api.ClientNetConnect(Loopback());
    // Under AddressSanitizer the child's exit is not checked for leaks (EndTheChild): its
    // copy of the library is part way through the parent's unload, which it cannot finish.
    if (kAddressSanitizer) _exit(connected == 0 ? 0 : 2);
    std::exit(connected == 0 ? 0 : 2);
  }
  g_held_callback_released = true;
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 20;
  EXPECT_EQ(pthread_timedjoin_np(thread, nullptr, &deadline), 0) << "the parent's unload did not end";
  ASSERT_GE(child, 0);
  EXPECT_EQ(WaitForEnd(child, 40), "exited 0") << "the child (2: its connect failed, signal 14: it hung)";
}

// A host thread of asynchronous type whose cancel comes once the export has given it its
// type and state back, while it still runs the export's last step (the held copy holds it
// there, spinning through no cancellation point, as a busy machine may hold it between the
// restore and the stub's jump): it unwinds from there, and the unload must count it as left.
std::atomic<bool> g_at_last_step{false};
void SpinAtTheLastStep() {
  g_at_last_step = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) sched_yield();
}

void CancelAnAsynchronousHostAtItsLastStep() {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  auto library = std::make_unique<DynamicLibrary>(
      test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("quenlink_held")));
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  auto set_last_step = library->Get<void (*)(void (*)())>("HeldQuenlinkSetLastStep");
  ASSERT_NE(set_last_step, nullptr);
  api.ClientSetConnectPort(listening.Port());
  set_last_step(SpinAtTheLastStep);
  HostCall host_call{[&] {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    api.ClientNetConnect(Loopback());
  }};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunHostCall, &host_call), 0);
  ASSERT_TRUE(test_support::WaitUntil([] { return g_at_last_step.load(); }, "the connect to reach its last step"));
  ASSERT_EQ(pthread_cancel(thread), 0);
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 20;
  void* result = nullptr;
  ASSERT_EQ(pthread_timedjoin_np(thread, &result, &deadline), 0) << "the cancelled thread did not end";
  EXPECT_EQ(result, PTHREAD_CANCELED) << "the cancel did not act at the last step";
  set_last_step(nullptr);
  test_support::LogWatch watch;
  library.reset();
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), "ERROR net_protocol::UnloadQuenlink:"), 0)
      << "the unload waited for the cancelled thread";
}

// The host cancels the thread in ServerStartUp's accept loop at the moment another thread
// stops the server (a stopped server starts no more in its load): the start ends by one or
// the other, its port is closed, and the unload finds nothing left inside or open.
void CancelAnAcceptLoopAsItIsStopped(QuenlinkApi& api) {
  CallbackParam record = {Echo, 0};
  api.ServerRegistCallbackParam(&record);
  int port = FreePort();
  ASSERT_NE(port, 0);
  api.ServerSetListenPort(port);
  HostCall start{[&] { api.ServerStartUp(); }};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, RunHostCall, &start), 0);
  ASSERT_TRUE(test_support::WaitUntil([&] { return ConnectTo(port).valid(); }, "the start to listen"));
  std::thread stopper([&] { api.ServerBasicNetExit(); });
  ASSERT_EQ(pthread_cancel(thread), 0);
  stopper.join();
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 20;
  ASSERT_EQ(pthread_timedjoin_np(thread, nullptr, &deadline), 0) << "the start did not end";
  EXPECT_FALSE(ConnectTo(port).valid()) << "the port still listens";
}

// The same with the disk library's lines: host threads call one of its exports that logs
// (a refusal of a null argument, which touches no disk) while the host forks: each child
// logs, connects and ends through the network library at once.
void ForkWhileTheDiskLibraryLogs() {
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  DynamicLibrary disk_library(test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("tivolan")));
  ASSERT_TRUE(disk_library.loaded()) << disk_library.load_error();
  auto refused_lookup =
      disk_library.Get<int32_t (*)(const char*, uint32_t*, uint8_t*)>("VDSGetVolumeUniqueIdByVolumePathName");
  ASSERT_NE(refused_lookup, nullptr);
  DynamicLibrary library(QuenlinkPath());
  ASSERT_TRUE(library.loaded()) << library.load_error();
  QuenlinkApi api = ExportsOf(library);
  std::atomic<bool> done{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 6; ++i)
    loggers.emplace_back([&] {
      while (!done) refused_lookup(nullptr, nullptr, nullptr);
    });
  std::string failure;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  for (int forks = 0; std::chrono::steady_clock::now() < deadline && failure.empty(); ++forks) {
    pid_t child = fork();
    if (child == 0) {
      alarm(10);
      api.ClientSetConnectPort(listening.Port());
      _exit(api.ClientNetConnect(Loopback()) == 0 ? 0 : 2);
    }
    if (child < 0) {
      failure = "fork failed";
      break;
    }
    std::string end = WaitForEnd(child, 20);
    if (end != "exited 0") failure = "child " + std::to_string(forks) + " " + end;
    else listening.Accept();
  }
  done = true;
  for (std::thread& logger : loggers) logger.join();
  EXPECT_EQ(failure, "") << "(killed by signal 14: the child waited for a lock; exited 2: its connect failed)";
}

constexpr CancelCase kCancelAReceive = {"ClientRecivePacket", CancelAReceive};
constexpr CancelCase kCancelsOfAnAsynchronousHost[] = {
    {"ClientRecivePacket", CancelAReceive},
    {"ServerStartUp", CancelAnAcceptLoop},
    {"ClientNetConnect", CancelAConnect},
};
constexpr CancelCase kCancelAStartOrAConnect[] = {
    {"ServerStartUp", CancelAnAcceptLoop},
    {"ClientNetConnect", CancelAConnect},
};

}  // namespace

TEST(Fork, AHostThreadCancelledInAReceiveEndsAloneAndLeavesTheLibraryWhole) {
  EXPECT_EQ(InChild([] { CancelAHostThread(kCancelAReceive); }), "exited 0");
}

TEST(Fork, AHostThreadCancelledInAStartOrAConnectEndsAloneAndLeavesTheLibraryWhole) {
  for (const CancelCase& which : kCancelAStartOrAConnect) {
    EXPECT_EQ(InChild([&which] { CancelAHostThread(which); }), "exited 0") << which.name;
  }
}

TEST(Fork, AThreadCancelledWhileItsUnloadWaitsEndsAloneAndLeavesTheLoaderFree) {
  EXPECT_EQ(InChild(CancelTheUnloadWhileItWaits), "exited 0");
}

// GCC 12's ThreadSanitizer ends a thread's own state when its routine returns: in a child
// forked on a thread other than the first, the exit the C library runs after that last
// thread's routine then crashes in the sanitizer's allocator (a program of one fork does it).
constexpr const char* kLastThreadsExitUnderThreadSanitizer =
    "a forked child's exit after its last thread's routine returns crashes ThreadSanitizer";

TEST(Fork, AChildForkedInACallbackThatReturnsIntoTheLibraryEndsWithoutWaiting) {
  if (kThreadSanitizer) GTEST_SKIP() << kLastThreadsExitUnderThreadSanitizer;
  EXPECT_EQ(InChild([] { ForkInTheCallbackAndLetTheChildReturn(nullptr); }), "exited 0");
}

TEST(Fork, AChildForkedInACallbackServesConnectsAndUnloadsOnItsOwnThreads) {
  // ThreadSanitizer refuses new threads in a child forked from a process with threads.
  if (kThreadSanitizer) GTEST_SKIP() << "threads after a fork of a process with threads";
  EXPECT_EQ(InChild([] { ForkInTheCallbackAndLetTheChildReturn(ServeThenUnloadOnAHostThreadOfTheChild); }),
            "exited 0")
      << "(in the child: 2-5 its start, connect, send, receive failed; 6: its unload waited; 7: a thread was "
         "left; 8: a descriptor was left; 9: the host thread did not serve; 10: the next load failed; 11: it did not "
         "log)";
}

TEST(Fork, AChildForkedWhilePeersComeAndGoHoldsNoneOfTheParentsSockets) {
  EXPECT_EQ(InChild(ForkWhileConnectionsComeAndGo), "exited 0");
}

TEST(Fork, AConnectionThreadTheHostCancelsPartWayThroughAFrameServesOn) {
  EXPECT_EQ(InChild(CancelAConnectionThreadPartWayThroughAFrame), "exited 0");
}

TEST(Fork, AHostThreadCancelledPartWayThroughASendLeavesNoTornFrameForTheNext) {
  EXPECT_EQ(InChild([] { CancelASendPartWayThroughAFrame(false); }), "exited 0");
}

TEST(Fork, AHostThreadCancelledPartWayThroughASendInAForkedChildLeavesNoTornFrameForTheNext) {
  EXPECT_EQ(InChild([] { CancelASendPartWayThroughAFrame(true); }), "exited 0");
}

TEST(Fork, ManyHostThreadsCancelledInReceivesRightBeforeTheUnloadAreCountedAsLeft) {
  EXPECT_EQ(InChild(CancelManyReceivesThenUnloadAtOnce), "exited 0");
}

TEST(Fork, AChildAndAGrandchildForkedWhileEachExportRunsServeOnTheirOwn) {
  // ThreadSanitizer refuses new threads in a child forked from a process with threads.
  if (kThreadSanitizer) GTEST_SKIP() << "threads after a fork of a process with threads";
  EXPECT_EQ(InChild(ForkWhileEachExportRunsAndServeInChildAndGrandchild), "exited 0");
}

TEST(Fork, AChildForkedWhileOtherThreadsLogFindsTheLogFree) {
  // GCC 12's AddressSanitizer holds none of its allocator's locks across a fork: a child
  // forked while the other threads allocate for their lines may wait for good in its own
  // first allocation (seen in its stack: SizeClassAllocator64::GetFromAllocator).
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator is not held across a fork";
  EXPECT_EQ(InChild(ForkWhileOtherThreadsLog), "exited 0");
}

TEST(Fork, AProgramSpawnedWhileServingHoldsNoneOfTheLibrarysConnections) {
  for (bool by_vfork : {false, true})
    EXPECT_EQ(InChild([by_vfork] { SpawnWhileServingThenUnload(by_vfork); }), "exited 0")
        << (by_vfork ? "vfork" : "posix_spawn");
}

TEST(Fork, AChildForkedWhileTheParentReceivesConnectsWithoutWaitingForIt) {
  EXPECT_EQ(InChild(ConnectInTheChildWhileTheParentReceives), "exited 0");
}

TEST(Fork, AChildThatServesAfterTheForkHasItsServerStoppedByItsUnload) {
  EXPECT_EQ(InChild(ForkThenServeAndUnloadInTheChild), "exited 0");
}

TEST(Fork, AChildThatReceivesAfterTheForkHasItsReceiveEndedByItsUnload) {
  EXPECT_EQ(InChild(ForkThenReceiveAndUnloadInTheChild), "exited 0");
}

TEST(Fork, AChildThatExitsLeavesTheParentsServerAndClientAsTheyWere) {
  EXPECT_EQ(InChild(ServeForkAndLetTheChildExit), "exited 0");
}

TEST(Fork, AChildThatConnectsOrEndsItsCopyOfTheClientLeavesTheParentsConnection) {
  for (bool connect_elsewhere : {true, false})
    EXPECT_EQ(InChild([connect_elsewhere] { ChildClosesItsCopyOfTheClient(connect_elsewhere); }), "exited 0")
        << (connect_elsewhere ? "ClientNetConnect elsewhere" : "ClientBasicNetExit");
}

TEST(Fork, AThreadWithItsCancelPendingForksAndFindsForkReturnedInTheChild) {
  EXPECT_EQ(InChild(ForkWithACancelPending), "exited 0");
}

TEST(Fork, AnAsynchronousThreadWhoseCancelComesInTheForkLeavesTheForkWhole) {
  EXPECT_EQ(InChild(ForkWithAnAsynchronousCancelComingInTheFork, 60), "exited 0");
}

TEST(Fork, AChildForkedWhileTheUnloadWaitsConnectsAndEnds) {
  EXPECT_EQ(InChild(ForkWhileTheUnloadWaits), "exited 0");
}

// Known and left: from the export's restore of an asynchronous type to the C library's store
// of the telling (the last step, the stub's jump, strtol) a cancel unwinds with the record
// untold, and the unload waits out its bound. The restore cannot come after the telling,
// which runs in the host's frame, and a thread-specific value set before it would be posted
// at a later exit onto a record reused or unmapped by then.
TEST(Fork, DISABLED_AnAsynchronousHostThreadCancelledAtItsExportsLastStepIsCountedAsLeft) {
  EXPECT_EQ(InChild(CancelAnAsynchronousHostAtItsLastStep), "exited 0");
}

TEST(Fork, AChildThatReloadsTheLibraryServesAndSoDoesItsGrandchild) {
  if (kThreadSanitizer) GTEST_SKIP() << "threads after a fork of a process with threads";
  EXPECT_EQ(InChild(ReloadInTheChildThenForkAGrandchild), "exited 0");
}

TEST(Fork, AnAsynchronousHostThreadCancelledInABlockingExportEndsAloneAndLeavesTheLibraryWhole) {
  for (const CancelCase& which : kCancelsOfAnAsynchronousHost) {
    EXPECT_EQ(InChild([&which] {
                g_host_cancel_type = PTHREAD_CANCEL_ASYNCHRONOUS;
                CancelAHostThread(which);
              }),
              "exited 0")
        << which.name;
  }
}

// The unloading thread, of asynchronous type, cancelled while the unload waits: the cancel
// must act after the unload, not inside the loader, whose lock the next load waits for.
TEST(Fork, AnAsynchronousThreadCancelledWhileItsUnloadWaitsLeavesTheLoaderFree) {
  EXPECT_EQ(InChild([] {
              g_host_cancel_type = PTHREAD_CANCEL_ASYNCHRONOUS;
              CancelTheUnloadWhileItWaits();
            }),
            "exited 0");
}

TEST(Fork, AnAcceptLoopCancelledAsItIsStoppedEndsAndLeavesNothingToTheUnload) {
  // GCC 12's runtime stops seeing the locks of a thread cancelled in a blocking call: the
  // loop's end, under the server's lock, is reported as racing with the stop under it.
  if (kThreadSanitizer) GTEST_SKIP() << "the cancelled thread's locks are not seen";
  EXPECT_EQ(InChild([] {
              for (int round = 0; round < 8 && !testing::Test::HasFailure(); ++round)
                RunThenUnloadLeavingNothing(CancelAnAcceptLoopAsItIsStopped);
            }),
            "exited 0");
}

TEST(Fork, AChildForkedWhileTheDiskLibraryLogsFindsTheLogFree) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator is not held across a fork";
  EXPECT_EQ(InChild(ForkWhileTheDiskLibraryLogs), "exited 0");
}
