// SPDX-License-Identifier: Apache-2.0
#include "net/socket_use.h"

#include <chrono>
#include <mutex>

namespace net {
namespace {

// Each wait is bounded (the Windows condition variable takes a bound); it is only repeated.
constexpr std::chrono::milliseconds kWaitSlice{1000};

}  // namespace

// A use that came in while a closer is in steps back out, so that the closer does not wait
// for it, and comes in again once the closer is done.
void SocketUse::WaitForCloser() {
  do {
    unlock_shared();
    {
      std::unique_lock<platform::Mutex> lock(waiting_);
      while (!changed_.wait_for(lock, kWaitSlice, [this] { return !(state_.load() & kClosing); })) {
      }
    }
  } while (state_.fetch_add(1, std::memory_order_acquire) & kClosing);
}

// The last use has left while a closer waits. Under the lock, so that the closer cannot
// miss it between its look at the count and its wait.
void SocketUse::TellCloser() {
  std::lock_guard<platform::Mutex> lock(waiting_);
  changed_.notify_all();
}

// A closer cancelled in its wait (pthread_cancel; the wait is a cancellation point) never
// holds the lock: its mark goes with it, or every later use would wait for good.
void SocketUse::lock() {
  state_.fetch_or(kClosing, std::memory_order_acquire);
  struct Mark {
    SocketUse* use;
    bool held = false;
    ~Mark() {
      if (!held) use->unlock();
    }
  } mark{this};
  {
    std::unique_lock<platform::Mutex> lock(waiting_);
    while (!changed_.wait_for(lock, kWaitSlice, [this] { return state_.load(std::memory_order_acquire) == kClosing; })) {
    }
  }
  mark.held = true;
}

void SocketUse::unlock() {
  {
    std::lock_guard<platform::Mutex> lock(waiting_);
    state_.fetch_and(~kClosing, std::memory_order_release);
  }
  changed_.notify_all();
}

}  // namespace net
