// SPDX-License-Identifier: Apache-2.0
// The client endpoint: one TCP connection to a peer's server, over which the host sends
// request frames and reads what comes back. Runs on the calling host threads only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "net/socket_use.h"
#include "platform/socket_api.h"
#include "platform/sync.h"
#include "quenlink.h"

namespace basic_net_client {

class CBasicNetClient {
 public:
  CBasicNetClient() = default;
  CBasicNetClient(const CBasicNetClient&) = delete;
  CBasicNetClient& operator=(const CBasicNetClient&) = delete;

  // Connects to addr (IPv4, network byte order) at connect_port; on success the new
  // connection replaces and closes an earlier one. 0 connected, 1 failed.
  int ClientConnect(std::uint32_t addr);
  // One receive into the host's buffer: the byte count, or -1.
  int RecivePacket(char* buf, std::int32_t len);
  // Sends the item's frame; reconnects once after a reset by the peer. 0 sent, 1 failed.
  int SendItem(const PacketItem* item);
  int GetClientConnectPort() const { return connect_port.load(); }
  int SetClientConnectPort(std::int32_t port);  // 0 taken, 1 refused
  // Closes the connection and ends its Windows Sockets start. 0 done, 1 failed (logged).
  int BasicNetClientExit();
  // The unload teardown: wakes the connects in progress, then BasicNetClientExit if a
  // connection is still open.
  void CloseIfConnected();
  SOCKET ConnectionSocket() const { return client_socket; }
  // For a forked child, at the fork (net/exports.cpp): all made anew but the settings and
  // the child's copy of the connection.
  void StartAfreshInForkedChild();

 private:
  SOCKET InitClientSocket();
  int Connect();
  bool ConnectWatched(SOCKET s);
  bool ItemIsSendable(const PacketItem* item);
  void Reconnect(SOCKET failed_socket);
  void StoreConnectedSocket(SOCKET connected);
  bool CloseClientSocket();
  bool StartConnecting(SOCKET s);
  void EndConnecting(SOCKET s);

  std::atomic<std::int32_t> connect_port{QUENLINK_DEFAULT_PORT};
  std::atomic<SOCKET> client_socket{INVALID_SOCKET};
  std::atomic<std::uint32_t> connect_addr{0};

  // Sends and receives use client_socket shared; closing it takes it exclusively, after
  // waking the calls blocked on it, so no call uses a closed or reused socket.
  net::SocketUse socket_use_;
  // One caller at a time closes or replaces client_socket.
  platform::Mutex replacing_;
  // Sockets in a connect, which only an interruption ends early; each leaves the list
  // before it is closed, so a number here is never another socket's. Once the unload has
  // woken them (unloading_), no connect starts.
  platform::Mutex connecting_lock_;
  std::vector<SOCKET> connecting_;
  bool unloading_ = false;
};

}  // namespace basic_net_client
