// SPDX-License-Identifier: Apache-2.0
// What the entry points share. The initializer tables: the compiler: it places a pointer to every C++ dynamic
// initializer in .CRT$XCU and C initializers in .CRT$XIU; the linker sorts the sections by
// name, so the A and Z markers in initializers.cpp bracket them.
#pragma once

#include <corecrt_startup.h>

extern "C" {
_ACRTIMP void __cdecl _initterm(_PVFV* first, _PVFV* last);
_ACRTIMP int __cdecl _initterm_e(_PIFV* first, _PIFV* last);
}

namespace msvc_startup {
// Runs this module's initializers; false if a C initializer failed.
bool RunInitializers();
// Runs and empties the functions this module registered with atexit, newest first.
void RunModuleExitFunctions();
}  // namespace msvc_startup
