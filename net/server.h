// The server endpoint: listens on one port, serves up to 16 peers with one thread each,
// hands every complete request frame to the host's packet callback and sends back the
// reply the callback leaves in the same buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/socket_api.h"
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

  // Sets up the listening socket and runs the accept loop until the server is stopped.
  // 0 after it was stopped, 1 if it could not start.
  int ServerStart();
  // Stops the server: every connection and the accept loop end; Windows Sockets use ends.
  // 0, or 1 if ending Windows Sockets use failed.
  int BasicNetServerExit();
  // The unload teardown: stops the server, then waits, bounded, until the threads it
  // stopped have left the library's code.
  void Teardown();

  void RegistCallback(PacketCallback callback) { packet_callback = callback; }
  PacketCallback Callback() const { return packet_callback.load(); }
  int GetServerListenPort() const { return listen_port.load(); }
  void SetServerListenPort(std::int32_t port);

  // Counts the threads inside the library's code (connection threads, accept loops), so
  // the unload teardown can wait for them. ThreadLeft is a thread's last step in it.
  void ThreadEntered();
  void ThreadLeft();
  // True when no such thread is left; waits at most `bound`.
  bool WaitForThreadsToLeave(std::chrono::milliseconds bound);

  // A connection thread's end: closes its socket, empties its entry if it still has one,
  // and ends the connection's Windows Sockets start.
  void CloseSocket(SOCKET s);

 private:
  SOCKET InitServerSocket();
  bool PublishListening(SOCKET listening);
  void CloseListening(SOCKET listening);
  void AcceptLoop(SOCKET listening);
  bool ReclaimEmptyEntries();
  void PauseWhileFull();
  void AcceptConnection(SOCKET listening);
  void AddConnection(SOCKET accepted);
  void CloseConnectionSocket(SOCKET s);

  std::uint32_t accept_socket_num = 0;  // guarded by table_lock_
  std::atomic<std::int32_t> listen_port{QUENLINK_DEFAULT_PORT};
  std::atomic<std::uint32_t> accept_count{0};
  std::atomic<std::int32_t> exit_flag{0};
  SOCKET accept_sockets[kTableSize];  // guarded by table_lock_
  std::atomic<PacketCallback> packet_callback{nullptr};

  std::mutex table_lock_;
  std::condition_variable stopped_;       // ends the full-table pause
  std::condition_variable threads_left_;  // threads_inside_ went down
  std::vector<SOCKET> listening_sockets_;  // of running accept loops; guarded
  std::uint32_t threads_inside_ = 0;       // guarded
  bool unloading_ = false;                 // guarded
  std::uint32_t owed_cleanups_ = 0;        // guarded: starts of connections ended while unloading
};

}  // namespace basic_net_server
