// SPDX-License-Identifier: Apache-2.0
// Wine's windef.h defines the C++ keyword inline as __inline for any Microsoft compiler,
// which the Microsoft C++ library refuses (it checks that no keyword is a macro).
#pragma once

#include_next <windef.h>

#ifdef __cplusplus
#undef inline
#endif
