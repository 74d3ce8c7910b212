// SPDX-License-Identifier: Apache-2.0
// GCC 12's AddressSanitizer does not clear the poison of the frames a forced unwind
// (pthread_cancel) goes through: the dead part of the cancelled thread's stack keeps their
// redzones, and the sanitizer's own thread exit, writing there, reports them or fails its
// check on the frame it cannot find (asan_thread.cpp:371). Any instrumented frame with a
// local in a redzone shows it while detect_stack_use_after_return is off (the default;
// with it on, such locals are on the fake stack). A host thread that may be cancelled calls
// ClearStalePoisonAtExit first: at its exit, after the unwind, the dead stack is cleared.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include <cstddef>

namespace cancel_poison {
// Runs at the thread's exit (a key's destructor), on the frame of the thread's start.
inline void ClearDeadStack(void*) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  char* low = static_cast<char*>(base);
  char* here = static_cast<char*>(__builtin_frame_address(0));
  if (here > low) __asan_unpoison_memory_region(low, static_cast<std::size_t>(here - low));
}
inline pthread_key_t Key() {
  static pthread_key_t key;
  static bool made = pthread_key_create(&key, ClearDeadStack) == 0;
  (void)made;
  return key;
}
}  // namespace cancel_poison

inline void ClearStalePoisonAtExit() {
  static char set;  // any value but null runs the destructor
  pthread_setspecific(cancel_poison::Key(), &set);
}
#else
inline void ClearStalePoisonAtExit() {}
#endif
