// SPDX-License-Identifier: Apache-2.0
// Locks, a condition variable and a pause for the libraries' code. On Windows they are slim
// reader/writer locks, condition variables and Sleep, which own no kernel handle, so a
// library loaded and freed again and again leaves none behind: the C++ runtime's own go
// through the POSIX thread layer, which gives every thread that waits or sleeps in them a
// record (a duplicate of its handle and an event) that a freed library never gives back.
#pragma once

#ifdef _WIN32
#include <chrono>
#include <mutex>

namespace platform {

// A slim reader/writer lock: one pointer, zero while free, so a lock at namespace scope is
// constant-initialised and nothing runs for it at load. Its calls are platform/win32/sync.cpp's,
// which keeps <windows.h> to the port.
class Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  friend class ConditionVariable;
  void* lock_ = nullptr;  // the SRWLOCK
};

using SharedMutex = Mutex;

class ConditionVariable {
 public:
  constexpr ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  void notify_all();

  template <typename Predicate>
  bool wait_for(std::unique_lock<Mutex>& lock, std::chrono::milliseconds bound, Predicate done) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      WaitAtMost(*lock.mutex(), left);
    }
    return true;
  }

 private:
  // Releases held, waits until notified, woken early or `bound` has passed, then holds it again.
  void WaitAtMost(Mutex& held, std::chrono::milliseconds bound);
  void* condition_ = nullptr;  // the CONDITION_VARIABLE
};

void SleepFor(std::chrono::milliseconds pause);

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
