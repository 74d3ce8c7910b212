// SPDX-License-Identifier: Apache-2.0
// For a test program that cancels threads blocked in the library (pthread_cancel); included
// by one source file of it. GCC 12's AddressSanitizer clears a stack's poison for a thrown
// exception but not for the C library's unwind of a cancelled thread: the redzones of the
// frames it unwinds stay, and the next instrumented code to run there (a cleanup on the way
// out, the runtime's own thread exit) is reported, the report failing its own check
// (asan_thread.cpp:371). With the locals on the fake stack (use after return is found too)
// nothing is left on the thread's stack to go stale.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "detect_stack_use_after_return=1";
}
#endif
