// SPDX-License-Identifier: Apache-2.0
// Server cases that need a seam: a shorter full-table pause, short sends, a thread that
// cannot start, accepts that fail, a loop held at its end; and those that need two accept
// loops or a callback of their own. They drive the core's server with the test's raw
// sockets as peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/protocol.h"
#include "net/server.h"
#include "net/sockets.h"
#include "tests/common/log_texts.h"
#include "tests/net/net_test_support.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

using namespace net_test;
using namespace log_texts;
using basic_net_server::CBasicNetServer;

namespace {

// Moves at most 1000 bytes per call, as a blocking socket may.
int ShortSend(SOCKET s, WSABUF* buffers, DWORD, DWORD* sent, DWORD flags) {
  WSABUF part = {std::min<ULONG>(1000, buffers[0].len), buffers[0].buf};
  return platform::OsNetApi().WSASend(s, &part, 1, sent, flags);
}

bool NoThread(platform::ThreadRoutine, void*) { return false; }


std::atomic<int> g_accepted{0};

SOCKET CountedAccept(SOCKET s, sockaddr* address, int* length) {
  SOCKET accepted = platform::OsNetApi().accept(s, address, length);
  if (accepted != INVALID_SOCKET) ++g_accepted;
  return accepted;
}

platform::NetApi CountingNetApi(DWORD pause_ms) {
  platform::NetApi api = CountingStartsNetApi();
  api.accept = CountedAccept;
  api.full_table_pause_ms = pause_ms;
  return api;
}

// Waits (up to 20 seconds) until the count reaches `count`.
bool WaitForCount(const std::atomic<int>& counter, int count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (counter < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ServerCoreTest : public ::testing::Test {
 protected:
  explicit ServerCoreTest(const platform::NetApi& api = CountingNetApi(20)) : seam(api) {
    g_startups = g_cleanups = g_accepted = 0;
  }

  ~ServerCoreTest() override {
    if (startup.valid()) Stop();
  }

  void Start() {
    server.RegistCallback(Echo);
    port = StartOnFreePort(
        [this](int free_port) {
          server.SetServerListenPort(free_port);
          return std::async(std::launch::async, [this] { return net_protocol::ServerStartUp(server); });
        },
        &startup);
    ASSERT_NE(port, 0);
  }

  // True when the stop ended ServerStartUp promptly and every thread has left and ended.
  bool Stop() {
    net_protocol::ServerBasicNetExit(server);
    return startup.wait_for(std::chrono::seconds(20)) == std::future_status::ready && startup.get() == 0 &&
           server.WaitForThreadsToLeave(std::chrono::seconds(20)) && platform::OsNetApi().WaitForThreadsToEnd(20000);
  }

  // A peer that has been accepted and answered once.
  RawSocket ServedPeer(const Frame& frame) {
    RawSocket peer = ConnectTo(port);
    EXPECT_TRUE(peer.SendBytes(frame.Wire()));
    EXPECT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire());
    return peer;
  }

  // One more accept loop of the same server on a port of its own.
  int StartSecondLoop(std::future<int>* second) {
    return StartOnFreePort(
        [this](int free_port) {
          server.SetServerListenPort(free_port);
          return std::async(std::launch::async, [this] { return net_protocol::ServerStartUp(server); });
        },
        second);
  }

  WinsockStart start;
  test_support::ScopedInstall<platform::NetApi> seam;
  int port = 0;
  CBasicNetServer server;
  std::future<int> startup;
};

bool EndedWithZero(std::future<int>& startup) {
  return startup.wait_for(std::chrono::seconds(20)) == std::future_status::ready && startup.get() == 0;
}

// Two loops of one server: sixteen peers on the first port fill the table, so the peer on
// the second port waits, unserved, until one of the sixteen leaves; nothing is written past
// the table (the callback beside it still answers every peer).
TEST_F(ServerCoreTest, TwoAcceptLoopsShareTheOneTableOfSixteen) {
  Start();
  std::future<int> second;
  int second_port = StartSecondLoop(&second);
  ASSERT_NE(second_port, 0);
  Frame frame = MakeFrame(16);
  std::vector<RawSocket> peers;
  for (int i = 0; i < 16; ++i) peers.push_back(ServedPeer(frame));
  test_support::LogWatch watch;
  RawSocket waiting = ConnectTo(second_port);
  ASSERT_TRUE(waiting.SendBytes(frame.Wire()));
  // The second loop, waiting since it started, takes the connection but not into the table.
  ASSERT_TRUE(WaitForCount(g_accepted, 17));
  ASSERT_TRUE(WaitForEntry(watch, Info(scope::kServerStart, kAcceptSocketExhausted), 2));
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), Info(scope::kServerStart, Fill(kAcceptSuccessful))), 0);
  peers.front().Close();
  EXPECT_EQ(waiting.ReceiveExactly(frame.Wire().size()), frame.Wire());
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), Info(scope::kServerStart, Fill(kAcceptSuccessful))), 1);
  for (std::size_t i = 1; i < peers.size(); ++i) {
    ASSERT_TRUE(peers[i].SendBytes(frame.Wire()));
    EXPECT_EQ(peers[i].ReceiveExactly(frame.Wire().size()), frame.Wire()) << i;
  }
  EXPECT_TRUE(Stop());
  EXPECT_TRUE(EndedWithZero(second));
  EXPECT_EQ(g_startups, g_cleanups);
}

// A host callback that trusts the header: it answers with the header and as many payload
// bytes as payload_size says, unchanged. A first header byte 'w' asks instead for a reply
// of kWideReply bytes of 'W', longer than its request.
constexpr std::uint32_t kWideReply = 1 << 20;

int TrustingEcho(std::uint8_t* buffer) {
  std::uint32_t payload_size;
  std::memcpy(&payload_size, buffer + offsetof(PacketItem, payload_size), 4);
  std::uint32_t reply = std::min<std::uint32_t>(QUENLINK_MAX_PAYLOAD, payload_size) + QUENLINK_HEADER_SIZE;
  if (buffer[4] == 'w') {
    reply = kWideReply;
    std::memset(buffer + QUENLINK_HEADER_SIZE, 'W', reply - QUENLINK_HEADER_SIZE);
  }
  std::memcpy(buffer, &reply, 4);
  return 0;
}

// A header alone that claims a payload of `claimed` bytes it does not carry.
std::string LyingHeader(std::uint32_t claimed) {
  Frame frame = MakeFrame(0, 'l');
  frame.header.payload_size = claimed;
  return frame.Wire();
}

// What the trusting callback must send back for a request: the bytes that arrived, then zeros.
std::string RequestThenZeros(const std::string& request) {
  std::uint32_t payload_size = 0;
  if (request.size() >= QUENLINK_HEADER_SIZE)
    std::memcpy(&payload_size, request.data() + offsetof(PacketItem, payload_size), 4);
  std::string reply = request;
  reply.resize(QUENLINK_HEADER_SIZE + std::min<std::uint32_t>(QUENLINK_MAX_PAYLOAD, payload_size), '\0');
  std::memcpy(&reply[0], LengthField(static_cast<std::uint32_t>(reply.size())).data(), 4);
  return reply;
}

// Past the bytes a frame brought, the callback reads zeros: never an earlier connection's
// frame, an earlier frame's bytes or reply on the same connection, or the allocator's memory.
TEST_F(ServerCoreTest, PastTheReceivedBytesTheCallbackReadsZeros) {
  Start();
  server.RegistCallback(TrustingEcho);
  const std::string largest = MakeFrame(QUENLINK_MAX_PAYLOAD, 'x').Wire();
  Frame wide_request = MakeFrame(8, 'w');
  const std::string four_bytes = LengthField(4);
  struct Case {
    const char* what;
    std::string before;  // answered first; empty: none
    bool new_connection;  // the probe comes on a connection of its own, once the first has ended
    std::string probe;
  } cases[] = {
      {"a short frame on a fresh connection", "", true, four_bytes},
      {"a short frame after another connection's largest frame", largest, true, four_bytes},
      {"a short frame after the connection's own largest frame", largest, false, four_bytes},
      {"a header claiming the largest payload after the largest frame", largest, false,
       LyingHeader(QUENLINK_MAX_PAYLOAD)},
      {"a header claiming what an earlier, longer reply filled", wide_request.Wire(), false,
       LyingHeader(kWideReply - QUENLINK_HEADER_SIZE)},
  };
  for (const Case& c : cases) {
    RawSocket peer = ConnectTo(port);
    if (!c.before.empty()) {
      ASSERT_TRUE(peer.SendBytes(c.before)) << c.what;
      std::uint32_t reply_size = c.before[4] == 'w' ? kWideReply : static_cast<std::uint32_t>(c.before.size());
      ASSERT_EQ(peer.ReceiveExactly(reply_size).size(), reply_size) << c.what;
    }
    if (c.new_connection) {
      test_support::LogWatch watch;
      peer.Close();  // its buffer is given back before the next connection takes one
      ASSERT_TRUE(c.before.empty() || WaitForPrefixed(watch, Error(scope::kServerPacketProcess, Fill(kRecvFailedWithError))))
          << c.what;
      peer = ConnectTo(port);
    }
    ASSERT_TRUE(peer.SendBytes(c.probe)) << c.what;
    std::string expected = RequestThenZeros(c.probe);
    EXPECT_TRUE(peer.ReceiveExactly(expected.size()) == expected) << c.what;
  }
}

std::atomic<int> g_accept_calls{0}, g_accept_failures_left{0};

// The system's accept, after failing as a process out of descriptors does while failures are left.
SOCKET OutOfDescriptorsAccept(SOCKET s, sockaddr* address, int* length) {
  ++g_accept_calls;
  if (g_accept_failures_left.fetch_sub(1) > 0) {
    platform::OsNetApi().WSASetLastError(WSAEMFILE);
    return INVALID_SOCKET;
  }
  return platform::OsNetApi().accept(s, address, length);
}

platform::NetApi OutOfDescriptorsNetApi(DWORD retry_pause_ms) {
  platform::NetApi api = CountingNetApi(20);
  api.accept = OutOfDescriptorsAccept;
  api.accept_retry_pause_ms = retry_pause_ms;
  return api;
}

class OutOfDescriptorsTest : public ServerCoreTest {
 protected:
  explicit OutOfDescriptorsTest(DWORD retry_pause_ms = 3600 * 1000)
      : ServerCoreTest(OutOfDescriptorsNetApi(retry_pause_ms)) {
    g_accept_calls = 0;
    g_accept_failures_left = 1 << 30;
  }
};

const std::string kAcceptFailed = Error(scope::kServerStart, Fill(kAcceptFailedWithError, 10024));

// A waiting connection keeps the listening socket ready: the loop must pause after the
// failure, not call accept again and again, and still end at once on the stop.
TEST_F(OutOfDescriptorsTest, TheAcceptLoopPausesAfterAFailureAndStopsAtOnce) {
  Start();
  test_support::LogWatch watch;
  RawSocket waiting = ConnectTo(port);
  ASSERT_TRUE(WaitForEntry(watch, kAcceptFailed));
  EXPECT_TRUE(Stop()) << "ServerStartUp must not wait out the hour";
  EXPECT_EQ(g_accept_calls, 1);
  EXPECT_EQ(CountEntries(watch.NewEntries(), kAcceptFailed), 1);
}

class DescriptorsFreeAgainTest : public OutOfDescriptorsTest {
 protected:
  DescriptorsFreeAgainTest() : OutOfDescriptorsTest(10) {}
};

TEST_F(DescriptorsFreeAgainTest, TheWaitingPeerIsServedOnceAcceptWorksAgainAndTheFailureIsLoggedOnce) {
  Start();
  g_accept_failures_left = 3;
  test_support::LogWatch watch;
  Frame frame = MakeFrame(10);
  ServedPeer(frame);
  EXPECT_EQ(g_accept_calls, 4);
  EXPECT_EQ(CountEntries(watch.NewEntries(), kAcceptFailed), 1);
  EXPECT_TRUE(Stop());
}

#ifndef _WIN32
// Takes every descriptor below a lowered soft limit, so that the next one the process asks
// for fails with EMFILE; gives them back and restores the limit when released.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsTaken() { Release(); }
  bool exhausted() const {
    int fd = dup(STDERR_FILENO);
    if (fd >= 0) close(fd);
    return lowered_ && fd < 0 && errno == EMFILE;
  }
  void Release() {
    for (int fd : taken_) close(fd);
    taken_.clear();
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_ = {};
  bool lowered_ = false;
  std::vector<int> taken_;
};

std::atomic<int> g_system_accepts{0}, g_system_emfile{0};

SOCKET RecordedAccept(SOCKET s, sockaddr* address, int* length) {
  ++g_system_accepts;
  SOCKET accepted = platform::OsNetApi().accept(s, address, length);
  if (accepted == INVALID_SOCKET && platform::OsNetApi().WSAGetLastError() == WSAEMFILE) ++g_system_emfile;
  return accepted;
}

platform::NetApi RecordedAcceptNetApi() {
  platform::NetApi api = CountingNetApi(20);
  api.accept = RecordedAccept;
  api.accept_retry_pause_ms = 3600 * 1000;
  return api;
}

class SystemOutOfDescriptorsTest : public ServerCoreTest {
 protected:
  SystemOutOfDescriptorsTest() : ServerCoreTest(RecordedAcceptNetApi()) { g_system_accepts = g_system_emfile = 0; }
};

// The system's own EMFILE, with a peer waiting: one accept, then the pause (the log line
// is lost, as the writer has no descriptor to open the log with), and the stop ends it.
TEST_F(SystemOutOfDescriptorsTest, TheAcceptLoopPausesAndStopsAtOnce) {
  Start();
  RawSocket peer(platform::OsNetApi().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_TRUE(peer.valid());
  sockaddr_in address = net::Ipv4Address(Loopback(), port);
  DescriptorsTaken taken;
  ASSERT_TRUE(taken.exhausted()) << "could not take every descriptor";
  ASSERT_EQ(platform::OsNetApi().connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  bool failed = WaitForCount(g_system_emfile, 1);
  taken.Release();
  ASSERT_TRUE(failed) << "accept did not fail with WSAEMFILE";
  EXPECT_TRUE(Stop()) << "ServerStartUp must not wait out the hour";
  EXPECT_EQ(g_system_accepts, 1);
}
#endif

// Holds the accept loop once the stop has woken it, until the test opens the gate.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool WaitOpen(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(lock_);
    return opened_.wait_for(lock, bound, [this] { return open_; });
  }
  void Close() {
    std::lock_guard<std::mutex> lock(lock_);
    open_ = false;
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

Gate g_loop_woken, g_loop_released;

DWORD WaitHeldAfterTheStop(DWORD count, const WSAEVENT* events, DWORD timeout_ms) {
  DWORD woken = platform::OsNetApi().WSAWaitForMultipleEvents(count, events, timeout_ms);
  if (woken == WSA_WAIT_EVENT_0) {  // the stop event comes first
    g_loop_woken.Open();
    g_loop_released.WaitOpen();
  }
  return woken;
}

platform::NetApi HeldLoopNetApi() {
  platform::NetApi api = CountingNetApi(20);
  api.WSAWaitForMultipleEvents = WaitHeldAfterTheStop;
  return api;
}

class SecondStopTest : public ServerCoreTest {
 protected:
  SecondStopTest() : ServerCoreTest(HeldLoopNetApi()) {
    g_loop_woken.Close();
    g_loop_released.Close();
  }
  ~SecondStopTest() override { g_loop_released.Open(); }
};

// The server's start is ended by the first stop only; a second one fails as a cleanup
// without a start does, whether the loop is still ending or has ended.
TEST_F(SecondStopTest, ASecondStopFailsWhileTheLoopEndsAndAfter) {
  const std::vector<std::string> failed = {
      Error(scope::kBasicNetServerExit, Fill(kWSACleanupError, 10093)),
      Error(scope::kProtocolServerBasicNetExit, kBasicNetServerExitFailed),
  };
  Start();
  EXPECT_EQ(net_protocol::ServerBasicNetExit(server), 0);
  ASSERT_TRUE(g_loop_woken.WaitOpen()) << "the stop did not wake the accept loop";
  test_support::LogWatch while_ending;
  EXPECT_EQ(net_protocol::ServerBasicNetExit(server), 1) << "while the loop ends";
  EXPECT_EQ(while_ending.NewEntries(), failed);
  g_loop_released.Open();
  ASSERT_TRUE(EndedWithZero(startup));
  test_support::LogWatch after;
  EXPECT_EQ(net_protocol::ServerBasicNetExit(server), 1) << "after the loop ended";
  EXPECT_EQ(after.NewEntries(), failed);
  EXPECT_EQ(g_startups, g_cleanups);
}

TEST_F(ServerCoreTest, SixteenPeersAtOnceAndTheSeventeenthOnceOneLeaves) {
  Start();
  Frame frame = MakeFrame(16);
  std::vector<RawSocket> peers;
  for (int i = 0; i < 16; ++i) peers.push_back(ServedPeer(frame));
  test_support::LogWatch watch;
  RawSocket waiting = ConnectTo(port);  // held in the listen backlog
  ASSERT_TRUE(waiting.SendBytes(frame.Wire()));
  ASSERT_TRUE(WaitForEntry(watch, Info(scope::kServerStart, kAcceptSocketExhausted)));
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), Info(scope::kServerStart, Fill(kAcceptSuccessful))), 0);
  peers.front().Close();
  EXPECT_EQ(waiting.ReceiveExactly(frame.Wire().size()), frame.Wire());
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), Info(scope::kServerStart, Fill(kAcceptSuccessful))), 1);
  EXPECT_TRUE(Stop());
  EXPECT_EQ(g_startups, g_cleanups) << "every connection's start and the server's ended";
}

class LongPauseTest : public ServerCoreTest {
 protected:
  LongPauseTest() : ServerCoreTest(CountingNetApi(3600 * 1000)) {}
};

TEST_F(LongPauseTest, StoppingEndsTheFullTablePause) {
  Start();
  Frame frame = MakeFrame(0);
  std::vector<RawSocket> peers;
  test_support::LogWatch watch;
  for (int i = 0; i < 16; ++i) peers.push_back(ServedPeer(frame));
  ASSERT_TRUE(WaitForEntry(watch, Info(scope::kServerStart, kAcceptSocketExhausted)));
  EXPECT_TRUE(Stop()) << "ServerStartUp must not wait out the hour";
}

platform::NetApi ShortSendNetApi() {
  platform::NetApi api = CountingNetApi(20);
  api.WSASend = ShortSend;
  return api;
}

class ShortSendTest : public ServerCoreTest {
 protected:
  ShortSendTest() : ServerCoreTest(ShortSendNetApi()) {}
};

TEST_F(ShortSendTest, AReplyTheSocketTakesInPartsIsSentWhole) {
  Start();
  ServedPeer(MakeFrame(100000));
}

platform::NetApi NoThreadNetApi() {
  platform::NetApi api = CountingNetApi(20);
  api.StartThread = NoThread;
  return api;
}

class NoThreadTest : public ServerCoreTest {
 protected:
  NoThreadTest() : ServerCoreTest(NoThreadNetApi()) {}
};

TEST_F(NoThreadTest, AConnectionWhoseThreadCannotStartIsClosed) {
  Start();
  test_support::LogWatch watch;
  RawSocket peer = ConnectTo(port);
  EXPECT_TRUE(peer.PeerEnded());
  EXPECT_TRUE(
      WaitForEntry(watch, Error(scope::kServerStart, kConnectionThreadNotStarted)));
  EXPECT_TRUE(Stop());
  EXPECT_EQ(g_startups, g_cleanups);
}

// Holds the connection's own Windows Sockets start, made between the table's entry and the
// thread's start, until the test has stopped the server.
struct StartHold {
  std::mutex lock;
  std::condition_variable changed;
  bool armed = false, held = false, released = false;
};
StartHold g_start_hold;
std::atomic<int> g_threads_started{0};

int HeldStartup(WORD version, WSADATA* data) {
  {
    std::unique_lock<std::mutex> lock(g_start_hold.lock);
    if (g_start_hold.armed) {
      g_start_hold.armed = false;
      g_start_hold.held = true;
      g_start_hold.changed.notify_all();
      g_start_hold.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_start_hold.released; });
    }
  }
  return CountingStartsNetApi().WSAStartup(version, data);
}

bool CountedStartThread(platform::ThreadRoutine routine, void* argument) {
  ++g_threads_started;
  return platform::OsNetApi().StartThread(routine, argument);
}

platform::NetApi HeldStartNetApi() {
  platform::NetApi api = CountingNetApi(20);
  api.WSAStartup = HeldStartup;
  api.StartThread = CountedStartThread;
  return api;
}

class HeldStartTest : public ServerCoreTest {
 protected:
  HeldStartTest() : ServerCoreTest(HeldStartNetApi()) {
    std::lock_guard<std::mutex> lock(g_start_hold.lock);
    g_start_hold.armed = g_start_hold.held = g_start_hold.released = false;
    g_threads_started = 0;
  }
  ~HeldStartTest() override { Release(); }

  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(g_start_hold.lock);
    return g_start_hold.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_start_hold.held; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(g_start_hold.lock);
    g_start_hold.released = true;
    g_start_hold.changed.notify_all();
  }
};

// A connection the stop overtakes between its entry and its thread gets no thread: the
// unload withdraws the threads not yet started right after its stop, and on Windows one
// started after that would wait for the unload's loader lock while the unload waits for it.
TEST_F(HeldStartTest, AConnectionTheStopOvertakesBeforeItsThreadStartsGetsNone) {
  Start();
  {
    std::lock_guard<std::mutex> lock(g_start_hold.lock);
    g_start_hold.armed = true;
  }
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(WaitUntilHeld()) << "the accept loop never reached the connection's own start";
  net_protocol::ServerBasicNetExit(server);
  Release();
  ASSERT_TRUE(EndedWithZero(startup));
  EXPECT_TRUE(peer.PeerEnded());
  EXPECT_EQ(g_threads_started.load(), 0);
  EXPECT_TRUE(server.WaitForThreadsToLeave(std::chrono::seconds(20)));
  EXPECT_TRUE(platform::OsNetApi().WaitForThreadsToEnd(20000));
  EXPECT_EQ(g_startups, g_cleanups);
}


// A host that stops the server once ServerStartUp listens, before its accept loop has
// begun: the stop ends that ServerStartUp, so it is the server's first stop and ends the
// start the server made.
CBasicNetServer* g_stopped_while_listening = nullptr;
std::atomic<int> g_stop_while_listening_result{-2};

int ListenThenStop(SOCKET s, int backlog) {
  int listened = platform::OsNetApi().listen(s, backlog);
  if (g_stopped_while_listening && g_stop_while_listening_result == -2) {
    g_stop_while_listening_result = std::async(std::launch::async, [] {
      return net_protocol::ServerBasicNetExit(*g_stopped_while_listening);
    }).get();
  }
  return listened;
}

platform::NetApi StopWhileListeningNetApi() {
  platform::NetApi api = CountingNetApi(20);
  api.listen = ListenThenStop;
  return api;
}

class StopWhileListeningTest : public ServerCoreTest {
 protected:
  StopWhileListeningTest() : ServerCoreTest(StopWhileListeningNetApi()) {
    g_stop_while_listening_result = -2;
    g_stopped_while_listening = &server;
  }
  ~StopWhileListeningTest() override { g_stopped_while_listening = nullptr; }
};

TEST_F(StopWhileListeningTest, AStopRightAfterTheListenEndsServerStartUpAndSucceeds) {
  test_support::LogWatch watch;
  Start();
  ASSERT_TRUE(EndedWithZero(startup));
  EXPECT_EQ(g_stop_while_listening_result, 0) << "the stop that ended ServerStartUp reported a failure";
  EXPECT_EQ(CountEntries(watch.NewEntries(), Error(scope::kProtocolServerBasicNetExit, kBasicNetServerExitFailed)), 0);
  EXPECT_EQ(g_startups, g_cleanups);
}

// Threads as Windows starts them during an unload: a thread made while the unload holds
// the loader lock runs none of the library's code until the unload is over, so only a
// withdrawal ends it. StartThread keeps each thread unstarted; the first one is made, as
// the accept loop may make it, after a stop has already come and the unload has withdrawn
// the threads that were waiting then.
struct UnstartedThreads {
  std::mutex lock;
  std::vector<void*> waiting;
  Gate withdrawn_once;
};
UnstartedThreads* g_unstarted = nullptr;

// A server that starts its threads under the lock its stop takes cannot be withdrawn from
// while a start is in progress: then this waits out its bound and the thread is made before
// the stop, which is the sound order.
bool StartAfterTheWithdrawal(platform::ThreadRoutine, void* argument) {
  g_unstarted->withdrawn_once.WaitOpen(std::chrono::seconds(1));
  std::lock_guard<std::mutex> lock(g_unstarted->lock);
  g_unstarted->waiting.push_back(argument);
  return true;
}

void WithdrawWaiting(platform::ThreadRoutine withdrawn) {
  std::vector<void*> taken;
  {
    std::lock_guard<std::mutex> lock(g_unstarted->lock);
    taken.swap(g_unstarted->waiting);
  }
  for (void* argument : taken) withdrawn(argument);
  g_unstarted->withdrawn_once.Open();
}

bool NoThreadsToEnd(DWORD) { return true; }

platform::NetApi UnstartedThreadsNetApi() {
  platform::NetApi api = CountingNetApi(20);
  api.StartThread = StartAfterTheWithdrawal;
  api.WithdrawUnstartedThreads = WithdrawWaiting;
  api.WaitForThreadsToEnd = NoThreadsToEnd;
  api.unload_wait_ms = 300;
  return api;
}

class UnstartedThreadTest : public ServerCoreTest {
 protected:
  UnstartedThreadTest() : ServerCoreTest(UnstartedThreadsNetApi()) { g_unstarted = &threads; }
  ~UnstartedThreadTest() override {
    threads.withdrawn_once.Open();
    for (void* argument : threads.waiting) basic_net_server::ConnectionWithdrawn(argument);
    threads.waiting.clear();
  }
  UnstartedThreads threads;
};

void NothingElseToWake() {}

// The accept loop has put a connection into the table and is about to start its thread when
// the unload stops the server and withdraws the waiting threads; the thread it then makes
// never runs during the unload, so the unload must withdraw it too instead of waiting for it
// in vain (on Windows the library would stay loaded for good).
TEST_F(UnstartedThreadTest, AThreadMadeAfterTheStopIsWithdrawnToo) {
  Start();
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(WaitForCount(g_accepted, 1));
  EXPECT_TRUE(server.Teardown(NothingElseToWake)) << "the unload waited for a thread that cannot run";
  EXPECT_TRUE(EndedWithZero(startup));
  EXPECT_TRUE(peer.PeerEnded());
}

}  // namespace
