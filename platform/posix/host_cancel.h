// SPDX-License-Identifier: Apache-2.0
// The waits a host thread may be cancelled in (platform/host_cancel.h).
#pragma once

#include "platform/port_only.h"

#include <pthread.h>

namespace platform {

// True while the thread is inside an export it entered with cancellation on.
extern __thread bool g_waits_cancellable __attribute__((tls_model("initial-exec")));

// Runs the blocking call with the host's cancel open (deferred type); off again once it returns.
template <typename Call>
inline auto WhereCancellable(Call call) -> decltype(call()) {
  if (!g_waits_cancellable) return call();
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  auto result = call();
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  return result;
}

}  // namespace platform
