// SPDX-License-Identifier: Apache-2.0
// Wine's stdlib.h with what the UCRT's stdlib.h also brings: errno's names, quick_exit,
// _set_abort_behavior, and atexit as a function of this module.
#pragma once

// atexit is the module's own (cmake/msvc/startup), not an import: Wine's declaration is
// renamed out of the way.
#define atexit __wine_atexit
#include_next <stdlib.h>
#undef atexit
#include <errno.h>
#include <process.h>

#ifdef __cplusplus
extern "C" {
#endif
int __cdecl atexit(void(__cdecl* function)(void));
_ACRTIMP unsigned int __cdecl _set_abort_behavior(unsigned int flags, unsigned int mask);
_ACRTIMP int __cdecl _crt_at_quick_exit(void(__cdecl* function)(void));
static __inline int __cdecl at_quick_exit(void(__cdecl* function)(void)) { return _crt_at_quick_exit(function); }
#ifdef __cplusplus
}
#endif
