// SPDX-License-Identifier: Apache-2.0
// The Windows API's integer types, for the Linux stand-ins of both libraries' contracts
// (platform/windows_base.h, platform/socket_api.h); on Windows the system's headers give them.
#pragma once

#ifndef _WIN32
#include <cstdint>

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::uint32_t UINT;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
#endif
