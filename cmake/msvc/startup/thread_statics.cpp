// SPDX-License-Identifier: Apache-2.0
// The TLS directory, and the guard protocol behind function-local statics: the compiler
// calls _Init_thread_header when a static's guard is newer than this thread's epoch, runs
// the initializer if the guard then says "being initialized" (-1), and ends with
// _Init_thread_footer, or _Init_thread_abort when the initializer threw.
#include <limits.h>
#include <windows.h>

#pragma section(".tls", read, write)
#pragma section(".tls$ZZZ", read, write)
#pragma section(".CRT$XLA", long, read)
#pragma section(".CRT$XLZ", long, read)

extern "C" {
ULONG _tls_index = 0;
__declspec(allocate(".tls")) char _tls_start = 0;
__declspec(allocate(".tls$ZZZ")) char _tls_end = 0;
__declspec(allocate(".CRT$XLA")) PIMAGE_TLS_CALLBACK __xl_a = nullptr;
__declspec(allocate(".CRT$XLZ")) PIMAGE_TLS_CALLBACK __xl_z = nullptr;

// The linker points the image's TLS directory at this.
extern const IMAGE_TLS_DIRECTORY64 _tls_used = {
    reinterpret_cast<ULONGLONG>(&_tls_start), reinterpret_cast<ULONGLONG>(&_tls_end),
    reinterpret_cast<ULONGLONG>(&_tls_index), reinterpret_cast<ULONGLONG>(&__xl_a + 1), 0, 0};

int _Init_global_epoch = INT_MIN;
__declspec(thread) int _Init_thread_epoch = INT_MIN;
}

namespace {
const int kUninitialized = 0;
const int kBeingInitialized = -1;
SRWLOCK guard_lock = SRWLOCK_INIT;
CONDITION_VARIABLE guard_changed = CONDITION_VARIABLE_INIT;
}  // namespace

extern "C" void __cdecl _Init_thread_header(int* guard) {
  AcquireSRWLockExclusive(&guard_lock);
  for (;;) {
    if (*guard == kUninitialized) {
      *guard = kBeingInitialized;
      break;
    }
    if (*guard != kBeingInitialized) {
      _Init_thread_epoch = _Init_global_epoch;
      break;
    }
    SleepConditionVariableSRW(&guard_changed, &guard_lock, INFINITE, 0);
  }
  ReleaseSRWLockExclusive(&guard_lock);
}

extern "C" void __cdecl _Init_thread_footer(int* guard) {
  AcquireSRWLockExclusive(&guard_lock);
  *guard = ++_Init_global_epoch;
  _Init_thread_epoch = _Init_global_epoch;
  ReleaseSRWLockExclusive(&guard_lock);
  WakeAllConditionVariable(&guard_changed);
}

extern "C" void __cdecl _Init_thread_abort(int* guard) {
  AcquireSRWLockExclusive(&guard_lock);
  *guard = kUninitialized;
  ReleaseSRWLockExclusive(&guard_lock);
  WakeAllConditionVariable(&guard_changed);
}
