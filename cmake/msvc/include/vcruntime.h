// SPDX-License-Identifier: Apache-2.0
// The compiler-support part of the Microsoft C runtime headers, which Wine's C runtime
// headers leave out: the macros the Microsoft C++ library expects before anything else.
#pragma once

#include <corecrt.h>
#include <sal.h>
#include <vadefs.h>

#ifndef _CRT_PACKING
#define _CRT_PACKING 8
#endif
#pragma pack(push, _CRT_PACKING)

#ifdef __cplusplus
#define _CRT_BEGIN_C_HEADER __pragma(pack(push, _CRT_PACKING)) extern "C" {
#define _CRT_END_C_HEADER } __pragma(pack(pop))
#else
#define _CRT_BEGIN_C_HEADER __pragma(pack(push, _CRT_PACKING))
#define _CRT_END_C_HEADER __pragma(pack(pop))
#endif

#define _VCRTIMP __declspec(dllimport)
#define _CRT_GUARDOVERFLOW
#define _CRT_STRINGIZE_(x) #x
#define _CRT_STRINGIZE(x) _CRT_STRINGIZE_(x)
#define _CRT_WIDE_(s) L##s
#define _CRT_WIDE(s) _CRT_WIDE_(s)

#define __CRTDECL __cdecl
#ifndef _CRTIMP2
#define _CRTIMP2 __declspec(dllimport)
#endif
// The C++ library's satellite DLLs (msvcp140_1, msvcp140_2, msvcp140_codecvt_ids).
#define _CRT_SATELLITE_1 __declspec(dllimport)
#define _CRT_SATELLITE_2 __declspec(dllimport)
#define _CRT_SATELLITE_CODECVT_IDS __declspec(dllimport)
#define _CRT_SATELLITE_CODECVT_IDS_NOIMPORT
#define _MRTIMP2 __declspec(dllimport)
#define _PGLOBAL
#define __CLRCALL_PURE_OR_CDECL __cdecl
#define __CLRCALL_OR_CDECL __cdecl
#define __CLR_OR_THIS_CALL

#if !defined(_HAS_CXX17) && defined(_MSVC_LANG)
#define _HAS_CXX17 (_MSVC_LANG > 201402L)
#endif
#if !defined(_HAS_CXX20) && defined(_MSVC_LANG)
#define _HAS_CXX20 (_MSVC_LANG > 201703L)
#endif
#if !defined(_HAS_CXX23) && defined(_MSVC_LANG)
#define _HAS_CXX23 (_MSVC_LANG > 202002L)
#endif

#ifndef _HAS_EXCEPTIONS
#define _HAS_EXCEPTIONS 1
#endif
#ifndef _HAS_NODISCARD
#define _HAS_NODISCARD 1
#endif
#define _NODISCARD [[nodiscard]]

#ifdef __cplusplus
extern "C" {
#endif
void __cdecl __security_init_cookie(void);
void __cdecl __security_check_cookie(uintptr_t cookie);
extern uintptr_t __security_cookie;
#ifdef __cplusplus
}
#endif

// Structured exception handling: Clang's intrinsics under the names the SDK's excpt.h gives.
#ifndef GetExceptionCode
#define GetExceptionCode _exception_code
#define exception_code _exception_code
#endif

#pragma pack(pop)
