// Wine's winbase.h leaves out GetProcessHandleCount, which its kernel32 exports (the
// network tests count the process's handles with it).
#pragma once

#include_next <winbase.h>

#ifdef __cplusplus
extern "C" {
#endif
WINBASEAPI BOOL WINAPI GetProcessHandleCount(HANDLE process, PDWORD count);
#ifdef __cplusplus
}
#endif
