// SPDX-License-Identifier: Apache-2.0
// Wine's time.h and what the UCRT's header maps to its 64-bit functions: timespec_get and
// the _s forms.
#pragma once

#include_next <time.h>

#ifdef __cplusplus
extern "C" {
#endif
#ifndef _CRT_NO_TIME_T
struct timespec {
  time_t tv_sec;
  long tv_nsec;
};
#endif
_ACRTIMP int __cdecl _timespec64_get(struct timespec* time, int base);
static __inline int __cdecl timespec_get(struct timespec* time, int base) { return _timespec64_get(time, base); }
_ACRTIMP errno_t __cdecl _gmtime64_s(struct tm* result, const __time64_t* time);
static __inline errno_t __cdecl localtime_s(struct tm* result, const time_t* time) { return _localtime64_s(result, time); }
static __inline errno_t __cdecl gmtime_s(struct tm* result, const time_t* time) { return _gmtime64_s(result, time); }
#ifndef TIME_UTC
#define TIME_UTC 1
#endif
#ifdef __cplusplus
}
#endif
