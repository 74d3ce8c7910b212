// SPDX-License-Identifier: Apache-2.0
// Hostile peers against a running server, the library loaded as a host loads it: each case
// asserts what happens to the hostile connection and that well-behaved peers, one connected
// from the start and one new, are still served correctly.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "tests/common/log_texts.h"
#include "tests/hardening/hardening_support.h"

using namespace hardening;
using namespace log_texts;
using net_test::ConnectTo;
using net_test::MakeFrame;
using net_test::RawSocket;

namespace {

// A frame of exactly `declared` bytes (at least its length field) with a patterned body.
std::string FrameOfLength(std::uint32_t declared) {
  std::string frame = LengthField(declared);
  for (std::uint32_t i = 4; i < declared; ++i) frame += static_cast<char>('a' + i % 26);
  return frame;
}

bool IsProcessLine(const std::string& entry, const std::string& message) {
  return entry == Error(scope::kServerPacketProcess, message);
}

// A connection reset by its peer ends with this number, in a read or in a send.
bool IsResetLine(const std::string& entry) {
  return IsProcessLine(entry, Fill(kRecvFailedWithError, 10054)) || IsProcessLine(entry, Fill(kSendFailedWithError, 10054));
}

class HostilePeerTest : public ::testing::Test {
 protected:
  HostilePeerTest() : server(library.api()) {}

  void SetUp() override {
    ASSERT_TRUE(library.loaded()) << library.error();
    ASSERT_TRUE(server.Start(InvertAfterLengthFieldCallback));
    steady = ConnectTo(server.port());
    ASSERT_TRUE(Served(steady, MakeFrame(10, 's').Wire()));
  }

  ::testing::AssertionResult OthersServed() {
    if (!Served(steady, MakeFrame(300, 's').Wire())) return ::testing::AssertionFailure() << "the steady peer";
    if (!NewPeerServed(server.port())) return ::testing::AssertionFailure() << "a new peer";
    return ::testing::AssertionSuccess();
  }

  int port() const { return server.port(); }

  net_test::WinsockStart start;
  HostLibrary library;
  ServerThread server;
  RawSocket steady;
};

// Below 4 more is held than declared; from 4 on the frame is complete, a whole header or not.
TEST_F(HostilePeerTest, EveryDeclaredLengthUpToTheHeaderIsAnsweredOrRefused) {
  for (std::uint32_t declared = 0; declared <= QUENLINK_HEADER_SIZE; ++declared) {
    test_support::LogWatch watch;
    RawSocket peer = ConnectTo(port());
    std::string frame = FrameOfLength(declared);
    ASSERT_TRUE(peer.SendBytes(frame)) << declared;
    if (declared < 4) {
      EXPECT_TRUE(peer.PeerEnded()) << declared;
      EXPECT_TRUE(net_test::WaitForEntry(watch, Error(scope::kServerPacketProcess, Fill(kRecvDataSizeIsNotCorrect, 4)))) << declared;
    } else {
      EXPECT_EQ(peer.ReceiveExactly(frame.size()), frame::InvertedAfterLengthField(frame)) << declared;
      EXPECT_TRUE(Served(peer, MakeFrame(5).Wire())) << declared << ": the connection goes on";
    }
  }
  EXPECT_TRUE(OthersServed());
}

TEST_F(HostilePeerTest, TheLargestFrameIsAnsweredAndLongerDeclaredLengthsEndTheConnection) {
  struct Case {
    std::uint32_t declared;
    bool answered;
  } cases[] = {{QUENLINK_MAX_FRAME, true},
               {QUENLINK_MAX_FRAME + 1, false},
               {0x80000000u, false},
               {0xFFFFFFFFu, false}};
  for (const Case& c : cases) {
    test_support::LogWatch watch;
    RawSocket peer = ConnectTo(port());
    // As many bytes as the buffer holds: a longer declared length can never complete.
    std::string frame = LengthField(c.declared) + FrameOfLength(QUENLINK_MAX_FRAME).substr(4);
    ASSERT_TRUE(peer.SendBytes(frame)) << c.declared;
    if (c.answered) {
      EXPECT_EQ(peer.ReceiveExactly(frame.size()), frame::InvertedAfterLengthField(frame)) << c.declared;
    } else {
      EXPECT_TRUE(peer.PeerEnded()) << c.declared;
      EXPECT_TRUE(net_test::WaitForEntry(watch, Error(scope::kServerPacketProcess, Fill(kRecvFailedWithError, 10040)))) << c.declared;
    }
    EXPECT_TRUE(OthersServed()) << c.declared;
  }
}

// The line a random stream ends with follows from its length field; the peer closes after
// sending it. Where the declared length lies within what was sent, the reads' split decides.
TEST_F(HostilePeerTest, RandomBytesEndTheirConnectionWithTheLineTheirLengthFieldCalls) {
  std::mt19937 random(12);
  for (int stream = 0; stream < 24; ++stream) {
    std::string bytes = RandomBytes(random, 1 + random() % 65536);
    std::uint32_t declared = bytes.size() >= 4 ? LengthOf(bytes) : 0;
    std::string expected;
    if (bytes.size() < 4 || declared > bytes.size()) expected = Fill(kRecvFailedWithError);
    if (bytes.size() >= 4 && declared < 4) expected = Fill(kRecvDataSizeIsNotCorrect);
    test_support::LogWatch watch;
    RawSocket peer = ConnectTo(port());
    peer.SendBytes(bytes);  // the server may close before it has all
    CloseSending(peer);
    ReceiveUntilEnd(peer);
    EXPECT_TRUE(WaitForMatching(
        watch, [&](const std::string& entry) { return StartsWith(entry, Error(scope::kServerPacketProcess, expected)); }, 1))
        << stream << ": " << bytes.size() << " bytes declaring " << declared;
  }
  // Random content inside well-formed frames is carried byte for byte.
  RawSocket framed = ConnectTo(port());
  for (int frame = 0; frame < 16; ++frame) {
    std::string content = RandomBytes(random, random() % 200000);
    std::string request = LengthField(static_cast<std::uint32_t>(content.size() + 4)) + content;
    EXPECT_TRUE(Served(framed, request)) << frame;
  }
  EXPECT_TRUE(OthersServed());
}

// A byte a few milliseconds apart: the others are served between any two of them.
TEST_F(HostilePeerTest, APeerSendingAByteAtATimeHoldsUpNobody) {
  RawSocket slow = ConnectTo(port());
  std::string frame = MakeFrame(40, 'w').Wire();
  for (std::size_t i = 0; i < frame.size(); ++i) {
    ASSERT_TRUE(slow.SendBytes(frame.substr(i, 1))) << i;
    if (i % 30 == 0) {
      ASSERT_TRUE(Served(steady, MakeFrame(i, 's').Wire())) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  EXPECT_EQ(slow.ReceiveExactly(frame.size()), frame::InvertedAfterLengthField(frame));
  EXPECT_TRUE(OthersServed());
}

TEST_F(HostilePeerTest, PeersThatNeverReadHoldOnlyTheirOwnConnections) {
  std::string large = MakeFrame(QUENLINK_MAX_PAYLOAD, 'r').Wire();
  std::vector<RawSocket> never_reading;
  for (int i = 0; i < 3; ++i) {
    never_reading.push_back(ConnectWithSmallReceiveBuffer(port()));
    ASSERT_TRUE(never_reading.back().SendBytes(large)) << i;
  }
  EXPECT_TRUE(OthersServed());
  test_support::LogWatch watch;
  for (RawSocket& peer : never_reading) peer.Reset();
  EXPECT_TRUE(WaitForMatching(watch, IsResetLine, 3));
  EXPECT_TRUE(OthersServed());
}

TEST_F(HostilePeerTest, ResetsDuringTwoMebibyteFramesEndOnlyTheirConnection) {
  std::string large = MakeFrame(QUENLINK_MAX_PAYLOAD, 'x').Wire();
  struct Case {
    const char* what;
    std::size_t request_bytes;  // sent before the reset
    std::size_t reply_bytes;    // read before the reset
  } cases[] = {
      {"halfway through the request", large.size() / 2, 0},
      {"with the whole reply unread", large.size(), 0},
      {"halfway through the reply", large.size(), large.size() / 2},
  };
  for (const Case& c : cases) {
    test_support::LogWatch watch;
    RawSocket peer = ConnectTo(port());
    ASSERT_TRUE(peer.SendBytes(large.substr(0, c.request_bytes))) << c.what;
    EXPECT_EQ(peer.ReceiveExactly(c.reply_bytes), frame::InvertedAfterLengthField(large).substr(0, c.reply_bytes)) << c.what;
    peer.Reset();
    if (c.request_bytes < large.size()) {
      EXPECT_TRUE(net_test::WaitForEntry(watch, Error(scope::kServerPacketProcess, Fill(kRecvFailedWithError, 10054)))) << c.what;
    } else {
      EXPECT_TRUE(WaitForMatching(watch, IsResetLine, 1)) << c.what;
    }
    EXPECT_TRUE(OthersServed()) << c.what;
  }
}

enum class Behaviour { kWellBehaved, kGarbageThenClose, kHalfFrameThenReset, kSilentThenClose };

// One peer of a crowd: empty when it went as its behaviour says, else what went wrong.
std::string RunPeer(int port, Behaviour behaviour, unsigned seed) {
  std::mt19937 random(seed);
  RawSocket peer = ConnectTo(port);
  if (!peer.valid()) return "could not connect";
  switch (behaviour) {
    case Behaviour::kWellBehaved:
      for (int i = 0; i < 6; ++i)
        if (!Served(peer, MakeFrame(random() % 300000, static_cast<char>('a' + i)).Wire())) return "not served";
      return "";
    case Behaviour::kGarbageThenClose:
      peer.SendBytes(LengthField(0x7FFFFFFF) + RandomBytes(random, 4096));
      return "";
    case Behaviour::kHalfFrameThenReset:
      peer.SendBytes(MakeFrame(200000).Wire().substr(0, 100000));
      peer.Reset();
      return "";
    case Behaviour::kSilentThenClose:
      return "";
  }
  return "";
}

// 14 peers released at once, besides the steady one: 15 of the 16 places, so the accept loop
// never pauses for a full table. A second crowd finds every place given back.
TEST_F(HostilePeerTest, ManyPeersAtOnceWellBehavedAmongHostileAreAllServed) {
  const Behaviour kinds[] = {Behaviour::kWellBehaved, Behaviour::kGarbageThenClose, Behaviour::kHalfFrameThenReset,
                             Behaviour::kSilentThenClose};
  for (int crowd = 0; crowd < 2; ++crowd) {
    test_support::LogWatch watch;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::vector<std::future<std::string>> peers;
    int hostile = 0;
    for (int i = 0; i < 14; ++i) {
      Behaviour behaviour = crowd == 1 ? Behaviour::kWellBehaved : kinds[i % 4];
      hostile += behaviour != Behaviour::kWellBehaved;
      peers.push_back(std::async(std::launch::async, [=] {
        released.wait();
        return RunPeer(port(), behaviour, static_cast<unsigned>(crowd * 100 + i));
      }));
    }
    go.set_value();
    EXPECT_TRUE(Served(steady, MakeFrame(1000, 's').Wire())) << crowd;
    for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i].get(), "") << crowd << ", peer " << i;
    // Each connection logs its end; the well-behaved ones end when they close, like the rest.
    EXPECT_TRUE(WaitForMatching(
        watch, [](const std::string& entry) { return StartsWith(entry, Error(scope::kServerPacketProcess, Fill(kRecvFailedWithError))); },
        14))
        << crowd << ", hostile peers: " << hostile;
  }
  EXPECT_TRUE(Served(steady, MakeFrame(1000, 's').Wire()));
}

}  // namespace
