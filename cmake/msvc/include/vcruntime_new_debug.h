// SPDX-License-Identifier: Apache-2.0
// Only the release runtime exists here (no debug heap); the library includes this name.
#pragma once

#include <vcruntime_new.h>
