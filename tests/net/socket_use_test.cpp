// SPDX-License-Identifier: Apache-2.0
// The client's socket use: closers alone, uses together, and neither left waiting.
#include "net/socket_use.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

// Uses and closers run against each other as fast as they can; every one of them looks at
// who else is inside. A closer that got in beside a use, or a use beside a closer, is seen;
// a use or closer that is never let in again hangs the test.
TEST(SocketUseTest, ACloserIsAloneAndUsesThatMeetItGetInAfterIt) {
  constexpr int kUsers = 4, kUsesEach = 20000, kCloses = 2000;
  net::SocketUse use;
  std::atomic<int> uses_inside{0}, closers_inside{0};
  std::atomic<int> uses_beside_a_closer{0}, closers_beside_a_use{0};
  std::vector<std::thread> users;
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([&] {
      for (int i = 0; i < kUsesEach; ++i) {
        std::shared_lock<net::SocketUse> inside(use);
        uses_inside.fetch_add(1);
        if (closers_inside.load() != 0) ++uses_beside_a_closer;
        uses_inside.fetch_sub(1);
      }
    });
  }
  std::thread closer([&] {
    for (int i = 0; i < kCloses; ++i) {
      std::unique_lock<net::SocketUse> alone(use);
      closers_inside.fetch_add(1);
      if (uses_inside.load() != 0) ++closers_beside_a_use;
      std::this_thread::yield();  // room for a use to come in wrongly
      if (uses_inside.load() != 0) ++closers_beside_a_use;
      closers_inside.fetch_sub(1);
    }
  });
  for (std::thread& user : users) user.join();
  closer.join();
  EXPECT_EQ(uses_beside_a_closer.load(), 0);
  EXPECT_EQ(closers_beside_a_use.load(), 0);
}

// A closer waits for a use that is inside, however long it stays.
TEST(SocketUseTest, ACloserWaitsForTheUseInside) {
  net::SocketUse use;
  use.lock_shared();
  std::atomic<bool> use_left{false}, closer_in{false};
  std::thread closer([&] {
    std::unique_lock<net::SocketUse> alone(use);
    closer_in = true;
    EXPECT_TRUE(use_left.load()) << "the closer got in while the use was inside";
  });
  // The closer has marked itself long before this thread gives up its slices; whether it
  // has or not, it must not get in before the use leaves.
  for (int i = 0; i < 1000 && !closer_in.load(); ++i) std::this_thread::yield();
  EXPECT_FALSE(closer_in.load());
  use_left = true;
  use.unlock_shared();
  closer.join();
  EXPECT_TRUE(closer_in.load());
}

}  // namespace
