// SPDX-License-Identifier: Apache-2.0
// Where a host thread may be cancelled (pthread_cancel; Linux): only inside the one system
// call it waits in (recv, send, connect, the accept loop's poll), where the unwind finds the
// library's state known. Every export and the unload hold cancellation off for their whole
// body; the port opens it, with deferred type, around each such wait, and only for a thread
// that came in with it on. The library's own threads keep it off for their whole life: a host
// that cancels one has no say over it. Windows cancels no host thread: nothing there.
#pragma once

namespace platform {

struct HostCancel {
  int state;
  int type;
  bool outer_waits_cancellable;  // of an export the thread is already inside (a callback's call)
};

// The export's first act: cancellation off, the host's state and type kept. Makes no system call.
HostCancel HoldHostCancel();
// The export's last act: the host's state and type as they were. A cancel that came meanwhile
// acts at the host's next cancellation point; for a host of asynchronous type that is here,
// when nothing of the library is held any more.
void RestoreHostCancel(const HostCancel& host);

// The same, for a step the system runs around the library's code (a fork's handlers): a
// thread of asynchronous type with cancellation on keeps deferred type, so that a cancel that
// came meanwhile acts at its next cancellation point, never inside the system's own run (POSIX
// allows no fork under asynchronous type; the type is the one thing not given back).
void RestoreHostCancelDeferred(const HostCancel& host);
// body run with the cancel held off, for an export whose waits are all bounded (the disk
// library's): a cancel that comes meanwhile acts after its work, never part way through a
// table's write. Not a destructor: an asynchronous host's pending cancel acts in the restore.
template <typename Body>
auto WithHostCancelHeld(Body body) -> decltype(body()) {
  HostCancel host = HoldHostCancel();
  auto result = body();
  RestoreHostCancel(host);
  return result;
}

}  // namespace platform
