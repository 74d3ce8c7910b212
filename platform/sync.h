// SPDX-License-Identifier: Apache-2.0
// Locks and a condition variable for the libraries' module-global objects. On Windows they
// are slim reader/writer locks and condition variables, which own no kernel handle, so a
// library loaded and freed again and again leaves none behind (the C++ runtime's own, on
// the POSIX thread layer, keep handles that a never-destroyed object never gives back).
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <mutex>

namespace platform {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  void lock_shared() { AcquireSRWLockShared(&lock_); }
  void unlock_shared() { ReleaseSRWLockShared(&lock_); }
  SRWLOCK* native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

using SharedMutex = Mutex;

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  void notify_all() { WakeAllConditionVariable(&condition_); }

  template <typename Predicate>
  bool wait_for(std::unique_lock<Mutex>& lock, std::chrono::milliseconds bound, Predicate done) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      SleepConditionVariableSRW(&condition_, lock.mutex()->native(), static_cast<DWORD>(left.count()), 0);
    }
    return true;
  }

 private:
  CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

}  // namespace platform
#else
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace platform {

using Mutex = std::mutex;
using SharedMutex = std::shared_mutex;
using ConditionVariable = std::condition_variable;

}  // namespace platform
#endif
