// Load, serve, stop and unload, round after round, as a host may: each round leaves the
// process's descriptors and threads as they were before the first (Linux: /proc/self).
#include <dirent.h>
#include <gtest/gtest.h>

#include <vector>

#include "tests/hardening/hardening_support.h"

using namespace hardening;
using net_test::MakeFrame;
using net_test::RawSocket;

namespace {

int EntriesOf(const char* folder) {
  DIR* directory = opendir(folder);
  if (!directory) return -1;
  int count = 0;
  while (dirent* entry = readdir(directory)) count += entry->d_name[0] != '.';
  closedir(directory);
  return count;
}

int OpenDescriptors() { return EntriesOf("/proc/self/fd"); }
int Threads() { return EntriesOf("/proc/self/task"); }

constexpr int kRounds = 50;

// One round: peers served through raw sockets and through the library's own client; the
// server stopped while one connection is still open; then the library unloaded.
void ServeOneRound(int round) {
  HostLibrary library;
  ASSERT_TRUE(library.loaded()) << library.error();
  ServerThread server(library.api());
  ASSERT_TRUE(server.Start(InvertingCallback));
  std::vector<RawSocket> peers;
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{round % 4 == 0 ? QUENLINK_MAX_PAYLOAD : 65536}}) {
    peers.push_back(net_test::ConnectTo(server.port()));
    ASSERT_TRUE(Served(peers.back(), MakeFrame(size).Wire())) << size;
  }
  peers.front().Close();
  const QuenlinkApi& api = library.api();
  api.ClientSetConnectPort(server.port());
  ASSERT_EQ(api.ClientNetConnect(net_test::Loopback()), 0);
  net_test::Frame frame = MakeFrame(500);
  PacketItem item = frame.Item();
  ASSERT_EQ(api.ClientSendPacket(&item), 0);
  std::string reply(frame.Wire().size(), '\0');
  std::size_t held = 0;
  while (held < reply.size()) {
    int received = api.ClientRecivePacket(&reply[held], static_cast<std::int32_t>(reply.size() - held));
    ASSERT_GT(received, 0);
    held += static_cast<std::size_t>(received);
  }
  EXPECT_EQ(reply, Inverted(frame.Wire()));
  EXPECT_EQ(api.ClientBasicNetExit(), 0);
  EXPECT_TRUE(server.Stop()) << "with two connections still open";
}

TEST(LifecycleTest, LoadServeStopUnloadRoundsLeaveDescriptorsAndThreadsWhereTheyStarted) {
  net_test::WinsockStart start;
  // A first round before counting: a sanitizer's runtime starts a thread of its own for
  // good when the process starts its first.
  ServeOneRound(kRounds);
  if (HasFatalFailure()) return;
  const int descriptors = OpenDescriptors(), threads = Threads();
  ASSERT_GT(descriptors, 0);
  ASSERT_GT(threads, 0);
  for (int round = 0; round < kRounds; ++round) {
    ServeOneRound(round);
    if (HasFatalFailure()) return;
    ASSERT_EQ(OpenDescriptors(), descriptors) << "after round " << round;
    ASSERT_EQ(Threads(), threads) << "after round " << round;
  }
}

}  // namespace
