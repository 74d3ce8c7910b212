// SPDX-License-Identifier: Apache-2.0
// Defines the library's unload hook, the one place where its module-global objects are
// torn down, in the order the library needs. Use once per library. The teardown is written
// to need no memory; should it throw all the same, the exception stops here: out of a
// destructor function or DllMain it would end the host. A host thread cancelled while the
// unload waits (pthread_cancel; the waits are cancellation points) is cancelled once the
// unload is done: an unwind out of the loader would leave its lock held. A thread of
// asynchronous type that comes in with cancellation on leaves with deferred type (POSIX
// allows no dlclose under asynchronous type; the type is the one thing not given back).
#pragma once

#ifndef _WIN32
#include <pthread.h>
#endif

inline void RunModuleUnload(void (*teardown)()) noexcept {
#ifndef _WIN32
  int cancel_state = PTHREAD_CANCEL_ENABLE;
  int cancel_type = PTHREAD_CANCEL_DEFERRED;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &cancel_type);
#endif
  try {
    teardown();
  } catch (...) {
  }
#ifndef _WIN32
  // Only a disabled thread gets an asynchronous type back here: an enabled one would act a
  // pending cancel at once, inside the loader. It stays deferred, and the cancel acts at its
  // next cancellation point after dlclose (or exit) returns.
  if (cancel_state == PTHREAD_CANCEL_DISABLE) pthread_setcanceltype(cancel_type, nullptr);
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
