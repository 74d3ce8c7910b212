// SPDX-License-Identifier: Apache-2.0
// The UCRT rounds exactly representable values the IEEE way in printf (2.25 with "%.1f"
// is "2.2") unless a program opts into the legacy rounding; Wine's header leaves the flag
// out and so gets the legacy form.
#pragma once

#ifndef _CRT_INTERNAL_LOCAL_PRINTF_OPTIONS
#define _CRT_INTERNAL_LOCAL_PRINTF_OPTIONS (0x0004ULL | 0x0020ULL)  // legacy wide specifiers, standard rounding
#endif
#include_next <corecrt_stdio_config.h>
