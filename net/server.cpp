#include "net/server.h"

#include <algorithm>
#include <memory>
#include <new>

#include "log/log.h"
#include "net/frame.h"
#include "net/sockets.h"

namespace basic_net_server {
namespace {

using net::LogSocketError;
using net::Sockets;

// Log scopes and messages are fixed texts (hosts and tools read them), misspellings included.
constexpr const char* kInitScope = "basic_net_server::CBasicNetServer::InitServerSocket";
constexpr const char* kStartScope = "basic_net_server::CBasicNetServer::ServerStart";
constexpr const char* kExitScope = "basic_net_server::CBasicNetServer::BasicNetServerExit";
constexpr const char* kCloseScope = "basic_net_server::CBasicNetServer::CloseSocket";
constexpr const char* kPortScope = "basic_net_server::CBasicNetServer::SetServerListenPort";
constexpr const char* kProcessScope = "basic_net_server::ServerPacketProcess";

constexpr int kBacklog = 16;
constexpr std::chrono::milliseconds kUnloadWait(5000);
constexpr DWORD kThreadEndWaitMs = 1000;

// Reads until the buffer holds exactly the frame its length field declares. A peer must
// wait for each reply, so holding more than declared is an error.
bool ReceiveFrame(SOCKET s, std::uint8_t* buffer) {
  std::uint32_t held = 0;
  for (;;) {
    if (held == net::kMaxFrame) {  // declared longer than the buffer: can never complete
      Sockets().WSASetLastError(WSAEMSGSIZE);
      LogSocketError(kProcessScope, "recv failed with error:%d");
      return false;
    }
    int received = Sockets().recv(s, reinterpret_cast<char*>(buffer) + held,
                                  static_cast<int>(net::kMaxFrame - held), 0);
    if (received <= 0) {
      LogSocketError(kProcessScope, "recv failed with error:%d");
      return false;
    }
    held += static_cast<std::uint32_t>(received);
    if (held < net::kLengthFieldSize) continue;
    std::uint32_t declared = net::ReadLengthField(buffer);
    if (held == declared) return true;
    if (held > declared) {
      LogError(kProcessScope, "recv data size is not correct:%d", static_cast<int>(held));
      return false;
    }
  }
}

// Hands the frame to the callback registered now and sends the reply from the same buffer.
bool AnswerFrame(SOCKET s, std::uint8_t* buffer, const CBasicNetServer& server) {
  PacketCallback callback = server.Callback();
  if (!callback) {
    LogError(kProcessScope, "no packet callback registered, connection closed");
    return false;
  }
  callback(buffer);
  std::uint32_t reply_size = net::ReadLengthField(buffer);
  if (reply_size > net::kMaxFrame) {  // it would be sent from past the end of the buffer
    LogError(kProcessScope, "send data size is not correct:%u", reply_size);
    return false;
  }
  WSABUF reply = {reply_size, reinterpret_cast<char*>(buffer)};
  if (net::SendAll(s, &reply, 1) == SOCKET_ERROR) {
    LogSocketError(kProcessScope, "send failed with error:%d");
    return false;
  }
  return true;
}

// The receive buffer starts on a cache line: on some processors (seen on AMD EPYC) the
// kernel's copy into a buffer that starts off a 32-byte boundary runs about three times
// slower, and a plain heap block of this size starts 16 bytes past a page.
constexpr std::align_val_t kBufferAlignment{64};

struct AlignedBufferDelete {
  void operator()(std::uint8_t* buffer) const { ::operator delete[](buffer, kBufferAlignment); }
};

void ServeConnection(SOCKET s, const CBasicNetServer& server) {
  std::unique_ptr<std::uint8_t[], AlignedBufferDelete> buffer(
      new (kBufferAlignment, std::nothrow) std::uint8_t[net::kMaxFrame]);
  if (!buffer) {
    LogError(kProcessScope, "no memory for the receive buffer, connection closed");
    return;
  }
  while (ReceiveFrame(s, buffer.get()) && AnswerFrame(s, buffer.get(), server)) {
  }
}

}  // namespace

void ServerPacketProcess(void* param) {
  std::unique_ptr<PacketProcessParam> taken(static_cast<PacketProcessParam*>(param));
  SOCKET s = taken->accept_socket;
  CBasicNetServer* server = taken->server;
  taken.reset();
  try {
    ServeConnection(s, *server);
  } catch (...) {
    // An exception out of the host's callback ends this connection only.
  }
  server->CloseSocket(s);
  server->ThreadLeft();
}

CBasicNetServer::CBasicNetServer() {
  for (SOCKET& entry : accept_sockets) entry = INVALID_SOCKET;
}

SOCKET CBasicNetServer::InitServerSocket() {
  SOCKET listening = net::OpenTcpSocket(kInitScope, AF_INET);
  if (listening == INVALID_SOCKET) return INVALID_SOCKET;
  sockaddr_in address = net::Ipv4Address(htonl(INADDR_ANY), listen_port);
  const char* failure = nullptr;
  if (Sockets().bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR)
    failure = "bind failed with error:%d";
  else if (Sockets().listen(listening, kBacklog) == SOCKET_ERROR)
    failure = "listen failed with error:%d";
  if (failure) {
    LogSocketError(kInitScope, failure);
    Sockets().closesocket(listening);
    Sockets().WSACleanup();
    return INVALID_SOCKET;
  }
  LogInfo(kInitScope, "InitServerSocket successful");
  return listening;
}

int CBasicNetServer::ServerStart() {
  SOCKET listening = InitServerSocket();
  if (listening == INVALID_SOCKET) {
    LogSocketError(kStartScope, "InitRecvSocket failed with error:%d");
    return 1;
  }
  ++accept_count;
  if (PublishListening(listening)) {
    AcceptLoop(listening);
    CloseListening(listening);
  } else {
    Sockets().closesocket(listening);
  }
  return 0;
}

// Makes the listening socket known to BasicNetServerExit, unless the server is stopped.
bool CBasicNetServer::PublishListening(SOCKET listening) {
  std::lock_guard<std::mutex> lock(table_lock_);
  if (exit_flag != 0) return false;
  listening_sockets_.push_back(listening);
  return true;
}

// Closes the listening socket, unless stopping the server has released it already.
void CBasicNetServer::CloseListening(SOCKET listening) {
  std::lock_guard<std::mutex> lock(table_lock_);
  auto found = std::find(listening_sockets_.begin(), listening_sockets_.end(), listening);
  if (found == listening_sockets_.end()) return;
  listening_sockets_.erase(found);
  Sockets().closesocket(listening);
}

void CBasicNetServer::AcceptLoop(SOCKET listening) {
  do {
    if (ReclaimEmptyEntries()) {
      LogInfo(kStartScope, "accept socket exhausted");
      PauseWhileFull();
    } else {
      AcceptConnection(listening);
    }
    ++accept_count;
  } while (exit_flag == 0);
}

// One sweep over the table; an entry just filled from the end is not looked at again.
// True when the table is still full.
bool CBasicNetServer::ReclaimEmptyEntries() {
  std::lock_guard<std::mutex> lock(table_lock_);
  for (std::uint32_t i = 0; i < accept_socket_num; ++i) {
    if (accept_sockets[i] != INVALID_SOCKET) continue;
    accept_sockets[i] = accept_sockets[accept_socket_num - 1];
    accept_sockets[accept_socket_num - 1] = INVALID_SOCKET;
    --accept_socket_num;
  }
  return accept_socket_num >= kTableSize;
}

// Waiting releases the lock; stopping the server ends the pause at once.
void CBasicNetServer::PauseWhileFull() {
  std::unique_lock<std::mutex> lock(table_lock_);
  stopped_.wait_for(lock, std::chrono::milliseconds(Sockets().full_table_pause_ms),
                    [this] { return exit_flag != 0; });
}

void CBasicNetServer::AcceptConnection(SOCKET listening) {
  if (exit_flag != 0) return;
  sockaddr_in peer = {};
  int length = sizeof(peer);
  SOCKET accepted = Sockets().accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
  if (accepted != INVALID_SOCKET) AddConnection(accepted);
}

void CBasicNetServer::AddConnection(SOCKET accepted) {
  std::lock_guard<std::mutex> lock(table_lock_);
  if (exit_flag != 0) {  // stopped while accepting: nothing would end this connection
    Sockets().closesocket(accepted);
    return;
  }
  accept_sockets[accept_socket_num] = accepted;
  ++accept_socket_num;
  LogInfo(kStartScope, "accept successful,accept_count:%d", static_cast<int>(accept_count.load()));
  // The connection holds a start of its own until its thread has closed the socket: the
  // process's last WSACleanup would close every socket under the threads still using them.
  bool started = net::StartWinsock() == 0;
  PacketProcessParam* param = started ? new (std::nothrow) PacketProcessParam{accepted, this} : nullptr;
  ++threads_inside_;
  if (param && Sockets().StartThread(ServerPacketProcess, param)) return;
  --threads_inside_;
  delete param;
  if (started) Sockets().WSACleanup();
  LogError(kStartScope, "connection thread could not be started, connection closed");
  Sockets().closesocket(accepted);
  accept_sockets[--accept_socket_num] = INVALID_SOCKET;
}

void CBasicNetServer::CloseSocket(SOCKET s) {
  {
    std::lock_guard<std::mutex> lock(table_lock_);
    CloseConnectionSocket(s);
    if (unloading_) {
      ++owed_cleanups_;
      return;
    }
  }
  Sockets().WSACleanup();  // the start the connection held
}

// Stopping the server only wakes a connection: its thread, the socket's last user, closes
// it also when the entry is gone. The caller holds table_lock_.
void CBasicNetServer::CloseConnectionSocket(SOCKET s) {
  SOCKET* entry = nullptr;
  for (std::uint32_t i = 0; i < accept_socket_num && !entry; ++i)
    if (accept_sockets[i] == s) entry = &accept_sockets[i];
  if (Sockets().closesocket(s) == SOCKET_ERROR) {
    LogSocketError(kCloseScope, "closesocket error:%d");
    return;
  }
  if (entry) *entry = INVALID_SOCKET;
}

int CBasicNetServer::BasicNetServerExit() {
  exit_flag = 1;
  {
    std::lock_guard<std::mutex> lock(table_lock_);
    for (std::uint32_t i = 0; i < accept_socket_num; ++i) {
      Sockets().InterruptSocket(accept_sockets[i]);
      accept_sockets[i] = INVALID_SOCKET;
    }
    accept_socket_num = 0;
    std::vector<SOCKET> still_owned;
    for (SOCKET listening : listening_sockets_)
      if (!Sockets().StopListening(listening)) still_owned.push_back(listening);
    listening_sockets_.swap(still_owned);
    stopped_.notify_all();
  }
  if (Sockets().WSACleanup() == SOCKET_ERROR) {
    LogSocketError(kExitScope, "WSACleanup error:%d");
    return 1;
  }
  return 0;
}

// While the library is unloaded, a connection thread must not end the last start itself:
// that may unload Windows Sockets' own libraries, which waits for the unload under way.
// The teardown ends those starts on its own thread once the threads have left.
void CBasicNetServer::Teardown() {
  {
    std::lock_guard<std::mutex> lock(table_lock_);
    unloading_ = true;
  }
  BasicNetServerExit();
  if (!Sockets().ProcessIsExiting() && WaitForThreadsToLeave(kUnloadWait))
    Sockets().WaitForThreadsToEnd(kThreadEndWaitMs);  // their last instructions are still here
  std::uint32_t owed;
  {
    std::lock_guard<std::mutex> lock(table_lock_);
    owed = owed_cleanups_;
    owed_cleanups_ = 0;
    std::vector<SOCKET>().swap(listening_sockets_);  // the object itself is never destroyed
  }
  for (; owed > 0; --owed) Sockets().WSACleanup();
}

void CBasicNetServer::SetServerListenPort(std::int32_t port) {
  if (!net::PortAllowed(port)) {
    LogError(kPortScope, "parameter error");
    return;
  }
  LogInfo(kPortScope, "listen_port:%d", port);
  listen_port = port;
}

void CBasicNetServer::ThreadEntered() {
  std::lock_guard<std::mutex> lock(table_lock_);
  ++threads_inside_;
}

// Notifying under the lock: the waiter cannot return, and the library go, before this
// thread is done with the lock and the condition.
void CBasicNetServer::ThreadLeft() {
  std::lock_guard<std::mutex> lock(table_lock_);
  --threads_inside_;
  threads_left_.notify_all();
}

bool CBasicNetServer::WaitForThreadsToLeave(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(table_lock_);
  return threads_left_.wait_for(lock, bound, [this] { return threads_inside_ == 0; });
}

}  // namespace basic_net_server
