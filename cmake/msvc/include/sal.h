// SPDX-License-Identifier: Apache-2.0
// Wine's sal.h and the annotations it lacks that the Microsoft C++ library writes; like
// every annotation outside code analysis, they mean nothing to the compiler.
#pragma once

#include_next <sal.h>

#define _Analysis_assume_(expression)
#define _Field_z_
#define _Guarded_by_(lock)
#define _Inout_bytecount_(size)
#define _Pre_satisfies_(condition)
