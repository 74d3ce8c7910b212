// SPDX-License-Identifier: Apache-2.0
#include "net/connection_table.h"

#include <mutex>

#include "net/sockets.h"

namespace basic_net_server {

using net::Sockets;

ConnectionTable::ConnectionTable() {
  for (SOCKET& entry : accept_sockets) entry = INVALID_SOCKET;
}

bool ConnectionTable::ReclaimEmptyEntries() {
  std::lock_guard<platform::Mutex> lock(lock_);
  for (std::uint32_t i = 0; i < accept_socket_num; ++i) {
    if (accept_sockets[i] != INVALID_SOCKET) continue;
    accept_sockets[i] = accept_sockets[accept_socket_num - 1];
    accept_sockets[accept_socket_num - 1] = INVALID_SOCKET;
    --accept_socket_num;
  }
  return accept_socket_num >= kTableSize;
}

ConnectionTable::Added ConnectionTable::Add(SOCKET s) {
  std::lock_guard<platform::Mutex> lock(lock_);
  if (closed_) return Added::kClosed;
  if (accept_socket_num >= kTableSize) return Added::kFull;
  accept_sockets[accept_socket_num++] = s;
  return Added::kAdded;
}

// Closed under the lock: once closed, the number may come back from the next accept and go
// into the table before this entry would be emptied.
bool ConnectionTable::CloseAndEmpty(SOCKET s) {
  std::lock_guard<platform::Mutex> lock(lock_);
  if (Sockets().closesocket(s) == SOCKET_ERROR) return false;
  for (std::uint32_t i = 0; i < accept_socket_num; ++i)
    if (accept_sockets[i] == s) accept_sockets[i] = INVALID_SOCKET;
  return true;
}

void ConnectionTable::WakeAll() {
  std::lock_guard<platform::Mutex> lock(lock_);
  closed_ = true;
  for (std::uint32_t i = 0; i < accept_socket_num; ++i) {
    Sockets().InterruptSocket(accept_sockets[i]);
    accept_sockets[i] = INVALID_SOCKET;
  }
  accept_socket_num = 0;
}

}  // namespace basic_net_server
