// SPDX-License-Identifier: Apache-2.0
// Defines the library's unload hook, the one place where its module-global objects are
// torn down, in the order the library needs. Use once per library.
#pragma once

#ifdef _WIN32
#include <windows.h>
#define DEFINE_MODULE_UNLOAD(teardown)                                        \
  extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {          \
    if (reason == DLL_PROCESS_DETACH) teardown();                            \
    return TRUE;                                                             \
  }
#else
#define DEFINE_MODULE_UNLOAD(teardown) \
  __attribute__((destructor)) static void ModuleUnload() { teardown(); }
#endif
