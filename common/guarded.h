// SPDX-License-Identifier: Apache-2.0
// The one way an exception becomes a status where it must stop: at an export, and at a
// method of a COM object. Guarded runs body and gives its result; an exception escaping
// it gives failure(out_of_memory) instead, out_of_memory telling std::bad_alloc from any
// other exception. The one thing it lets through is glibc's unwind of a cancelled thread
// (pthread_cancel), which must go on to the thread's end: swallowed, it aborts the
// process; so Guarded is not noexcept.
#pragma once

#include <new>

#if defined(__linux__) && defined(__GLIBCXX__)
#include <cxxabi.h>
#define GUARDED_FORCED_UNWIND 1
// The forced unwind has no object: its handler binds the reference to null, which
// UndefinedBehaviorSanitizer would report.
#define GUARDED_ATTRIBUTES __attribute__((no_sanitize("null")))
#else
#define GUARDED_ATTRIBUTES
#endif

template <typename Failure, typename Body>
GUARDED_ATTRIBUTES auto Guarded(Failure&& failure, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return failure(true);
#ifdef GUARDED_FORCED_UNWIND
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    return failure(false);
  }
}

// A failure that is one result whatever the exception.
template <typename Result>
auto FailWith(Result result) {
  return [result](bool) { return result; };
}
