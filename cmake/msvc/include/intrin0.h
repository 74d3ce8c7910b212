// SPDX-License-Identifier: Apache-2.0
// The intrinsics the Microsoft C++ library uses: Clang declares them all in its own intrin.h.
#pragma once

#include <intrin.h>
