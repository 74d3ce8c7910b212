/* SPDX-License-Identifier: Apache-2.0 */
/* The leaving stubs for the processor and system being built (see platform/leave.h), for
   the assembler files that instantiate them. A port for another processor adds its file
   here; there is no fallback in C++, whose return would run the library after the count. */
#if defined(__linux__) && defined(__x86_64__)
#include "platform/linux/leave_x86_64.S"
#elif defined(__linux__) && defined(__aarch64__)
#include "platform/linux/leave_aarch64.S"
#elif defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
#include "platform/win32/leave_x86_64.S"
#else
#error "no leaving stubs for this processor: add platform/<os>/leave_<processor>.S"
#endif
