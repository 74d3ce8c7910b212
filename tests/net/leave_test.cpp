// SPDX-License-Identifier: Apache-2.0
// The host-thread count behind the leaving stubs, driven as a stub drives it: the record's
// text goes through the C library's strtol, whose end pointer is the telling.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/leave.h"

namespace {

// What a stub's last act does with the record the body returns.
long LeaveAsTheStubDoes(platform::Departure* departure) {
  char* end = nullptr;
  long result = std::strtol(departure->digits, &end, platform::kDepartureBase);
  departure->departed.store(end);
  return result;
}

TEST(Leave, EveryResultComesBackUnchangedAndTheWaitEndsOnlyOnceAllHaveLeft) {
  const int results[] = {0, 1, -1, 16, 35, 36, 1040, 2097262, INT_MAX, INT_MIN, INT_MIN + 1};
  std::vector<platform::Departure*> inside;
  for (std::size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i) {
    inside.push_back(platform::HostThreadEntering());
    ASSERT_TRUE(platform::MayServe(inside.back()));
  }
  EXPECT_FALSE(platform::WaitForHostThreadsToLeave(20));
  for (std::size_t i = 0; i < inside.size(); ++i) {
    EXPECT_FALSE(platform::WaitForHostThreadsToLeave(0)) << "with " << inside.size() - i << " inside";
    platform::Departure* departure = platform::HostThreadLeaving(inside[i], results[i]);
    // The host's errno is what the export left, whatever the result's text.
    errno = EINTR;
    EXPECT_EQ(static_cast<int>(LeaveAsTheStubDoes(departure)), results[i]);
    EXPECT_EQ(errno, EINTR) << "leaving with " << results[i];
  }
  EXPECT_TRUE(platform::WaitForHostThreadsToLeave(0));
}

// Records of threads that have left serve the next ones: a thread inside is never given
// a record another thread still holds, also beyond the records made at load.
TEST(Leave, ARecordIsReusedOnlyOnceItsThreadHasLeft) {
  platform::Departure* first = platform::HostThreadEntering();
  platform::Departure* second = platform::HostThreadEntering();
  EXPECT_NE(first, second);
  LeaveAsTheStubDoes(platform::HostThreadLeaving(first, 7));
  platform::Departure* third = platform::HostThreadEntering();
  EXPECT_EQ(third, first);
  EXPECT_NE(third, second);
  EXPECT_FALSE(platform::WaitForHostThreadsToLeave(0));
  LeaveAsTheStubDoes(platform::HostThreadLeaving(second, 0));
  LeaveAsTheStubDoes(platform::HostThreadLeaving(third, 0));
  EXPECT_TRUE(platform::WaitForHostThreadsToLeave(0));

  for (int round = 0; round < 2; ++round) {
    std::set<platform::Departure*> held;
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(held.insert(platform::HostThreadEntering()).second) << i;
    EXPECT_FALSE(platform::WaitForHostThreadsToLeave(0));
    int result = 0;
    for (platform::Departure* departure : held) {
      ++result;
      EXPECT_EQ(LeaveAsTheStubDoes(platform::HostThreadLeaving(departure, result)), result);
    }
    EXPECT_TRUE(platform::WaitForHostThreadsToLeave(0));
  }
}

// Threads coming and going at once: none takes a record another holds, and each gets its
// own result back (a record taken too early would show another thread's text).
TEST(Leave, ThreadsEnteringAndLeavingAtOnceKeepTheirRecordsAndResults) {
  std::mutex lock;
  std::set<platform::Departure*> held;
  std::vector<std::thread> threads;
  const int kThreads = 8, kRounds = 3000;
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        platform::Departure* departure = platform::HostThreadEntering();
        {
          std::lock_guard<std::mutex> guard(lock);
          if (!held.insert(departure).second) ++faults[t];
        }
        int result = (t << 20) - round * 37;
        {
          std::lock_guard<std::mutex> guard(lock);
          held.erase(departure);
        }
        if (LeaveAsTheStubDoes(platform::HostThreadLeaving(departure, result)) != result) ++faults[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
  EXPECT_TRUE(platform::WaitForHostThreadsToLeave(0));
}

}  // namespace
