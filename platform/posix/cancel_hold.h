// SPDX-License-Identifier: Apache-2.0
// Holds a host's cancel (pthread_cancel) off for a scope whose calls must finish: a close
// whose descriptor would otherwise stay open (a cancel acts before the call), a log line
// that would otherwise be cut or lose the socket made just before it. The cancel acts at
// the thread's next cancellation point. No system call: the state is the thread's own.
#pragma once

#include <pthread.h>

namespace platform {

class CancelHold {
 public:
  CancelHold() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
  ~CancelHold() { pthread_setcancelstate(state_, nullptr); }
  CancelHold(const CancelHold&) = delete;
  CancelHold& operator=(const CancelHold&) = delete;

 private:
  int state_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace platform
