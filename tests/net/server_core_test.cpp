// SPDX-License-Identifier: Apache-2.0
// Server cases that need a seam: a shorter full-table pause, short sends, a thread that
// cannot start. They drive the core's server with the test's raw sockets as peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "net/protocol.h"
#include "net/server.h"
#include "tests/net/net_test_support.h"

using namespace net_test;
using basic_net_server::CBasicNetServer;

namespace {

const std::string kInit = "basic_net_server::CBasicNetServer::InitServerSocket:";
const std::string kStart = "basic_net_server::CBasicNetServer::ServerStart:";
const std::string kProcess = "basic_net_server::ServerPacketProcess:";

// Moves at most 1000 bytes per call, as a blocking socket may.
int ShortSend(SOCKET s, WSABUF* buffers, DWORD, DWORD* sent, DWORD flags) {
  WSABUF part = {std::min<ULONG>(1000, buffers[0].len), buffers[0].buf};
  return platform::OsNetApi().WSASend(s, &part, 1, sent, flags);
}

bool NoThread(platform::ThreadRoutine, void*) { return false; }

int Echo(std::uint8_t*) { return 0; }

platform::NetApi CountingNetApi(DWORD pause_ms) {
  platform::NetApi api = CountingStartsNetApi();
  api.full_table_pause_ms = pause_ms;
  return api;
}

class ServerCoreTest : public ::testing::Test {
 protected:
  explicit ServerCoreTest(const platform::NetApi& api = CountingNetApi(20)) : seam(api) {
    g_startups = g_cleanups = 0;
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

  WinsockStart start;
  test_support::ScopedInstall<platform::NetApi> seam;
  int port = 0;
  CBasicNetServer server;
  std::future<int> startup;
};

TEST_F(ServerCoreTest, SixteenPeersAtOnceAndTheSeventeenthOnceOneLeaves) {
  Start();
  Frame frame = MakeFrame(16);
  std::vector<RawSocket> peers;
  for (int i = 0; i < 16; ++i) peers.push_back(ServedPeer(frame));
  test_support::LogWatch watch;
  RawSocket waiting = ConnectTo(port);  // held in the listen backlog
  ASSERT_TRUE(waiting.SendBytes(frame.Wire()));
  ASSERT_TRUE(WaitForEntry(watch, "INFO " + kStart + "accept socket exhausted"));
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), "INFO " + kStart + "accept successful"), 0);
  peers.front().Close();
  EXPECT_EQ(waiting.ReceiveExactly(frame.Wire().size()), frame.Wire());
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), "INFO " + kStart + "accept successful"), 1);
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
  ASSERT_TRUE(WaitForEntry(watch, "INFO " + kStart + "accept socket exhausted"));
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
      WaitForEntry(watch, "ERROR " + kStart + "connection thread could not be started, connection closed"));
  EXPECT_TRUE(Stop());
  EXPECT_EQ(g_startups, g_cleanups);
}

}  // namespace
