// SPDX-License-Identifier: Apache-2.0
// Marks a function as one of the library's exports: undecorated, and on Linux the only
// kind of symbol left visible (the .def file names it on Windows).
#pragma once

#ifdef _WIN32
#define LIBRARY_EXPORT extern "C"
#else
#define LIBRARY_EXPORT extern "C" __attribute__((visibility("default")))
#endif
