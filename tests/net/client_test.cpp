// SPDX-License-Identifier: Apache-2.0
// The client endpoint against a scripted peer: a raw socket of the test on loopback that
// accepts, records what it reads, answers, closes or resets on cue.
#include "net/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "net/protocol.h"
#include "tests/common/log_texts.h"
#include "tests/net/net_test_support.h"

using namespace net_test;
using namespace log_texts;
using basic_net_client::CBasicNetClient;

namespace {

// Calls the seams below count or change.
std::atomic<int> g_send_calls{0};
std::atomic<ULONG> g_send_limit{0};  // 0: no limit

// With a limit, sends at most that many bytes of the first buffer per call, as a blocking
// socket may.
int CountedSend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags) {
  ++g_send_calls;
  ULONG limit = g_send_limit;
  // With no limit the whole buffer array goes down in one call, so a header and payload passed as
  // two buffers still count as one send.
  if (limit == 0) return platform::OsNetApi().WSASend(s, buffers, count, sent, flags);
  // The part is cut from the first buffer alone: limit 7 and a buffer of 3 bytes sends 3, not 7.
  // The later buffers are left out, so the caller has to go on from the count in sent.
  WSABUF part = {std::min(limit, buffers[0].len), buffers[0].buf};
  return platform::OsNetApi().WSASend(s, &part, 1, sent, flags);
}

// Lays the send counter and the receive timeout hook over the table that counts starts and
// cleanups, so one installed table serves every test of the fixture.
platform::NetApi TestNetApi() {
  platform::NetApi api = CountingStartsNetApi();
  api.WSASend = CountedSend;
  api.setsockopt = ShortReceiveTimeout;
  return api;
}

// Gives each test a fresh client already pointed at a listening socket on loopback, with the
// network calls going through the test's table.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : seam(TestNetApi()), listener(Listen(0)) {
    // The counters are globals that outlive a test. They are cleared after the members are built,
    // so they hold only what the test body causes, not the fixture's own setup or an earlier test.
    g_startups = g_cleanups = g_send_calls = 0;
    g_send_limit = 0;
    client.SetClientConnectPort(listener.Port());
  }

  // Connects the client and gives the peer's side of the connection.
  RawSocket Connected() {
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The connect can
    // finish before Accept is called, on the same thread, because the system completes the
    // handshake for a listening socket's queue.
    EXPECT_EQ(net_protocol::ClientNetConnect(client, Loopback()), 0);
    return listener.Accept();
  }

  int Send(const PacketItem* item) { return net_protocol::ClientSendPacket(client, item); }
  int Send(const Frame& frame) {
    PacketItem item = frame.Item();
    return Send(&item);
  }
  int Receive(char* buf, std::int32_t len) { return net_protocol::ClientRecivePacket(client, buf, len); }

  // The order of these members matters: they are built top down and destroyed bottom up. The
  // client goes first, while the replaced calls are still installed, and the Winsock start
  // outlasts the sockets that need it.
  WinsockStart start;  // for the peer's sockets
  test_support::ScopedInstall<platform::NetApi> seam;
  RawSocket listener;
  CBasicNetClient client;
};

TEST_F(ClientTest, FramesArriveByteExactWithOneSendEach) {
  RawSocket peer = Connected();
  for (std::size_t payload_size : {std::size_t{0}, std::size_t{1000}, std::size_t{QUENLINK_MAX_PAYLOAD}}) {
    Frame frame = MakeFrame(payload_size);
    PacketItem item = frame.Item();
    // With size 0 the payload pointer may hold anything. The item travels as its raw bytes, this
    // field included, so the value must reach the peer unchanged while nothing reads through it.
    if (payload_size == 0) item.payload = reinterpret_cast<const std::uint8_t*>(0x1122334455667788ull);
    std::string expected(reinterpret_cast<const char*>(&item), sizeof(item));
    expected += frame.payload;
    g_send_calls = 0;
    // A 2 MiB frame does not fit the socket buffers: read while it is sent.
    auto received = std::async(std::launch::async, [&] { return peer.ReceiveExactly(expected.size()); });
    EXPECT_EQ(Send(&item), 0) << payload_size;
    ASSERT_EQ(received.get(), expected) << payload_size;
    // The largest frame is left out of the count, since a frame beyond the socket buffers may
    // rightly take more than one call.
    if (payload_size < QUENLINK_MAX_PAYLOAD) {
      EXPECT_EQ(g_send_calls, 1) << "one send call per frame";
    }
  }
}

TEST_F(ClientTest, ShortSendsGoOnUntilTheFrameIsOut) {
  RawSocket peer = Connected();
  Frame frame = MakeFrame(5000);
  // At 7 bytes a call the 5000 payload bytes alone need 715 calls, hence the bound of 700 below.
  // It also cuts inside the header, so the resume point must be right in both buffers.
  g_send_limit = 7;
  EXPECT_EQ(Send(frame), 0);
  EXPECT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire());
  EXPECT_GT(g_send_calls, 700);
}

TEST_F(ClientTest, ItemsThatCannotBeFramedAreRefusedAndNothingIsSent) {
  RawSocket peer = Connected();
  Frame frame = MakeFrame(64);
  // Three copies of one valid item, each then spoilt in a single way. For 64 payload bytes the
  // valid packet_size is 174, so 175 and 173 miss it by one on either side.
  PacketItem longer = frame.Item(), shorter = frame.Item(), no_payload = frame.Item();
  longer.packet_size += 1;
  shorter.packet_size -= 1;
  no_payload.payload = nullptr;
  struct Case {
    const PacketItem* item;
    std::string message;
  } cases[] = {
      {nullptr, kSendRefusedNoItem},
      {&longer, Fill(kSendRefusedSizes, 175, 64)},
      {&shorter, Fill(kSendRefusedSizes, 173, 64)},
      {&no_payload, Fill(kSendRefusedNoPayload, 64)},
  };
  for (const Case& c : cases) {
    test_support::LogWatch watch;
    EXPECT_EQ(Send(c.item), 1);
    std::vector<std::string> expected = {Error(scope::kSendItem, c.message),
                                         Error(scope::kProtocolClientSendPacket, kSendItemFailed)};
    EXPECT_EQ(watch.NewEntries(), expected);
  }
  // The same connection must still be usable. Any byte a refused item had let out would stand
  // ahead of this frame and break the comparison.
  ASSERT_EQ(Send(frame), 0);
  EXPECT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "the refused items sent no byte";
}

TEST_F(ClientTest, AReplySplitOverSeveralReadsComesBackReadByRead) {
  RawSocket peer = Connected();
  char buffer[1000];
  for (const std::string& part : {std::string(110, 'h'), std::string(300, 'p'), std::string(1, 'x')}) {
    // The buffer could hold all 411 bytes, so each part is received before the next is sent;
    // otherwise two parts could come back from one read.
    ASSERT_TRUE(peer.SendBytes(part));
    ASSERT_EQ(Receive(buffer, sizeof(buffer)), static_cast<int>(part.size()));
    EXPECT_EQ(std::string(buffer, part.size()), part);
  }
}

TEST_F(ClientTest, ReceiveRefusesNoBufferOrNoRoomWithoutTouchingTheSocket) {
  RawSocket peer = Connected();
  // Sent ahead of the refused calls, so that a call which did read the socket would take these
  // bytes and the last receive would miss them.
  ASSERT_TRUE(peer.SendBytes("kept"));
  char buffer[8];
  struct Case {
    char* buf;
    std::int32_t len;
  } cases[] = {{nullptr, 8}, {buffer, 0}, {buffer, -5}};
  for (const Case& c : cases) {
    test_support::LogWatch watch;
    EXPECT_EQ(Receive(c.buf, c.len), -1);
    std::vector<std::string> entries = watch.NewEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], Error(scope::kRecivePacket, kRecvFailedParameterError));
    // Only the start of the line is compared, which leaves the error number open; the -1 is looked
    // for separately.
    EXPECT_EQ(CountPrefixed(entries, Error(scope::kProtocolClientRecivePacket, Fill(kClientRecvFailedWithError))), 1);
    EXPECT_NE(entries[1].find(", recv_num_bytes:-1"), std::string::npos) << entries[1];
  }
  ASSERT_EQ(Receive(buffer, sizeof(buffer)), 4);
  EXPECT_EQ(std::string(buffer, 4), "kept");
}

TEST_F(ClientTest, WithoutAConnectionReceiveAndSendFailOnTheInvalidSocket) {
  test_support::LogWatch watch;
  char buffer[8];
  EXPECT_EQ(Receive(buffer, sizeof(buffer)), -1);
  EXPECT_EQ(Send(MakeFrame(0)), 1);
  // 10038 is Winsock's error for something that is not a socket. For both calls the inner line
  // comes before the wrapper's.
  std::vector<std::string> expected = {
      Error(scope::kRecivePacket, Fill(kRecvFailedWithError, 10038)),
      Error(scope::kProtocolClientRecivePacket, Fill(kClientRecvFailedWithError, 10038, -1)),
      Error(scope::kSendItem, Fill(kSendFailedWithError, 10038)),
      Error(scope::kProtocolClientSendPacket, kSendItemFailed),
  };
  EXPECT_EQ(watch.NewEntries(), expected);
  EXPECT_EQ(g_startups, 0) << "no reconnect for an error other than a reset";
}

TEST_F(ClientTest, ConnectThatFailsLogsAndEndsItsStart) {
  client.SetClientConnectPort(FreePort());
  // Opened after the port is set, because setting a port logs a line of its own.
  test_support::LogWatch watch;
  EXPECT_EQ(net_protocol::ClientNetConnect(client, Loopback()), 1);
  std::vector<std::string> expected = {Info(scope::kInitClientSocket, kInitClientSocketSuccessful),
                                       Error(scope::kClientConnect, Fill(kConnectFailedWithError, 10061))};
  EXPECT_EQ(watch.NewEntries(), expected);
  // The log shows that the socket was set up before the connect was refused (10061), so the
  // failure path has a start to give back.
  EXPECT_EQ(g_startups, g_cleanups);
}

TEST_F(ClientTest, PortBounds) {
  struct Case {
    std::int32_t port;
    int result;
    int port_after;
  } cases[] = {{999, 1, 12121}, {1000, 0, 1000}, {65535, 0, 65535}, {65536, 1, 65535}, {-1, 1, 65535}};
  // A client of its own, as the fixture's has already lost the default port. The cases share it
  // and build on each other: 999 leaves 12121, 1000 and 65535 are stored, then 65536 and -1 leave
  // 65535.
  CBasicNetClient fresh;
  EXPECT_EQ(net_protocol::ClientGetConnectPort(fresh), 12121);
  for (const Case& c : cases) {
    test_support::LogWatch watch;
    EXPECT_EQ(net_protocol::ClientSetConnectPort(fresh, c.port), c.result) << c.port;
    EXPECT_EQ(net_protocol::ClientGetConnectPort(fresh), c.port_after) << c.port;
    std::string line = c.result == 0 ? Info(scope::kSetClientConnectPort, Fill(kConnectPort, c.port))
                                     : Error(scope::kSetClientConnectPort, kParameterError);
    EXPECT_EQ(watch.NewEntries(), std::vector<std::string>{line}) << c.port;
  }
}

TEST_F(ClientTest, APeerThatClosesEndsTheNextReceive) {
  RawSocket peer = Connected();
  peer.Close();
  test_support::LogWatch watch;
  char buffer[8];
  EXPECT_EQ(Receive(buffer, sizeof(buffer)), -1);
  std::vector<std::string> entries = watch.NewEntries();
  ASSERT_EQ(entries.size(), 2u);
  // An orderly close has a log text of its own, without an error number, yet the caller gets -1 as
  // for an error.
  EXPECT_EQ(entries[0], Error(scope::kRecivePacket, kRecvFailedClientDisconnect));
  EXPECT_EQ(CountPrefixed(entries, Error(scope::kProtocolClientRecivePacket, Fill(kClientRecvFailedWithError))), 1);
}

TEST_F(ClientTest, AResetMakesOneReconnectAndTheNextSendGoesOverTheNewConnection) {
  RawSocket first = Connected();
  first.Reset();
  char buffer[8];
  // The receive does not reconnect: the send below still meets the reset, 10054.
  ASSERT_EQ(Receive(buffer, sizeof(buffer)), -1);  // the reset has arrived
  test_support::LogWatch watch;
  Frame lost = MakeFrame(10, 'l'), next = MakeFrame(20, 'n');
  EXPECT_EQ(Send(lost), 1) << "a reconnect still reports the failed send";
  std::vector<std::string> expected = {
      Error(scope::kSendItem, Fill(kSendFailedWithError, 10054)),
      Error(scope::kSendItem, kReconnectIt),
      Info(scope::kInitClientSocket, kInitClientSocketSuccessful),
      Info(scope::kClientConnect, kClientConnectSuccessful),
      Error(scope::kProtocolClientSendPacket, kSendItemFailed),
  };
  EXPECT_EQ(watch.NewEntries(), expected);
  // Connected() already took the first connection from the queue, so this one is the reconnect.
  RawSocket second = listener.Accept();
  ASSERT_EQ(Send(next), 0);
  EXPECT_EQ(second.ReceiveExactly(next.Wire().size()), next.Wire()) << "the lost frame is not sent again";
  EXPECT_EQ(g_startups - g_cleanups, 1) << "the closed connection's start ended";
}

TEST_F(ClientTest, AReceiveTimesOutAndTheConnectionStaysOpen) {
  RawSocket peer = Connected();
  // The client asks for 300000 ms, five minutes; the hook on setsockopt keeps the test from
  // waiting that long.
  EXPECT_EQ(g_receive_timeout_asked, 300000u);
  test_support::LogWatch watch;
  char buffer[8];
  EXPECT_EQ(Receive(buffer, sizeof(buffer)), -1);
  std::vector<std::string> expected = {
      Error(scope::kRecivePacket, Fill(kRecvFailedWithError, 10060)),
      Error(scope::kProtocolClientRecivePacket, Fill(kClientRecvFailedWithError, 10060, -1)),
  };
  EXPECT_EQ(watch.NewEntries(), expected);
  ASSERT_TRUE(peer.SendBytes("late"));
  ASSERT_EQ(Receive(buffer, sizeof(buffer)), 4);
  EXPECT_EQ(std::string(buffer, 4), "late");
}

TEST_F(ClientTest, ExitWithoutAConnectionFailsWithoutEndingAStart) {
  test_support::LogWatch watch;
  EXPECT_EQ(net_protocol::ClientBasicNetExit(client), 1);
  std::vector<std::string> expected = {Error(scope::kBasicNetClientExit, Fill(kClosesocketError, 10038)),
                                       Error(scope::kProtocolClientBasicNetExit, kBasicNetClientExitFailed)};
  EXPECT_EQ(watch.NewEntries(), expected);
  // Winsock counts starts per process, so a cleanup without a start of the client's own would use
  // up one that belongs to other code.
  EXPECT_EQ(g_cleanups, 0);
}

TEST_F(ClientTest, ExitClosesTheConnectionAndEndsItsStart) {
  RawSocket peer = Connected();
  test_support::LogWatch watch;
  EXPECT_EQ(net_protocol::ClientBasicNetExit(client), 0);
  EXPECT_TRUE(watch.NewEntries().empty());
  EXPECT_TRUE(peer.PeerEnded());
  EXPECT_EQ(g_startups, g_cleanups);
  EXPECT_EQ(net_protocol::ClientBasicNetExit(client), 1) << "nothing left to close";
}

TEST_F(ClientTest, ANewConnectClosesTheEarlierConnection) {
  RawSocket first = Connected();
  RawSocket second = Connected();
  EXPECT_TRUE(first.PeerEnded());
  // Two connects made two starts, and closing the first connection must have ended one of them.
  EXPECT_EQ(g_startups - g_cleanups, 1);
  Frame frame = MakeFrame(5);
  ASSERT_EQ(Send(frame), 0);
  EXPECT_EQ(second.ReceiveExactly(frame.Wire().size()), frame.Wire());
  EXPECT_EQ(net_protocol::ClientBasicNetExit(client), 0);
}

// A send and a receive may overlap; exit wakes the receive instead of waiting for it.
TEST_F(ClientTest, SendWhileAReceiveWaitsThenExitEndsTheReceive) {
  RawSocket peer = Connected();
  char first[4], second[4];
  // Blocks on another thread until the peer answers, and the peer answers only once it has the
  // frame. A send that waited for the receive to finish would therefore hang here.
  auto reply = std::async(std::launch::async, [&] { return Receive(first, sizeof(first)); });
  Frame frame = MakeFrame(3);
  ASSERT_EQ(Send(frame), 0);
  ASSERT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire());
  ASSERT_TRUE(peer.SendBytes("ok"));
  // The two bytes come back at once; a receive does not wait to fill its four-byte buffer.
  EXPECT_EQ(reply.get(), 2);
  auto waiting = std::async(std::launch::async, [&] { return Receive(second, sizeof(second)); });
  test_support::LogWatch watch;
  // The receive may not have started yet; either way it must end, not wait five minutes.
  EXPECT_EQ(net_protocol::ClientBasicNetExit(client), 0);
  EXPECT_EQ(waiting.get(), -1);
  EXPECT_TRUE(peer.PeerEnded());
}

}  // namespace
