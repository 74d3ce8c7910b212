// SPDX-License-Identifier: Apache-2.0
// The server endpoint: listens on one port, serves up to 16 peers with one thread each,
// hands every complete request frame to the host's packet callback and sends back the
// reply the callback leaves in the same buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/socket_api.h"
#include "platform/sync.h"
#include "quenlink.h"

namespace basic_net_server {

constexpr std::uint32_t kTableSize = 16;

class CBasicNetServer;

// Handed to each connection thread, which owns and frees it.
struct PacketProcessParam {
  SOCKET accept_socket;
  CBasicNetServer* server;
};

// The connection thread: serves one connection until it ends, then closes it.
void ServerPacketProcess(void* param);

class CBasicNetServer {
 public:
  CBasicNetServer();
  CBasicNetServer(const CBasicNetServer&) = delete;
  CBasicNetServer& operator=(const CBasicNetServer&) = delete;

  ~CBasicNetServer();

  // Sets up the listening socket and runs the accept loop until the server is stopped.
  // 0 after it was stopped, 1 if it could not start. Each accept loop ends the Windows
  // Sockets start it made once it has closed its listening socket.
  int ServerStart();
  // Stops the server: every connection and every accept loop end. 0; 1 (logged as a failed
  // WSACleanup, WSANOTINITIALISED) when no accept loop ran: the server then holds no start
  // of its own, and ending one would end another component's.
  int BasicNetServerExit();
  // The unload teardown: stops the server if it still runs, then waits, bounded, until
  // every thread in the library's code has left it. False when one has not.
  bool Teardown();

  bool Stopped() const { return exit_flag.load() != 0; }
  // For a fresh server that replaces a stopped one: the host's callback and port carry over.
  void TakeSettingsOf(const CBasicNetServer& old) {
    packet_callback = old.Callback();
    listen_port = old.GetServerListenPort();
  }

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
  // A listening socket and the event its waiting connections set.
  struct Listener {
    SOCKET socket;
    WSAEVENT accepting;
  };

  bool InitServerSocket(Listener* listener);
  bool SelectAccepting(Listener* listener);
  bool BeginAcceptLoop();
  void EndAcceptLoop(const Listener& listener, bool looped);
  void AcceptLoop(const Listener& listener);
  bool ReclaimEmptyEntries();
  bool WaitForConnection(WSAEVENT accepting);
  void AcceptConnection(SOCKET listening);
  void AddConnection(SOCKET accepted);
  void CloseConnectionSocket(SOCKET s);
  bool Stop();
  void EndStart();

  std::uint32_t accept_socket_num = 0;  // guarded by table_lock_
  std::atomic<std::int32_t> listen_port{QUENLINK_DEFAULT_PORT};
  std::atomic<std::uint32_t> accept_count{0};
  std::atomic<std::int32_t> exit_flag{0};
  SOCKET accept_sockets[kTableSize];  // guarded by table_lock_
  std::atomic<PacketCallback> packet_callback{nullptr};

  platform::Mutex table_lock_;
  platform::ConditionVariable threads_left_;  // threads_inside_ went down
  // Set by the stop, never reset: ends every accept wait and the full-table pause. Made
  // under the lock before the first accept loop runs, closed only when none can run.
  WSAEVENT stop_event_ = WSA_INVALID_EVENT;
  std::uint32_t running_loops_ = 0;   // guarded
  std::uint32_t threads_inside_ = 0;  // guarded
  bool unloading_ = false;            // guarded
  std::uint32_t owed_cleanups_ = 0;   // guarded: starts ended while unloading
};

}  // namespace basic_net_server
