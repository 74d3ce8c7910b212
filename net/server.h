// SPDX-License-Identifier: Apache-2.0
// The server endpoint: listens on one port, serves up to 16 peers with one thread each,
// hands every complete request frame to the host's packet callback and sends back the
// reply the callback leaves in the same buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "net/connection_table.h"
#include "net/sockets.h"
#include "platform/socket_api.h"
#include "platform/sync.h"
#include "quenlink.h"

namespace basic_net_server {

class CBasicNetServer;

// Handed to each connection thread, which owns and frees it.
struct PacketProcessParam {
  SOCKET accept_socket;
  CBasicNetServer* server;
};

// The connection thread: serves one connection until it ends, then closes it.
void ServerPacketProcess(void* param);
// What a connection thread that was withdrawn before it ran would have done at its end.
void ConnectionWithdrawn(void* param);

class CBasicNetServer {
 public:
  CBasicNetServer() = default;
  CBasicNetServer(const CBasicNetServer&) = delete;
  CBasicNetServer& operator=(const CBasicNetServer&) = delete;

  // Sets up the listening socket and runs the accept loop until the server is stopped.
  // 0 after it was stopped, 1 if it could not start. Each accept loop ends the Windows
  // Sockets start it made once it has closed its listening socket. Several loops (on
  // several ports) share the one table of 16.
  int ServerStart();
  // Stops the server: every connection and every accept loop end. 0 for the stop that
  // ended running loops; 1 (logged as a failed WSACleanup, WSANOTINITIALISED) for any
  // other: the server then holds no start of its own, and ending one would end another
  // component's.
  int BasicNetServerExit();
  // The unload teardown: stops the server if it still runs, runs after_stop (what else
  // must wake the host threads), then waits, bounded, until every thread in the library's
  // code has left it: host threads and connection threads each for the whole bound, so a
  // late one of either kind never keeps the others unwaited. False when one has not left.
  bool Teardown(void (*after_stop)());

  bool Stopped() const { return exit_flag.load() != 0; }
  // For a fresh server that replaces a stopped one: the host's callback and port carry over.
  void TakeSettingsOf(const CBasicNetServer& old) {
    packet_callback = old.Callback();
    listen_port = old.GetServerListenPort();
  }

  // For a forked child, at the fork (net/exports.cpp): all made anew but the host's settings
  // (callback, port, a stop it asked for); the parent's descriptors were closed already.
  void StartAfreshInForkedChild();

  void RegistCallback(PacketCallback callback) { packet_callback = callback; }
  PacketCallback Callback() const { return packet_callback.load(); }
  int GetServerListenPort() const { return listen_port.load(); }
  void SetServerListenPort(std::int32_t port);

  // Counts the connection threads inside the library's code, so the unload teardown can
  // wait for them. ThreadLeft is a connection thread's last step in it.
  void ThreadLeft();
  // True when no such thread is left; waits at most `bound`.
  bool WaitForThreadsToLeave(std::chrono::milliseconds bound);

  // A connection thread's end: closes its socket, empties its entry if it still has one,
  // and ends the connection's Windows Sockets start.
  void CloseSocket(SOCKET s);

 private:
  bool WaitForAllToLeave();
  // A listening socket and the event its waiting connections set; the socket, whose
  // selection names the event, goes first.
  struct Listener {
    net::ScopedEvent accepting;
    net::ScopedSocket socket;
  };

  bool InitServerSocket(Listener* listener);
  bool MakeEvents(Listener* listener);
  bool CountStart();
  void UncountStart(bool counted);
  void EndAcceptLoop(Listener* listener);
  void AcceptLoop(const Listener& listener);
  bool WaitForConnection(WSAEVENT accepting);
  net::ScopedSocket Accept(const Listener& listener, bool* failing);
  void Pause(DWORD ms);
  bool HandOver(net::ScopedSocket* accepted);
  void StartConnectionThread(SOCKET accepted);
  bool Stop();
  void EndStart();

  ConnectionTable table_;  // accept_socket_num and accept_sockets
  std::atomic<std::int32_t> listen_port{QUENLINK_DEFAULT_PORT};
  // Passes of this server's accept loops, plus one for every start whose socket came to
  // listen; never reset. A pass counts whether it accepted a connection or not (an accept
  // that failed, a full table, a wake-up for the stop), so it numbers the loops' work, not
  // the peers. The line of an accepted connection shows it: 1 for the first start's first.
  std::atomic<std::uint32_t> accept_count{0};
  std::atomic<std::int32_t> exit_flag{0};
  std::atomic<PacketCallback> packet_callback{nullptr};

  platform::Mutex state_lock_;
  platform::ConditionVariable threads_left_;  // threads_inside_ went down
  // Set by the stop, never reset: ends every accept wait and pause. Made under the lock
  // before the first accept loop runs, closed only when none can run.
  net::ScopedEvent stop_event_;
  std::uint32_t running_loops_ = 0;   // guarded by state_lock_
  std::uint32_t threads_inside_ = 0;  // guarded
  bool unloading_ = false;            // guarded
  std::uint32_t owed_cleanups_ = 0;   // guarded: starts ended while unloading
};

}  // namespace basic_net_server
