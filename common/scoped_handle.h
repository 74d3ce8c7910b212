// SPDX-License-Identifier: Apache-2.0
// Owns one handle of a system resource and gives it back when it goes: the one shape of
// every handle holder. Traits names the handle type, its invalid value and how it is
// given back:
//   struct Traits { using Handle = ...; static Handle Invalid(); static void Close(Handle); };
#pragma once

#include <utility>

template <typename Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  explicit ScopedHandle(Handle handle = Traits::Invalid()) : handle_(handle) {}
  ~ScopedHandle() {
    if (valid()) Traits::Close(handle_);
  }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, Traits::Invalid())) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      if (valid()) Traits::Close(handle_);
      handle_ = std::exchange(other.handle_, Traits::Invalid());
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool valid() const { return handle_ != Traits::Invalid(); }
  Handle get() const { return handle_; }
  // Gives the handle up to a new owner without closing it.
  Handle release() { return std::exchange(handle_, Traits::Invalid()); }

 private:
  Handle handle_;
};
