// SPDX-License-Identifier: Apache-2.0
// The waits a host thread may be cancelled in (platform/host_cancel.h).
#pragma once

#include "platform/port_only.h"

#include <pthread.h>

namespace platform {

// True while the thread is inside an export it entered with cancellation on.
extern __thread bool g_waits_cancellable __attribute__((tls_model("initial-exec")));

// Open for the blocking call it is made around: the host's cancel on (deferred type), off
// again once the call returns. On a cancel it is the unwind's first stop, right above the C
// library: AddressSanitizer's handler at that stop runs on the stack the unwind has left behind,
// which must hold no frame of the library's (their marks stay, no epilogue cleared them).
class CancelWindow {
 public:
  CancelWindow() {
    if (g_waits_cancellable) pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  }
  ~CancelWindow() {
    if (g_waits_cancellable) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  }
  CancelWindow(const CancelWindow&) = delete;
  CancelWindow& operator=(const CancelWindow&) = delete;
};

}  // namespace platform
