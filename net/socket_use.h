// SPDX-License-Identifier: Apache-2.0
// Who may use the client's socket: any number of sends and receives at once, or one
// closer alone. The users' count and the closer's mark share one atomic word, so a send or
// a receive pays two atomic additions and takes no lock; only a closer and the users that
// meet it wait on the lock and condition variable.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync.h"

namespace net {

class SocketUse {
 public:
  SocketUse() = default;
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;

  // A use: waits while a closer is in (std::shared_lock takes these).
  void lock_shared() {
    if (state_.fetch_add(1, std::memory_order_acquire) & kClosing) WaitForCloser();
  }
  void unlock_shared() {
    if (state_.fetch_sub(1, std::memory_order_release) == (kClosing | 1)) TellCloser();
  }

  // The closer: keeps new uses out and waits until the uses inside have left. Its callers
  // are serialised by their own lock; it must first wake the uses blocked on the socket.
  void lock();
  void unlock();

 private:
  static constexpr std::uint32_t kClosing = 0x80000000u;

  void WaitForCloser();
  void TellCloser();

  std::atomic<std::uint32_t> state_{0};  // kClosing, plus the uses inside
  platform::Mutex waiting_;
  platform::ConditionVariable changed_;
};

}  // namespace net
