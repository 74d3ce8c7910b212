// SPDX-License-Identifier: Apache-2.0
// The /GS stack cookie: compiled functions with arrays on the stack store it in their frame
// and check it on return. It is seeded once per module from values that differ per run.
#include <windows.h>
#include <intrin.h>

extern "C" {
// The compiler's default value, replaced before any checked function runs.
uintptr_t __security_cookie = 0x00002B992DDFA232ull;
uintptr_t __security_cookie_complement = ~0x00002B992DDFA232ull;

void __cdecl __security_init_cookie(void) {
  FILETIME time = {};
  GetSystemTimeAsFileTime(&time);
  LARGE_INTEGER counter = {};
  QueryPerformanceCounter(&counter);
  uintptr_t cookie = (static_cast<uintptr_t>(time.dwHighDateTime) << 32) ^ time.dwLowDateTime;
  cookie ^= GetCurrentThreadId();
  cookie ^= GetCurrentProcessId();
  cookie ^= (static_cast<uintptr_t>(counter.LowPart) << 32) ^ static_cast<uintptr_t>(counter.QuadPart);
  cookie ^= reinterpret_cast<uintptr_t>(&cookie);
  cookie &= 0x0000FFFFFFFFFFFFull;  // as the Microsoft runtime: the top 16 bits stay clear
  if (cookie == 0x00002B992DDFA232ull || cookie == 0) cookie = 0x00002B992DDFA233ull;
  __security_cookie = cookie;
  __security_cookie_complement = ~cookie;
}

void __cdecl __security_check_cookie(uintptr_t cookie) {
  if (cookie != __security_cookie) __fastfail(2);  // FAST_FAIL_STACK_COOKIE_CHECK_FAILURE
}
}
