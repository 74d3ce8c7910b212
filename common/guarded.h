// SPDX-License-Identifier: Apache-2.0
// The one way an exception becomes a status where it must stop: at an export, and at a
// method of a COM object. Guarded runs body and gives its result; an exception escaping
// it gives failure(out_of_memory) instead, out_of_memory telling std::bad_alloc from any
// other exception.
#pragma once

#include <new>

template <typename Failure, typename Body>
auto Guarded(Failure&& failure, Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return failure(true);
  } catch (...) {
    return failure(false);
  }
}

// A failure that is one result whatever the exception.
template <typename Result>
auto FailWith(Result result) {
  return [result](bool) { return result; };
}
