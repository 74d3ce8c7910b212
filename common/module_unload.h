// SPDX-License-Identifier: Apache-2.0
// Defines the library's unload hook, the one place where its module-global objects are
// torn down, in the order the library needs. Use once per library. The teardown is written
// to need no memory; should it throw all the same, the exception stops here: out of a
// destructor function or DllMain it would end the host. A host thread cancelled while the
// unload waits (pthread_cancel; the waits are cancellation points) is cancelled once the
// unload is done: an unwind out of the loader would leave its lock held.
#pragma once

#ifndef _WIN32
#include <pthread.h>
#endif

inline void RunModuleUnload(void (*teardown)()) noexcept {
#ifndef _WIN32
  int cancel_state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
#endif
  try {
    teardown();
  } catch (...) {
  }
#ifndef _WIN32
  pthread_setcancelstate(cancel_state, nullptr);
#endif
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
