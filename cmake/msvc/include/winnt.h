// SPDX-License-Identifier: Apache-2.0
// Wine's winnt.h defines InterlockedCompareExchange128 as a static function under the name
// of Clang's builtin _InterlockedCompareExchange128; the builtin is what is wanted.
#pragma once

#define _InterlockedCompareExchange128 __wine_InterlockedCompareExchange128
#include_next <winnt.h>
#undef _InterlockedCompareExchange128
#undef InterlockedCompareExchange128
#define InterlockedCompareExchange128 _InterlockedCompareExchange128
