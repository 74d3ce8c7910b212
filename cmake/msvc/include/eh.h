// SPDX-License-Identifier: Apache-2.0
// Wine's eh.h declares the handler functions with C++ linkage; the runtime DLLs export them
// under their C names, as the UCRT's header declares them. Plus the handler accessors.
#pragma once

extern "C" {
#include_next <eh.h>
_ACRTIMP terminate_handler __cdecl _get_terminate(void);
_ACRTIMP unexpected_handler __cdecl _get_unexpected(void);
}
