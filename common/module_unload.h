// SPDX-License-Identifier: Apache-2.0
// Defines the library's unload hook, the one place where its module-global objects are
// torn down, in the order the library needs. Use once per library. The teardown is written
// to need no memory; should it throw all the same, the exception stops here: out of a
// destructor function or DllMain it would end the host.
#pragma once

inline void RunModuleUnload(void (*teardown)()) noexcept {
  try {
    teardown();
  } catch (...) {
  }
}

#ifdef _WIN32
#include <windows.h>
#define DEFINE_MODULE_UNLOAD(teardown)                                        \
  extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {          \
    if (reason == DLL_PROCESS_DETACH) RunModuleUnload(teardown);             \
    return TRUE;                                                             \
  }
#else
#define DEFINE_MODULE_UNLOAD(teardown) \
  __attribute__((destructor)) static void ModuleUnload() { RunModuleUnload(teardown); }
#endif
