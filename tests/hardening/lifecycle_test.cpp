// SPDX-License-Identifier: Apache-2.0
// Load, serve, stop and unload, round after round, as a host may: each round leaves the
// process's descriptors and threads as they were before it (Linux: /proc/self).
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/hardening/hardening_support.h"

using namespace hardening;
using net_test::MakeFrame;
using net_test::RawSocket;

namespace {

// The names in the folder, "." and ".." left out.
std::set<std::string> EntriesOf(const char* folder) {
  std::set<std::string> names;
  if (DIR* directory = opendir(folder)) {
    while (dirent* entry = readdir(directory))
      if (entry->d_name[0] != '.') names.insert(entry->d_name);
    closedir(directory);
  }
  return names;
}

std::size_t OpenDescriptors() { return EntriesOf("/proc/self/fd").size(); }

// The threads listed now that were not listed in `before`. A joined thread may still be
// listed for a moment (the kernel lets a join return before it has released the thread),
// so this waits, bounded, for such threads to go.
std::set<std::string> NewThreadsOnceSettled(const std::set<std::string>& before) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::set<std::string> added;
    for (const std::string& thread : EntriesOf("/proc/self/task"))
      if (!before.count(thread)) added.insert(thread);
    if (added.empty() || std::chrono::steady_clock::now() > deadline) return added;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

constexpr int kRounds = 50;

// One round: peers served through raw sockets and through the library's own client; the
// server stopped while one connection is still open; then the library unloaded.
void ServeOneRound(int round) {
  HostLibrary library;
  ASSERT_TRUE(library.loaded()) << library.error();
  ServerThread server(library.api());
  ASSERT_TRUE(server.Start(InvertAfterLengthFieldCallback));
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
  EXPECT_EQ(reply, frame::InvertedAfterLengthField(frame.Wire()));
  EXPECT_EQ(api.ClientBasicNetExit(), 0);
  EXPECT_TRUE(server.Stop()) << "with two connections still open";
}

TEST(LifecycleTest, LoadServeStopUnloadRoundsLeaveDescriptorsAndThreadsWhereTheyStarted) {
  net_test::WinsockStart start;
  // A first round before counting: a sanitizer's runtime starts a thread of its own for
  // good when the process starts its first.
  ServeOneRound(kRounds);
  if (HasFatalFailure()) return;
  const std::size_t descriptors = OpenDescriptors();
  const std::set<std::string> threads = EntriesOf("/proc/self/task");
  ASSERT_GT(descriptors, 0u);
  ASSERT_FALSE(threads.empty());
  for (int round = 0; round < kRounds; ++round) {
    ServeOneRound(round);
    if (HasFatalFailure()) return;
    ASSERT_EQ(OpenDescriptors(), descriptors) << "after round " << round;
    ASSERT_EQ(NewThreadsOnceSettled(threads).size(), 0u) << "threads left after round " << round;
  }
}

}  // namespace
