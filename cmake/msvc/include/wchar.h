// SPDX-License-Identifier: Apache-2.0
// Wine's wchar.h with the UCRT's 8-byte mbstate_t (Wine's is an int), which the Microsoft
// C++ library keeps inside std::fpos and its conversion facets; plus what Wine leaves out.
#pragma once

#include <corecrt.h>

// Wine's declarations over its int state are renamed out of the way and declared anew.
#define mbstate_t __wine_mbstate_t
#define mbrlen __wine_mbrlen
#define mbrtowc __wine_mbrtowc
#define mbsrtowcs __wine_mbsrtowcs
#define wcrtomb __wine_wcrtomb
#define wcsrtombs __wine_wcsrtombs
#include_next <wchar.h>
#undef mbstate_t
#undef mbrlen
#undef mbrtowc
#undef mbsrtowcs
#undef wcrtomb
#undef wcsrtombs

#ifdef __cplusplus
extern "C" {
#endif
typedef _Mbstatet mbstate_t;
_ACRTIMP size_t __cdecl mbrlen(const char* text, size_t size, mbstate_t* state);
_ACRTIMP size_t __cdecl mbrtowc(wchar_t* to, const char* text, size_t size, mbstate_t* state);
_ACRTIMP size_t __cdecl mbsrtowcs(wchar_t* to, const char** text, size_t size, mbstate_t* state);
_ACRTIMP size_t __cdecl wcrtomb(char* to, wchar_t wide, mbstate_t* state);
_ACRTIMP size_t __cdecl wcsrtombs(char* to, const wchar_t** text, size_t size, mbstate_t* state);
_ACRTIMP long double __cdecl wcstold(const wchar_t* text, wchar_t** end);

static __inline int __cdecl mbsinit(const mbstate_t* state) { return !state || state->_Wchar == 0; }
// Streams have no orientation in the Microsoft runtime: the mode asked for is the answer.
static __inline int __cdecl fwide(FILE* stream, int mode) { (void)stream; return mode; }
static __inline int __cdecl vfwscanf(FILE* file, const wchar_t* format, va_list args) {
  return __stdio_common_vfwscanf(_CRT_INTERNAL_LOCAL_SCANF_OPTIONS, file, format, NULL, args);
}
static __inline int __cdecl vwscanf(const wchar_t* format, va_list args) { return vfwscanf(stdin, format, args); }
static __inline int __cdecl vswscanf(const wchar_t* buffer, const wchar_t* format, va_list args) {
  return __stdio_common_vswscanf(_CRT_INTERNAL_LOCAL_SCANF_OPTIONS, buffer, (size_t)-1, format, NULL, args);
}
#ifdef __cplusplus
}
#endif
