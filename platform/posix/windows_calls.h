// SPDX-License-Identifier: Apache-2.0
// The calls of the Windows base stand-in (platform/windows_base.h) that only the platform
// layer makes: the core reaches the last error and new GUIDs through its tables
// (platform/disk_api.h), and the rest serve the stand-ins themselves.
#pragma once

#include "platform/port_only.h"

#include <cstddef>
#include <cstdint>

#include "platform/windows_base.h"

// The calling thread's last error, as Win32 numbers.
DWORD GetLastError();
void SetLastError(DWORD code);
// The Win32 number a stand-in reports for a Linux errno value (ERROR_GEN_FAILURE if unknown).
DWORD Win32ErrorFromErrno(int error);

// A HANDLE of the stand-ins carries a file descriptor (INVALID_HANDLE_VALUE is -1).
inline HANDLE HandleFromFd(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
inline int FdFromHandle(HANDLE handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

// The task allocator the volume service hands its strings and arrays out of (CoTaskMemFree
// gives them back), and a random GUID (version 4).
LPVOID CoTaskMemAlloc(size_t size);
HRESULT CoCreateGuid(GUID* guid);
