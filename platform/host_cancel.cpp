// SPDX-License-Identifier: Apache-2.0
#include "platform/host_cancel.h"

#ifndef _WIN32
#include "platform/posix/host_cancel.h"
#endif

namespace platform {

#ifdef _WIN32

HostCancel HoldHostCancel() { return HostCancel{0, 0, false}; }
void RestoreHostCancel(const HostCancel&) {}
void RestoreHostCancelDeferred(const HostCancel&) {}

#else

__thread bool g_waits_cancellable __attribute__((tls_model("initial-exec"))) = false;

// The type is asked for only where the waits open the cancel: while it is off, no type acts.
HostCancel HoldHostCancel() {
  HostCancel host = {PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_DEFERRED, g_waits_cancellable};
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &host.state);
  g_waits_cancellable = host.state == PTHREAD_CANCEL_ENABLE;
  if (g_waits_cancellable) pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &host.type);
  return host;
}

// The type first, while the cancel is still off: neither call acts before both are back.
void RestoreHostCancel(const HostCancel& host) {
  g_waits_cancellable = host.outer_waits_cancellable;
  if (host.type != PTHREAD_CANCEL_DEFERRED) pthread_setcanceltype(host.type, nullptr);
  if (host.state != PTHREAD_CANCEL_DISABLE) pthread_setcancelstate(host.state, nullptr);
}

void RestoreHostCancelDeferred(const HostCancel& host) {
  HostCancel deferred = host;
  if (host.state == PTHREAD_CANCEL_ENABLE) deferred.type = PTHREAD_CANCEL_DEFERRED;
  RestoreHostCancel(deferred);
}

#endif

}  // namespace platform
