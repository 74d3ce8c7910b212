// SPDX-License-Identifier: Apache-2.0
// The platform's socket calls as the network core relies on them (platform/socket_api.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "net/sockets.h"
#include "tests/net/net_test_support.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#endif

using namespace net_test;

namespace {

const platform::NetApi& Os() { return platform::OsNetApi(); }

struct ConnectedPair {
  RawSocket listener = Listen(0);
  RawSocket near_end = ConnectTo(listener.Port());
  RawSocket far_end = listener.Accept();
};

TEST(SocketApi, ErrorsAreWinsockNumbers) {
  WinsockStart start;
  RawSocket taken = Listen(0);
  RawSocket second(Os().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address = net::Ipv4Address(htonl(INADDR_ANY), taken.Port());
  EXPECT_EQ(Os().bind(second.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
            SOCKET_ERROR);
  EXPECT_EQ(Os().WSAGetLastError(), WSAEADDRINUSE);
  int closed_port = taken.Port();
  taken.Close();
  EXPECT_FALSE(ConnectTo(closed_port).valid());
  EXPECT_EQ(Os().WSAGetLastError(), WSAECONNREFUSED);
  char byte;
  EXPECT_EQ(Os().recv(INVALID_SOCKET, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(Os().WSAGetLastError(), WSAENOTSOCK);
}

TEST(SocketApi, InterruptSocketWakesABlockedReceiveAndLaterCallsFail) {
  WinsockStart start;
  ConnectedPair pair;
  auto blocked = std::async(std::launch::async, [&] {
    char byte;
    int received = Os().recv(pair.near_end.get(), &byte, 1, 0);
    EXPECT_EQ(Os().WSAGetLastError(), WSA_OPERATION_ABORTED);
    return received;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely blocked by now
  Os().InterruptSocket(pair.near_end.get());
  EXPECT_EQ(blocked.get(), SOCKET_ERROR);
  char byte;
  EXPECT_EQ(Os().recv(pair.near_end.get(), &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(Os().WSAGetLastError(), WSA_OPERATION_ABORTED) << "a read ended by the stop says so";
  WSABUF piece = {1, &byte};
  DWORD sent = 0;
  EXPECT_EQ(Os().WSASend(pair.near_end.get(), &piece, 1, &sent, 0), SOCKET_ERROR);
  EXPECT_EQ(Os().WSAGetLastError(), WSAESHUTDOWN) << "shut down here, not reset by the peer";
  EXPECT_TRUE(pair.far_end.PeerEnded());
}

// The accept loop's wait: a waiting connection sets the listening socket's event, and a
// set stop event ends a wait that nothing else would end.
TEST(SocketApi, AnAcceptEventIsSetByAWaitingConnectionAndAStopEventEndsTheWait) {
  WinsockStart start;
  RawSocket listening = Listen(0);
  WSAEVENT accepting = Os().WSACreateEvent(), stop = Os().WSACreateEvent();
  ASSERT_NE(accepting, WSA_INVALID_EVENT);
  ASSERT_NE(stop, WSA_INVALID_EVENT);
  ASSERT_EQ(Os().WSAEventSelect(listening.get(), accepting, FD_ACCEPT), 0);
  WSAEVENT events[2] = {stop, accepting};
  EXPECT_EQ(Os().WSAWaitForMultipleEvents(2, events, 50), WSA_WAIT_TIMEOUT);
  EXPECT_EQ(Os().accept(listening.get(), nullptr, nullptr), INVALID_SOCKET) << "non-blocking once selected";
  EXPECT_EQ(Os().WSAGetLastError(), WSAEWOULDBLOCK);

  RawSocket peer = ConnectTo(listening.Port());
  EXPECT_EQ(Os().WSAWaitForMultipleEvents(2, events, 20000), WSA_WAIT_EVENT_0 + 1);
  EXPECT_TRUE(Os().WSAResetEvent(accepting));
  RawSocket accepted(Os().accept(listening.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  ASSERT_TRUE(peer.SendBytes("x"));
  EXPECT_EQ(accepted.ReceiveExactly(1), "x") << "an accepted socket blocks";

  auto waiting = std::async(std::launch::async, [&] { return Os().WSAWaitForMultipleEvents(2, events, WSA_INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely waiting by now
  EXPECT_TRUE(Os().WSASetEvent(stop));
  EXPECT_EQ(waiting.get(), WSA_WAIT_EVENT_0);
  EXPECT_EQ(Os().WSAWaitForMultipleEvents(1, &stop, 0), WSA_WAIT_EVENT_0) << "stays set";
  EXPECT_TRUE(Os().WSACloseEvent(accepting));
  EXPECT_TRUE(Os().WSACloseEvent(stop));
}

TEST(SocketApi, GatherSendKeepsTheOrderOfTheBuffers) {
  WinsockStart start;
  ConnectedPair pair;
  char header[] = "head", payload[] = "-payload";
  WSABUF pieces[2] = {{4, header}, {8, payload}};
  DWORD sent = 0;
  ASSERT_EQ(Os().WSASend(pair.near_end.get(), pieces, 2, &sent, 0), 0);
  EXPECT_EQ(sent, 12u);
  EXPECT_EQ(pair.far_end.ReceiveExactly(12), "head-payload");
}

#ifndef _WIN32
// The Linux stand-in's own rules.

TEST(LinuxSocketApi, StartsAreCountedAndACleanupWithoutAStartFails) {
  EXPECT_EQ(Os().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
  EXPECT_EQ(Os().WSAGetLastError(), WSANOTINITIALISED);
  char byte;
  EXPECT_EQ(Os().recv(INVALID_SOCKET, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(Os().WSAGetLastError(), WSANOTINITIALISED);
  WSADATA data;
  ASSERT_EQ(Os().WSAStartup(MAKEWORD(2, 2), &data), 0);
  ASSERT_EQ(Os().WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(Os().WSACleanup(), 0);
  EXPECT_EQ(Os().WSACleanup(), 0);
  EXPECT_EQ(Os().WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(Os().WSAGetLastError(), WSANOTINITIALISED);
}

TEST(LinuxSocketApi, TheReceiveTimeoutIsADwordOfMilliseconds) {
  WinsockStart start;
  RawSocket s(Os().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  DWORD timeout = 300000;
  ASSERT_EQ(Os().setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), 4), 0);
  timeval set = {};
  socklen_t length = sizeof(set);
  getsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &set, &length);
  EXPECT_EQ(set.tv_sec, 300);
  EXPECT_EQ(set.tv_usec, 0);
  timeout = 1500;
  Os().setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), 4);
  getsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &set, &length);
  EXPECT_EQ(set.tv_sec, 1);
  EXPECT_EQ(set.tv_usec, 500000);
}

// Linux reports a reset once as ECONNRESET and then as EPIPE; both are a reset, and the
// send raises no SIGPIPE (the test process would die of it).
TEST(LinuxSocketApi, AResetIsConnResetAlsoAsEpipeAndRaisesNoSignal) {
  WinsockStart start;
  ConnectedPair pair;
  pair.far_end.Reset();
  char byte;
  EXPECT_EQ(Os().recv(pair.near_end.get(), &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(Os().WSAGetLastError(), WSAECONNRESET);
  WSABUF piece = {1, &byte};
  DWORD sent = 0;
  EXPECT_EQ(Os().WSASend(pair.near_end.get(), &piece, 1, &sent, 0), SOCKET_ERROR);
  EXPECT_EQ(Os().WSAGetLastError(), WSAECONNRESET);
}

void IgnoreSignal(int) {}

// A signal ends a blocked recv with EINTR; the receive goes on for the rest of its timeout,
// not for a whole timeout anew: signalled every 20 ms, it must still end before the signals
// stop, which a receive that restarts its timeout never does.
TEST(LinuxSocketApi, ASignalDoesNotEndAReceiveBeforeItsTimeout) {
  struct sigaction action = {}, previous = {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART
  sigaction(SIGUSR1, &action, &previous);
  WinsockStart start;
  ConnectedPair pair;
  DWORD timeout = 300;
  Os().setsockopt(pair.near_end.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), 4);
  std::promise<pthread_t> receiver;
  std::atomic<bool> ended{false};
  auto received = std::async(std::launch::async, [&] {
    receiver.set_value(pthread_self());
    auto started = std::chrono::steady_clock::now();
    char byte;
    int result = Os().recv(pair.near_end.get(), &byte, 1, 0);
    int error = Os().WSAGetLastError();
    auto waited = std::chrono::steady_clock::now() - started;
    ended = true;
    // The clocks count whole milliseconds: a few short of the timeout is still the timeout.
    EXPECT_GE(waited, std::chrono::milliseconds(timeout - 10)) << "the signals cut it short";
    return result == SOCKET_ERROR ? error : result;
  });
  pthread_t thread = receiver.get_future().get();
  int signals = 0;
  for (; !ended && signals < 500; ++signals) {  // 10 s of signals
    pthread_kill(thread, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << "still receiving after " << signals << " signals";
  EXPECT_EQ(received.get(), WSAETIMEDOUT);
  sigaction(SIGUSR1, &previous, nullptr);
}
#endif

}  // namespace
