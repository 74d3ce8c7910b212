// SPDX-License-Identifier: Apache-2.0
#include "net/client.h"

#include <algorithm>
#include <new>

#include "log/log.h"
#include "net/frame.h"
#include "net/sockets.h"

namespace basic_net_client {
namespace {

using net::LogSocketError;
using net::Sockets;

constexpr const char* kInitScope = "basic_net_client::CBasicNetClient::InitClientSocket";
constexpr const char* kConnectScope = "basic_net_client::CBasicNetClient::ClientConnect";
constexpr const char* kReceiveScope = "basic_net_client::CBasicNetClient::RecivePacket";
constexpr const char* kSendScope = "basic_net_client::CBasicNetClient::SendItem";
constexpr const char* kPortScope = "basic_net_client::CBasicNetClient::SetClientConnectPort";
constexpr const char* kExitScope = "basic_net_client::CBasicNetClient::BasicNetClientExit";

constexpr DWORD kReceiveTimeoutMs = 300000;

}  // namespace

SOCKET CBasicNetClient::InitClientSocket() {
  SOCKET s = net::OpenTcpSocket(kInitScope, AF_INET);
  if (s != INVALID_SOCKET) LogInfo(kInitScope, "InitClientSocket successful");
  return s;
}

int CBasicNetClient::ClientConnect(std::uint32_t addr) {
  connect_addr = addr;
  return Connect();
}

// Until it is stored, the socket and its start are this call's: closed and ended on every
// way out, also the unwind of a host thread cancelled in the connect (pthread_cancel).
int CBasicNetClient::Connect() {
  SOCKET s = InitClientSocket();
  if (s == INVALID_SOCKET) {
    LogSocketError(kConnectScope, "InitClientSocket failed with error:%d");
    return 1;
  }
  struct Unstored {
    SOCKET s;
    ~Unstored() {
      if (s == INVALID_SOCKET) return;
      Sockets().closesocket(s);
      Sockets().WSACleanup();
    }
  } unstored{s};
  DWORD timeout = kReceiveTimeoutMs;
  Sockets().setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
  if (!ConnectWatched(s)) {
    LogSocketError(kConnectScope, "connect failed with error:%d");
    return 1;
  }
  LogInfo(kConnectScope, "ClientConnect successful");
  unstored.s = INVALID_SOCKET;
  StoreConnectedSocket(s);
  return 0;
}

// The connect in the list of those the unload wakes, for as long as it runs.
bool CBasicNetClient::ConnectWatched(SOCKET s) {
  if (!StartConnecting(s)) return false;
  struct Watched {
    CBasicNetClient* client;
    SOCKET s;
    ~Watched() { client->EndConnecting(s); }
  } watched{this, s};
  sockaddr_in peer = net::Ipv4Address(connect_addr, connect_port);
  return Sockets().connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != SOCKET_ERROR;
}

// A leaked earlier socket would hold one of the peer server's places for good.
void CBasicNetClient::StoreConnectedSocket(SOCKET connected) {
  std::lock_guard<platform::Mutex> replacing(replacing_);
  if (client_socket != INVALID_SOCKET) CloseClientSocket();
  client_socket = connected;
}

// Closes client_socket and, once closed, ends the start it held; logs what failed.
// The caller holds replacing_.
bool CBasicNetClient::CloseClientSocket() {
  SOCKET s = client_socket;
  Sockets().InterruptSocket(s);
  {
    std::unique_lock<net::SocketUse> exclusive(socket_use_);
    if (Sockets().closesocket(s) == SOCKET_ERROR) {
      LogSocketError(kExitScope, "closesocket error:%d");
      return false;
    }
    client_socket = INVALID_SOCKET;
  }
  if (Sockets().WSACleanup() != SOCKET_ERROR) return true;
  LogSocketError(kExitScope, "WSACleanup error:%d");
  return false;
}

int CBasicNetClient::RecivePacket(char* buf, std::int32_t len) {
  if (len <= 0 || buf == nullptr) {
    net::LogKeepingSocketError(kReceiveScope, "recv failed beacuse of parameter error");
    return -1;
  }
  int received, error = 0;
  {
    std::shared_lock<net::SocketUse> use(socket_use_);
    received = Sockets().recv(client_socket, buf, len, 0);
    if (received <= 0) error = Sockets().WSAGetLastError();  // unlocking may change it
  }
  if (received > 0) return received;
  Sockets().WSASetLastError(error);
  if (received == 0) {
    net::LogKeepingSocketError(kReceiveScope, "recv failed beacuse of client disconnect");
  } else {
    LogSocketError(kReceiveScope, "recv failed with error:%d");
  }
  return -1;
}

bool CBasicNetClient::ItemIsSendable(const PacketItem* item) {
  if (item == nullptr) {
    LogError(kSendScope, "send refused: no item");
  } else if (!net::SizesAgree(*item)) {
    LogError(kSendScope, "send refused: packet_size:%u is not 110 + payload_size:%u", item->packet_size,
             item->payload_size);
  } else if (item->payload_size != 0 && item->payload == nullptr) {
    LogError(kSendScope, "send refused: no payload for payload_size:%u", item->payload_size);
  } else {
    return true;
  }
  return false;
}

int CBasicNetClient::SendItem(const PacketItem* item) {
  if (!ItemIsSendable(item)) return 1;
  SOCKET used;
  int error;
  {
    std::shared_lock<net::SocketUse> use(socket_use_);
    used = client_socket;
    try {
      if (net::SendFrame(used, *item) != SOCKET_ERROR) return 0;
    } catch (...) {
      // A host thread cancelled part way through the frame (pthread_cancel): its start is on
      // the connection, where the next frame would land inside it. The connection ends, also
      // when this is a forked child's copy: the parent's next frame would land there as well.
      Sockets().ShutDownConnection(used);
      throw;
    }
    LogSocketError(kSendScope, "send failed with error:%d");
    error = Sockets().WSAGetLastError();
  }
  if (error == WSAECONNRESET) Reconnect(used);
  return 1;
}

// The frame is not sent again: the host sees the failure and decides.
void CBasicNetClient::Reconnect(SOCKET failed_socket) {
  {
    std::lock_guard<platform::Mutex> replacing(replacing_);
    if (client_socket != failed_socket) return;  // another call has replaced it meanwhile
    LogError(kSendScope, "reconnect it");
    CloseClientSocket();
  }
  Connect();
}

int CBasicNetClient::SetClientConnectPort(std::int32_t port) {
  if (!net::PortAllowed(port)) {
    LogError(kPortScope, "parameter error");
    return 1;
  }
  LogInfo(kPortScope, "connect_port:%d", port);
  connect_port = port;
  return 0;
}

int CBasicNetClient::BasicNetClientExit() {
  std::lock_guard<platform::Mutex> replacing(replacing_);
  return CloseClientSocket() ? 0 : 1;
}

// False, with WSAESHUTDOWN, once the unload has woken the connects. Without room in the
// list the connect goes on unwatched: it ends by itself, only later.
bool CBasicNetClient::StartConnecting(SOCKET s) {
  std::lock_guard<platform::Mutex> lock(connecting_lock_);
  if (unloading_) {
    Sockets().WSASetLastError(WSAESHUTDOWN);
    return false;
  }
  try {
    connecting_.push_back(s);
  } catch (const std::bad_alloc&) {
  }
  return true;
}

void CBasicNetClient::EndConnecting(SOCKET s) {
  std::lock_guard<platform::Mutex> lock(connecting_lock_);
  connecting_.erase(std::remove(connecting_.begin(), connecting_.end(), s), connecting_.end());
  if (connecting_.empty()) std::vector<SOCKET>().swap(connecting_);  // the client is never destroyed
}

void CBasicNetClient::CloseIfConnected() {
  {
    std::lock_guard<platform::Mutex> lock(connecting_lock_);
    unloading_ = true;
    for (SOCKET s : connecting_) Sockets().InterruptSocket(s);
  }
  std::lock_guard<platform::Mutex> replacing(replacing_);
  if (client_socket != INVALID_SOCKET) CloseClientSocket();
}

// The parent's list of connects in progress keeps its memory: nothing is freed in the child.
void CBasicNetClient::StartAfreshInForkedChild() {
  SOCKET kept = client_socket;
  std::uint32_t addr = connect_addr;
  std::int32_t port = connect_port;
  new (this) CBasicNetClient();
  client_socket = kept;
  connect_addr = addr;
  connect_port = port;
}

}  // namespace basic_net_client
