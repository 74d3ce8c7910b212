// SPDX-License-Identifier: Apache-2.0
// The client endpoint against hostile servers: a scripted loopback server that answers a
// request with random bytes, short frames, huge declared lengths, a reset mid-frame or
// nothing at all. The client hands the host what arrives, never more than the host's
// buffer holds, and ends with -1 and its line; the receive timeout is shortened through
// the platform table.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "net/client.h"
#include "net/protocol.h"
#include "tests/common/log_texts.h"
#include "tests/hardening/hardening_support.h"

using namespace hardening;
using namespace log_texts;
using basic_net_client::CBasicNetClient;
using net_test::RawSocket;

namespace {

const std::string kSummary = Error(scope::kProtocolClientRecivePacket, Fill(kClientRecvFailedWithError));

platform::NetApi ShortTimeoutNetApi() {
  platform::NetApi api = platform::OsNetApi();
  api.setsockopt = net_test::ShortReceiveTimeout;
  return api;
}

enum class Ending { kClose, kReset, kSilence };

// Bytes past the host's buffer that no receive may touch.
constexpr std::size_t kGuard = 256;
constexpr char kGuardByte = '\x5A';

struct HostReads {
  std::string bytes;       // everything the host was handed
  bool overran = false;    // a receive reported more than the buffer, or wrote past it
  int last_result = 0;
};

// Reads as a host does, into a buffer of `size` bytes, until the client reports -1.
HostReads ReadUntilFailure(CBasicNetClient& client, std::int32_t size) {
  HostReads reads;
  std::vector<char> storage(static_cast<std::size_t>(size) + kGuard, kGuardByte);
  for (;;) {
    int received = net_protocol::ClientRecivePacket(client, storage.data(), size);
    reads.last_result = received;
    if (received > size) reads.overran = true;
    for (std::size_t i = static_cast<std::size_t>(size); i < storage.size(); ++i)
      if (storage[i] != kGuardByte) reads.overran = true;
    if (received <= 0 || reads.overran) return reads;
    reads.bytes.append(storage.data(), static_cast<std::size_t>(received));
  }
}

class HostileServerTest : public ::testing::Test {
 protected:
  HostileServerTest() : seam(ShortTimeoutNetApi()), listener(net_test::Listen(0)) {
    client.SetClientConnectPort(listener.Port());
  }
  ~HostileServerTest() override { net_protocol::ClientBasicNetExit(client); }

  net_test::WinsockStart start;
  test_support::ScopedInstall<platform::NetApi> seam;
  RawSocket listener;
  CBasicNetClient client;
};

TEST_F(HostileServerTest, WhateverTheServerSendsTheHostGetsItAndThenAFailure) {
  std::mt19937 random(13);
  const std::string kDisconnect = Error(scope::kRecivePacket, kRecvFailedClientDisconnect);
  struct Case {
    const char* what;
    std::string reply;
    Ending ending;
    std::int32_t host_buffer;
    std::string line;
  } cases[] = {
      {"random bytes", RandomBytes(random, 48 * 1024), Ending::kClose, 1000, kDisconnect},
      {"random bytes into a one-byte buffer", RandomBytes(random, 3000), Ending::kClose, 1, kDisconnect},
      {"a frame shorter than it declares", LengthField(1000) + std::string(296, 's'), Ending::kClose, 7, kDisconnect},
      {"only part of a length field", std::string(2, '\x10'), Ending::kClose, 4096, kDisconnect},
      {"a declared length of zero", LengthField(0), Ending::kClose, 4096, kDisconnect},
      {"the largest declared length", LengthField(0xFFFFFFFFu) + std::string(106, 'h'), Ending::kClose, 4096,
       kDisconnect},
      {"a declared length past the largest frame",
       LengthField(QUENLINK_MAX_FRAME + 1) + std::string(QUENLINK_MAX_FRAME, 'p'), Ending::kClose,
       QUENLINK_MAX_FRAME, kDisconnect},
      {"a reset in the middle of a 2 MiB frame", LengthField(QUENLINK_MAX_FRAME) + std::string(300000, 'm'),
       Ending::kReset, 65536, Error(scope::kRecivePacket, Fill(kRecvFailedWithError, 10054))},
      {"no answer at all", "", Ending::kSilence, 4096, Error(scope::kRecivePacket, Fill(kRecvFailedWithError, 10060))},
  };
  for (const Case& c : cases) {
    test_support::LogWatch watch;
    net_test::g_receive_timeout_asked = 0;
    ASSERT_EQ(net_protocol::ClientNetConnect(client, net_test::Loopback()), 0) << c.what;
    net_test::Frame request = net_test::MakeFrame(64);
    auto server = std::async(std::launch::async, [&] {
      RawSocket peer = listener.Accept();
      bool got_request = peer.ReceiveExactly(request.Wire().size()) == request.Wire();
      peer.SendBytes(c.reply);
      if (c.ending == Ending::kReset) peer.Reset();
      if (c.ending == Ending::kSilence) peer.PeerEnded();  // holds on until the client closes
      return got_request;
    });
    PacketItem item = request.Item();
    ASSERT_EQ(net_protocol::ClientSendPacket(client, &item), 0) << c.what;
    HostReads reads = ReadUntilFailure(client, c.host_buffer);
    EXPECT_FALSE(reads.overran) << c.what;
    EXPECT_EQ(reads.last_result, -1) << c.what;
    if (c.ending == Ending::kReset) {  // a reset may drop what was still queued
      EXPECT_EQ(reads.bytes, c.reply.substr(0, reads.bytes.size())) << c.what;
    } else {
      EXPECT_EQ(reads.bytes, c.reply) << c.what;
    }
    std::vector<std::string> entries = watch.NewEntries();
    ASSERT_GE(entries.size(), 2u) << c.what;
    EXPECT_EQ(entries[entries.size() - 2], c.line) << c.what;
    EXPECT_TRUE(StartsWith(entries.back(), kSummary)) << c.what << ": " << entries.back();
    EXPECT_EQ(net_test::g_receive_timeout_asked, 300000u) << c.what << ": the client asks for five minutes";
    EXPECT_EQ(net_protocol::ClientBasicNetExit(client), 0) << c.what;
    EXPECT_TRUE(server.get()) << c.what << ": the request arrived whole";
  }
}

// The server resets at once and takes in little, so the 2 MiB send cannot be done before
// the reset arrives. The client reports the failure and connects anew.
TEST_F(HostileServerTest, AResetDuringATwoMebibyteSendFailsItAndTheClientReconnects) {
  int small = 4096;
  platform::OsNetApi().setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small),
                                  sizeof(small));
  ASSERT_EQ(net_protocol::ClientNetConnect(client, net_test::Loopback()), 0);
  RawSocket resetting = listener.Accept();
  resetting.Reset();
  test_support::LogWatch watch;
  net_test::Frame large = net_test::MakeFrame(QUENLINK_MAX_PAYLOAD);
  PacketItem item = large.Item();
  EXPECT_EQ(net_protocol::ClientSendPacket(client, &item), 1);
  std::vector<std::string> expected = {
      Error(scope::kSendItem, Fill(kSendFailedWithError, 10054)),
      Error(scope::kSendItem, kReconnectIt),
      Info(scope::kInitClientSocket, kInitClientSocketSuccessful),
      Info(scope::kClientConnect, kClientConnectSuccessful),
      Error(scope::kProtocolClientSendPacket, kSendItemFailed),
  };
  EXPECT_EQ(watch.NewEntries(), expected);
  RawSocket answering = listener.Accept();
  net_test::Frame small_frame = net_test::MakeFrame(10);
  item = small_frame.Item();
  ASSERT_EQ(net_protocol::ClientSendPacket(client, &item), 0);
  EXPECT_EQ(answering.ReceiveExactly(small_frame.Wire().size()), small_frame.Wire());
}

}  // namespace
