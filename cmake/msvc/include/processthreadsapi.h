// SPDX-License-Identifier: Apache-2.0
// Wine's processthreadsapi.h lacks GetProcessHandleCount, which Wine's kernel32 exports.
#pragma once

#include_next <processthreadsapi.h>

#ifdef __cplusplus
extern "C" {
#endif
WINBASEAPI BOOL WINAPI GetProcessHandleCount(HANDLE process, PDWORD handle_count);
#ifdef __cplusplus
}
#endif
