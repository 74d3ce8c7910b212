// SPDX-License-Identifier: Apache-2.0
// The host-thread count behind the leaving stubs, driven as a stub drives it: the record's
// text goes through the C library's strtol, whose end pointer is the telling.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/leave.h"

namespace {

// What a stub's last act does with the record the body returns.
long LeaveAsTheStubDoes(platform::Departure* departure) {
  char* end = nullptr;
  long result = std::strtol(departure->text, &end, 10);
  departure->departed.store(end);
  return result;
}

TEST(Leave, EveryResultComesBackUnchangedAndTheWaitEndsOnlyOnceAllHaveLeft) {
  const int results[] = {0, 1, -1, 2097262, INT_MAX, INT_MIN};
  std::vector<platform::Departure*> inside;
  for (std::size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i) {
    inside.push_back(platform::HostThreadEntering());
    ASSERT_TRUE(platform::MayServe(inside.back()));
  }
  EXPECT_FALSE(platform::WaitForHostThreadsToLeave(20));
  for (std::size_t i = 0; i < inside.size(); ++i) {
    EXPECT_FALSE(platform::WaitForHostThreadsToLeave(0)) << "with " << inside.size() - i << " inside";
    platform::Departure* departure = platform::HostThreadLeaving(inside[i], results[i]);
    EXPECT_EQ(static_cast<int>(LeaveAsTheStubDoes(departure)), results[i]);
  }
  EXPECT_TRUE(platform::WaitForHostThreadsToLeave(0));
}

// Records of threads that have left serve the next ones: a thread inside is never given
// a record another thread still holds.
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
}

}  // namespace
