// SPDX-License-Identifier: Apache-2.0
// Wine's stdio.h, the scanf forms over a va_list that the UCRT defines in its header, and
// the UCRT's access to a stream's buffer, which std::basic_filebuf uses.
#pragma once

#include_next <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
_ACRTIMP errno_t __cdecl _get_stream_buffer_pointers(FILE* stream, char*** base, char*** next, int** count);
static __inline int __cdecl vfscanf(FILE* file, const char* format, va_list args) {
  return __stdio_common_vfscanf(_CRT_INTERNAL_LOCAL_SCANF_OPTIONS, file, format, NULL, args);
}
static __inline int __cdecl vscanf(const char* format, va_list args) { return vfscanf(stdin, format, args); }
static __inline int __cdecl vsscanf(const char* buffer, const char* format, va_list args) {
  return __stdio_common_vsscanf(_CRT_INTERNAL_LOCAL_SCANF_OPTIONS, buffer, (size_t)-1, format, NULL, args);
}
#ifdef __cplusplus
}
#endif
