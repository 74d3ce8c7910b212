// SPDX-License-Identifier: Apache-2.0
// The server's connection table: the sockets of up to 16 connections, shared by every
// accept loop of the server, the connection threads and the stop, and changed only under
// its own lock.
#pragma once

#include <cstdint>

#include "platform/socket_api.h"
#include "platform/sync.h"

namespace basic_net_server {

constexpr std::uint32_t kTableSize = 16;

class ConnectionTable {
 public:
  ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // One sweep: each emptied entry takes the last one, which is not looked at again in the
  // same sweep. True when the table is still full.
  bool ReclaimEmptyEntries();

  enum class Added { kAdded, kFull, kClosed };
  // Puts the socket into the next entry, unless every entry is taken or the table is closed.
  Added Add(SOCKET s);

  // A connection's end: closes its socket (the connection's thread is its last user) and
  // empties the entry that still holds it. False, with the entry kept, when closing failed.
  bool CloseAndEmpty(SOCKET s);

  // The stop: closes the table for good, wakes every connection in it and empties it; each
  // connection's thread closes its own socket.
  void WakeAll();

 private:
  platform::Mutex lock_;
  std::uint32_t accept_socket_num = 0;  // entries from here on are empty
  SOCKET accept_sockets[kTableSize];
  bool closed_ = false;
};

}  // namespace basic_net_server
