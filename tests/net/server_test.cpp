// SPDX-License-Identifier: Apache-2.0
// The server endpoint with the library loaded as a host loads it, its own client endpoint
// as the peer, and raw sockets of the test where a malformed stream is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "common/dynamic_library.h"
#include "tests/common/log_texts.h"
#include "tests/net/net_test_support.h"

using namespace net_test;
using namespace log_texts;

namespace {

std::atomic<bool> g_blocked{false}, g_release{false};
std::atomic<int> g_calls{0};

// Leaves the buffer untouched (an echo) unless the frame's first header byte asks for a
// reply length of 0 ('z') or past the buffer ('o'), or to wait for the test ('b').
int Scripted(std::uint8_t* buffer) {
  ++g_calls;
  switch (buffer[4]) {
    case 'z':
      std::memset(buffer, 0, 4);
      break;
    case 'o':
      std::memcpy(buffer, LengthField(QUENLINK_MAX_FRAME + 1).data(), 4);
      break;
    case 'b':
      g_blocked = true;
      test_support::WaitUntil([] { return g_release.load(); }, "the test to let the blocked callback go");
      break;
  }
  return 0;
}

const std::string kRewritten = LengthField(150) + std::string(146, 'R');

int Rewrite(std::uint8_t* buffer) {
  std::memcpy(buffer, kRewritten.data(), kRewritten.size());
  return 0;
}

// A fresh copy of the library for each test: the server cannot start again once stopped.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : library(QuenlinkPath()),
        api(ExportsOf(library)) {
    g_blocked = g_release = false;
    g_calls = 0;
  }

  ~ServerTest() override {
    if (startup.valid()) {
      api.ServerBasicNetExit();
      startup.wait();
    }
    library.Unload();
  }

  void SetUp() override {
    ASSERT_TRUE(library.loaded());
    ASSERT_TRUE(api.ServerBasicNetExit && api.ClientNetConnect);
  }

  void Register(PacketCallback callback) {
    CallbackParam record = {callback, 7};
    EXPECT_EQ(api.ServerRegistCallbackParam(&record), 0);
  }

  void StartServer(PacketCallback callback) {
    if (callback) Register(callback);
    port = ServeOnFreePort(api, &startup);
    ASSERT_NE(port, 0);
  }

  // True when ServerStartUp has returned 0, as it must promptly after the stop.
  bool StartUpEnded() {
    return startup.wait_for(std::chrono::seconds(20)) == std::future_status::ready && startup.get() == 0;
  }

  // Returns once the server has taken the connection, so its line is not among a test's new ones.
  void ConnectClient() {
    api.ClientSetConnectPort(port);
    test_support::LogWatch watch;
    ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
    ASSERT_TRUE(WaitForPrefixed(watch, Info(scope::kServerStart, Fill(kAcceptSuccessful))));
  }

  // The reply put together from the client's reads by its length field; what arrived if
  // the connection ended first.
  std::string ReadReply() {
    std::string reply;
    std::vector<char> buffer(QUENLINK_MAX_FRAME);
    while (reply.size() < 4 || reply.size() < LengthOf(reply)) {
      int received = api.ClientRecivePacket(buffer.data(), static_cast<std::int32_t>(buffer.size()));
      if (received <= 0) break;
      reply.append(buffer.data(), static_cast<std::size_t>(received));
    }
    return reply;
  }

  std::string Exchange(const Frame& frame) {
    PacketItem item = frame.Item();
    EXPECT_EQ(api.ClientSendPacket(&item), 0);
    return ReadReply();
  }

  DynamicLibrary library;
  QuenlinkApi api;
  int port = FreePort();  // where StartServer serves once it has
  std::future<int> startup;
};

TEST_F(ServerTest, EchoesAnUntouchedBufferUpToTheLargestFrame) {
  StartServer(Scripted);
  test_support::LogWatch watch;
  ConnectClient();
  for (std::size_t payload_size : {std::size_t{0}, std::size_t{1000}, std::size_t{QUENLINK_MAX_PAYLOAD}}) {
    Frame frame = MakeFrame(payload_size);
    ASSERT_EQ(Exchange(frame), frame.Wire()) << payload_size;
  }
  EXPECT_EQ(CountEntries(watch.NewEntries(), Info(scope::kServerStart, Fill(kAcceptSuccessful, 1))), 1);
}

TEST_F(ServerTest, ACallbackReplacedWhileConnectedAnswersTheNextFrame) {
  StartServer(Scripted);
  ConnectClient();
  Frame frame = MakeFrame(40);
  EXPECT_EQ(Exchange(frame), frame.Wire());
  Register(Rewrite);
  EXPECT_EQ(Exchange(frame), kRewritten);
}

TEST_F(ServerTest, ANullCallbackRecordIsRefusedAndKeepsTheRegisteredCallback) {
  StartServer(Scripted);
  ConnectClient();
  Register(Rewrite);
  test_support::LogWatch watch;
  EXPECT_EQ(api.ServerRegistCallbackParam(nullptr), 0);
  EXPECT_EQ(watch.NewEntries(), std::vector<std::string>{Error(scope::kProtocolServerRegistCallbackParam, kParameterError)});
  EXPECT_EQ(Exchange(MakeFrame(40)), kRewritten);
}

TEST_F(ServerTest, AReplyLengthOfZeroSendsNothingAndTheConnectionWaits) {
  StartServer(Scripted);
  ConnectClient();
  Frame silent_frame = MakeFrame(10, 'z');
  PacketItem silent = silent_frame.Item();
  EXPECT_EQ(api.ClientSendPacket(&silent), 0);
  // No reply tells when the frame is done; the next must not join it in one read.
  while (g_calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Frame answered = MakeFrame(20);
  EXPECT_EQ(Exchange(answered), answered.Wire());
}

TEST_F(ServerTest, MalformedStreamsEndTheirConnectionOnly) {
  WinsockStart start;
  StartServer(Scripted);
  ConnectClient();
  Frame frame = MakeFrame(0);
  struct Case {
    const char* what;
    std::string bytes;
    std::string line;
  } cases[] = {
      {"declared length below 4", LengthField(2), Error(scope::kServerPacketProcess, Fill(kRecvDataSizeIsNotCorrect, 4))},
      {"two frames in one read", frame.Wire() + frame.Wire(),
       Error(scope::kServerPacketProcess, Fill(kRecvDataSizeIsNotCorrect, 220))},
      {"a frame that can never complete",
       LengthField(QUENLINK_MAX_FRAME + 1) + std::string(QUENLINK_MAX_FRAME - 4, 'n'),
       Error(scope::kServerPacketProcess, Fill(kRecvFailedWithError, 10040))},
  };
  for (const Case& c : cases) {
    test_support::LogWatch watch;
    RawSocket peer = ConnectTo(port);
    ASSERT_TRUE(peer.SendBytes(c.bytes)) << c.what;
    EXPECT_TRUE(peer.PeerEnded()) << c.what;
    EXPECT_TRUE(WaitForEntry(watch, c.line)) << c.what;
  }
  EXPECT_EQ(Exchange(frame), frame.Wire());
}

TEST_F(ServerTest, AFrameArrivingInPiecesIsPutTogether) {
  WinsockStart start;
  StartServer(Scripted);
  RawSocket peer = ConnectTo(port);
  std::string wire = MakeFrame(30).Wire();
  for (std::string piece : {wire.substr(0, 2), wire.substr(2, 1), wire.substr(3)})
    ASSERT_TRUE(peer.SendBytes(piece));
  EXPECT_EQ(peer.ReceiveExactly(wire.size()), wire);
}

TEST_F(ServerTest, APeerThatClosesEndsItsConnectionWithoutACloseError) {
  WinsockStart start;
  StartServer(Scripted);
  test_support::LogWatch watch;
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(WaitForEntry(watch, Info(scope::kServerStart, Fill(kAcceptSuccessful, 1))));
  peer.Close();
  EXPECT_TRUE(WaitForPrefixed(watch, Error(scope::kServerPacketProcess, Fill(kRecvFailedWithError))));
  ConnectClient();
  Frame frame = MakeFrame(5);
  EXPECT_EQ(Exchange(frame), frame.Wire());
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), Error(scope::kCloseSocket, "")), 0);
}

// A reset's line carries its number, not the zero of a peer that closed, nor the stop's.
TEST_F(ServerTest, APeerThatResetsIsLoggedAsAReset) {
  WinsockStart start;
  StartServer(Scripted);
  test_support::LogWatch watch;
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(WaitForEntry(watch, Info(scope::kServerStart, Fill(kAcceptSuccessful, 1))));
  peer.Reset();
  EXPECT_TRUE(WaitForEntry(watch, Error(scope::kServerPacketProcess, Fill(kRecvFailedWithError, 10054))));
}

TEST_F(ServerTest, WithoutACallbackAFrameClosesTheConnection) {
  StartServer(nullptr);
  test_support::LogWatch watch;
  ConnectClient();
  EXPECT_EQ(Exchange(MakeFrame(5)), "");
  EXPECT_EQ(CountEntries(watch.NewEntries(),
                         Error(scope::kServerPacketProcess, kNoPacketCallback)),
            1);
}

TEST_F(ServerTest, AReplyLongerThanTheBufferClosesTheConnection) {
  StartServer(Scripted);
  test_support::LogWatch watch;
  ConnectClient();
  EXPECT_EQ(Exchange(MakeFrame(5, 'o')), "");
  EXPECT_EQ(CountEntries(watch.NewEntries(), Error(scope::kServerPacketProcess, Fill(kSendDataSizeIsNotCorrect, 2097263))),
            1);
}

TEST_F(ServerTest, ExitWithConnectionsOpenEndsEveryConnectionAndTheLoop) {
  WinsockStart start;
  StartServer(Scripted);
  ConnectClient();
  Frame frame = MakeFrame(8);
  ASSERT_EQ(Exchange(frame), frame.Wire());
  std::vector<RawSocket> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(ConnectTo(port));
    ASSERT_TRUE(peers.back().SendBytes(frame.Wire()));
    ASSERT_EQ(peers.back().ReceiveExactly(frame.Wire().size()), frame.Wire());
  }
  test_support::LogWatch watch;
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_TRUE(StartUpEnded());
  // A read ended by the stop says so, on every platform, unlike a peer that closed.
  EXPECT_TRUE(WaitForEntry(watch, Error(scope::kServerPacketProcess, Fill(kRecvFailedWithError, 995)), 4));
  for (RawSocket& peer : peers) EXPECT_TRUE(peer.PeerEnded());
  EXPECT_EQ(ReadReply(), "") << "the client's connection ended too";
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), Error(scope::kCloseSocket, "")), 0);
}

TEST_F(ServerTest, StartUpAfterExitSetsUpAndReturnsAtOnce) {
  StartServer(Scripted);
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_TRUE(StartUpEnded());
  test_support::LogWatch watch;
  EXPECT_EQ(api.ServerStartUp(), 0);
  EXPECT_EQ(watch.NewEntries(), std::vector<std::string>{Info(scope::kInitServerSocket, kInitServerSocketSuccessful)});
}

TEST_F(ServerTest, APortInUseFailsTheStart) {
  WinsockStart start;
  RawSocket taken = Listen(0);
  ASSERT_TRUE(taken.valid());
  api.ServerSetListenPort(taken.Port());
  test_support::LogWatch watch;
  EXPECT_EQ(api.ServerStartUp(), 1);
  std::vector<std::string> expected = {
      Error(scope::kInitServerSocket, Fill(kBindFailedWithError, 10048)),
      Error(scope::kServerStart, Fill(kInitRecvSocketFailedWithError, 10048)),
      Error(scope::kProtocolServerStartUp, kServerStartFailed),
  };
  EXPECT_EQ(watch.NewEntries(), expected);
}

// The server holds no start of its own before it has served, nor after its stop: it fails
// as a cleanup without a start does, and ends nobody's start (here the test's own).
TEST_F(ServerTest, ExitWithoutAStartOfItsOwnFailsAndEndsNoOtherStart) {
  WinsockStart start;
  RawSocket own = Listen(0);
  std::vector<std::string> expected = {
      Error(scope::kBasicNetServerExit, Fill(kWSACleanupError, 10093)),
      Error(scope::kProtocolServerBasicNetExit, kBasicNetServerExitFailed),
  };
  StartServer(Scripted);
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_TRUE(StartUpEnded());
  test_support::LogWatch second_stop;
  EXPECT_EQ(api.ServerBasicNetExit(), 1);
  EXPECT_EQ(second_stop.NewEntries(), expected);
  library.Unload();
  DynamicLibrary fresh_library(QuenlinkPath());
  QuenlinkApi fresh = ExportsOf(fresh_library);
  test_support::LogWatch before_start;
  EXPECT_EQ(fresh.ServerBasicNetExit(), 1);
  EXPECT_EQ(before_start.NewEntries(), expected);
  EXPECT_TRUE(ConnectTo(own.Port()).valid()) << "the test's own start and socket are intact";
}

// The server closes its connections first, so their TIME_WAIT entries hold its port; a
// listener binds beside them at once (the system's default on Windows).
TEST_F(ServerTest, StartUpRightAfterAStopThatClosedALiveConnectionBindsTheSamePort) {
  StartServer(Scripted);
  ConnectClient();
  Frame frame = MakeFrame(8);
  ASSERT_EQ(Exchange(frame), frame.Wire());
  test_support::LogWatch stop;
  EXPECT_EQ(api.ServerBasicNetExit(), 0);
  EXPECT_TRUE(StartUpEnded());
  EXPECT_EQ(ReadReply(), "");
  // The connection's thread logs its end when it gets to it: not among the restart's lines.
  ASSERT_TRUE(WaitForEntry(stop, Error(scope::kServerPacketProcess, Fill(kRecvFailedWithError, 995))));
  test_support::LogWatch watch;
  EXPECT_EQ(api.ServerStartUp(), 0);
  EXPECT_EQ(watch.NewEntries(), std::vector<std::string>{Info(scope::kInitServerSocket, kInitServerSocketSuccessful)});
}

TEST_F(ServerTest, AFreshCopyServesOnTheSamePortRightAfterTheUnloadStoppedALiveConnection) {
  StartServer(Scripted);
  ConnectClient();
  Frame frame = MakeFrame(8);
  ASSERT_EQ(Exchange(frame), frame.Wire());
  library.Unload();
  ASSERT_TRUE(StartUpEnded());
  DynamicLibrary again(QuenlinkPath());
  QuenlinkApi fresh = ExportsOf(again);
  CallbackParam record = {Scripted, 0};
  fresh.ServerRegistCallbackParam(&record);
  fresh.ServerSetListenPort(port);
  test_support::LogWatch watch;
  std::future<int> serving = std::async(std::launch::async, [&] { return fresh.ServerStartUp(); });
  ASSERT_TRUE(WaitForEntry(watch, Info(scope::kInitServerSocket, kInitServerSocketSuccessful)));
  WinsockStart start;
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.SendBytes(frame.Wire()));
  EXPECT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire());
  EXPECT_EQ(fresh.ServerBasicNetExit(), 0);
  EXPECT_EQ(serving.get(), 0);
}

TEST_F(ServerTest, ListenPortBounds) {
  struct Case {
    std::int32_t port;
    bool taken;
    int port_after;
  } cases[] = {{80, false, 12121},   {999, false, 12121},   {1000, true, 1000},
               {65535, true, 65535}, {65536, false, 65535}, {-1, false, 65535}};
  EXPECT_EQ(api.ServerGetListenPort(), 12121);
  for (const Case& c : cases) {
    test_support::LogWatch watch;
    EXPECT_EQ(api.ServerSetListenPort(c.port), 0) << c.port;
    EXPECT_EQ(api.ServerGetListenPort(), c.port_after) << c.port;
    std::string line = c.taken ? Info(scope::kSetServerListenPort, Fill(kListenPort, c.port))
                               : Error(scope::kSetServerListenPort, kParameterError);
    EXPECT_EQ(watch.NewEntries(), std::vector<std::string>{line}) << c.port;
  }
}

// A connection thread held in the host's callback while the library is unloaded: the
// unload waits for it, so it returns into code that is still there and has logged its end
// before the unload returns.
TEST_F(ServerTest, UnloadWaitsForTheConnectionThreadsToLeave) {
  WinsockStart start;
  StartServer(Scripted);
  RawSocket peer = ConnectTo(port);
  ASSERT_TRUE(peer.SendBytes(MakeFrame(0, 'b').Wire()));
  ASSERT_TRUE(test_support::WaitUntil([] { return g_blocked.load(); }, "the callback to block"));
  std::atomic<bool> release_running{false};
  auto release = std::async(std::launch::async, [&] {
    release_running = true;
    bool ended = peer.PeerEnded();  // the teardown has stopped the server
    g_release = true;
    return ended;
  });
  // On Windows a thread cannot start while the unload holds the loader lock.
  ASSERT_TRUE(test_support::WaitUntil([&] { return release_running.load(); }, "the releasing thread to start"));
  test_support::LogWatch watch;
  library.Unload();
  std::vector<std::string> entries = watch.NewEntries();
  EXPECT_TRUE(release.get());
  EXPECT_TRUE(StartUpEnded());
  EXPECT_EQ(CountPrefixed(entries, Error(scope::kServerPacketProcess, Fill(kSendFailedWithError))), 1);
  EXPECT_EQ(CountPrefixed(entries, Error(scope::kUnloadQuenlink, "")), 0);
}

}  // namespace

// Every result comes back to the host through the C library's text-to-number parse, which
// reads the host's locale: under each locale the host may have set, receive counts whose
// text holds the letters a locale may case differently ("I") come back exact.
TEST_F(ServerTest, ReceiveCountsComeBackWholeUnderTheHostsLocale) {
#ifdef _WIN32
  const char* locales[] = {"C", "Turkish", "German", "Azerbaijani (Latin)", ".65001"};
#else
  const char* locales[] = {"C", "tr_TR.UTF-8", "tr_TR.ISO-8859-9", "de_DE.UTF-8", "az_AZ.UTF-8"};
#endif
  const int counts[] = {18, 35, 36, 666, 1313, 23994};  // "I", "Z", "10", "II", "10H", "III" in base 36
  WinsockStart start;
  RawSocket listening = Listen(0);
  ASSERT_TRUE(listening.valid());
  api.ClientSetConnectPort(listening.Port());
  ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
  RawSocket peer = listening.Accept();
  ASSERT_TRUE(peer.valid());
  int locales_set = 0;
  for (const char* locale : locales) {
    if (!std::setlocale(LC_ALL, locale)) continue;
    ++locales_set;
    std::printf("receive counts under the locale %s\n", locale);
    for (int count : counts) {
      ASSERT_TRUE(peer.SendBytes(std::string(count, 'q')));
      std::string buffer(count, '\0');
      int received = 0, calls = 0;
      while (received < count && calls++ < 100) {
        int got = api.ClientRecivePacket(&buffer[received], count - received);
        if (got <= 0) break;
        received += got;
      }
      EXPECT_EQ(received, count) << "under the locale " << locale << " after " << calls << " receives";
      EXPECT_EQ(buffer, std::string(count, 'q')) << "under the locale " << locale;
    }
  }
  std::setlocale(LC_ALL, "C");
#ifdef _WIN32
  EXPECT_GT(locales_set, 1) << "no locale but C could be set";
#endif
}
