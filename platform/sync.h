// SPDX-License-Identifier: Apache-2.0
// Locks, a condition variable and a pause for the libraries' code. On Windows they are slim
// reader/writer locks, condition variables and Sleep, which own no kernel handle, so a
// library loaded and freed again and again leaves none behind: the C++ runtime's own go
// through the POSIX thread layer, which gives every thread that waits or sleeps in them a
// record (a duplicate of its handle and an event) that a freed library never gives back.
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

inline void SleepFor(std::chrono::milliseconds pause) { Sleep(static_cast<DWORD>(pause.count())); }

}  // namespace platform
#else
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace platform {

using Mutex = std::mutex;
using SharedMutex = std::shared_mutex;
using ConditionVariable = std::condition_variable;

inline void SleepFor(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

}  // namespace platform
#endif
