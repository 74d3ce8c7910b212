// SPDX-License-Identifier: Apache-2.0
#include "net/server.h"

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

// The receive buffer starts on a cache line. It costs nothing; in interleaved rounds no
// offset measured slower (bench/results/network-findings.md).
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

// A connection whose thread never ran: what the thread would have done at its end.
static void ConnectionWithdrawn(void* param) {
  std::unique_ptr<PacketProcessParam> taken(static_cast<PacketProcessParam*>(param));
  taken->server->CloseSocket(taken->accept_socket);
  taken->server->ThreadLeft();
}

CBasicNetServer::CBasicNetServer() {
  for (SOCKET& entry : accept_sockets) entry = INVALID_SOCKET;
}

CBasicNetServer::~CBasicNetServer() {
  if (stop_event_ != WSA_INVALID_EVENT) Sockets().WSACloseEvent(stop_event_);
}

bool CBasicNetServer::InitServerSocket(Listener* listener) {
  listener->socket = net::OpenTcpSocket(kInitScope, AF_INET);
  if (listener->socket == INVALID_SOCKET) return false;
  sockaddr_in address = net::Ipv4Address(htonl(INADDR_ANY), listen_port);
  const char* failure = nullptr;
  if (Sockets().bind(listener->socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
      SOCKET_ERROR)
    failure = "bind failed with error:%d";
  else if (Sockets().listen(listener->socket, kBacklog) == SOCKET_ERROR)
    failure = "listen failed with error:%d";
  else if (!SelectAccepting(listener))
    failure = "WSAEventSelect failed with error:%d";
  if (failure) {
    LogSocketError(kInitScope, failure);
    Sockets().closesocket(listener->socket);
    Sockets().WSACleanup();
    return false;
  }
  LogInfo(kInitScope, "InitServerSocket successful");
  return true;
}

// The accept loop waits on its own event and the stop event together, so that a stop ends
// it in every state without closing the socket under it.
bool CBasicNetServer::SelectAccepting(Listener* listener) {
  {
    std::lock_guard<platform::Mutex> lock(table_lock_);
    if (stop_event_ == WSA_INVALID_EVENT) stop_event_ = Sockets().WSACreateEvent();
    if (stop_event_ == WSA_INVALID_EVENT) return false;
  }
  listener->accepting = Sockets().WSACreateEvent();
  if (listener->accepting == WSA_INVALID_EVENT) return false;
  if (Sockets().WSAEventSelect(listener->socket, listener->accepting, FD_ACCEPT) == 0) return true;
  int error = Sockets().WSAGetLastError();
  Sockets().WSACloseEvent(listener->accepting);
  Sockets().WSASetLastError(error);
  return false;
}

int CBasicNetServer::ServerStart() {
  Listener listener;
  if (!InitServerSocket(&listener)) {
    LogSocketError(kStartScope, "InitRecvSocket failed with error:%d");
    return 1;
  }
  ++accept_count;
  bool looped = BeginAcceptLoop();
  if (looped) AcceptLoop(listener);
  EndAcceptLoop(listener, looped);
  return 0;
}

// Counts the loop as running, unless the server is stopped.
bool CBasicNetServer::BeginAcceptLoop() {
  std::lock_guard<platform::Mutex> lock(table_lock_);
  if (exit_flag != 0) return false;
  ++running_loops_;
  return true;
}

// The loop's thread is the listening socket's only user: it closes it (which ends the event's
// selection, so the event's number is free to go), then ends its start.
void CBasicNetServer::EndAcceptLoop(const Listener& listener, bool looped) {
  Sockets().closesocket(listener.socket);
  Sockets().WSACloseEvent(listener.accepting);
  EndStart();
  if (!looped) return;
  std::lock_guard<platform::Mutex> lock(table_lock_);
  --running_loops_;
}

void CBasicNetServer::AcceptLoop(const Listener& listener) {
  do {
    if (ReclaimEmptyEntries()) {
      LogInfo(kStartScope, "accept socket exhausted");
      Sockets().WSAWaitForMultipleEvents(1, &stop_event_, Sockets().full_table_pause_ms);
    } else if (WaitForConnection(listener.accepting)) {
      AcceptConnection(listener.socket);
    }
    ++accept_count;
  } while (exit_flag == 0);
}

// One sweep over the table; an entry just filled from the end is not looked at again.
// True when the table is still full.
bool CBasicNetServer::ReclaimEmptyEntries() {
  std::lock_guard<platform::Mutex> lock(table_lock_);
  for (std::uint32_t i = 0; i < accept_socket_num; ++i) {
    if (accept_sockets[i] != INVALID_SOCKET) continue;
    accept_sockets[i] = accept_sockets[accept_socket_num - 1];
    accept_sockets[accept_socket_num - 1] = INVALID_SOCKET;
    --accept_socket_num;
  }
  return accept_socket_num >= kTableSize;
}

// True when a connection waits to be accepted; false when the server is stopped.
bool CBasicNetServer::WaitForConnection(WSAEVENT accepting) {
  WSAEVENT events[2] = {stop_event_, accepting};
  DWORD woken = Sockets().WSAWaitForMultipleEvents(2, events, WSA_INFINITE);
  if (woken == WSA_WAIT_FAILED) platform::SleepFor(std::chrono::milliseconds(100));
  if (woken != WSA_WAIT_EVENT_0 + 1) return false;
  Sockets().WSAResetEvent(accepting);  // accepting sets it again while more connections wait
  return true;
}

void CBasicNetServer::AcceptConnection(SOCKET listening) {
  if (exit_flag != 0) return;
  sockaddr_in peer = {};
  int length = sizeof(peer);
  SOCKET accepted = Sockets().accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
  if (accepted != INVALID_SOCKET) AddConnection(accepted);
}

void CBasicNetServer::AddConnection(SOCKET accepted) {
  std::lock_guard<platform::Mutex> lock(table_lock_);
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
    std::lock_guard<platform::Mutex> lock(table_lock_);
    CloseConnectionSocket(s);
  }
  EndStart();  // the start the connection held
}

// While the library is unloaded, no thread but the teardown's ends a start: ending the
// last one may unload Windows Sockets' own libraries, which waits for the unload under way.
void CBasicNetServer::EndStart() {
  {
    std::lock_guard<platform::Mutex> lock(table_lock_);
    if (unloading_) {
      ++owed_cleanups_;
      return;
    }
  }
  Sockets().WSACleanup();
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

// Wakes every connection and accept loop; true when an accept loop was running.
bool CBasicNetServer::Stop() {
  std::lock_guard<platform::Mutex> lock(table_lock_);
  exit_flag = 1;
  for (std::uint32_t i = 0; i < accept_socket_num; ++i) {
    Sockets().InterruptSocket(accept_sockets[i]);
    accept_sockets[i] = INVALID_SOCKET;
  }
  accept_socket_num = 0;
  if (stop_event_ != WSA_INVALID_EVENT) Sockets().WSASetEvent(stop_event_);
  return running_loops_ > 0;
}

int CBasicNetServer::BasicNetServerExit() {
  if (Stop()) return 0;
  Sockets().WSASetLastError(WSANOTINITIALISED);
  LogSocketError(kExitScope, "WSACleanup error:%d");
  return 1;
}

// A stopped server is not stopped again: that would end a start the library does not hold.
// The teardown ends the owed starts on its own thread once the threads have left.
bool CBasicNetServer::Teardown() {
  {
    std::lock_guard<platform::Mutex> lock(table_lock_);
    unloading_ = true;
  }
  if (exit_flag == 0) Stop();
  Sockets().WithdrawUnstartedThreads(ConnectionWithdrawn);  // no new connection comes after the stop
  std::chrono::milliseconds bound(Sockets().unload_wait_ms);
  bool left = Sockets().ProcessIsExiting() ||
              (platform::WaitForHostThreadsToLeave(Sockets().unload_wait_ms) && WaitForThreadsToLeave(bound) &&
               Sockets().WaitForThreadsToEnd(kThreadEndWaitMs));  // their last instructions are still here
  std::uint32_t owed;
  WSAEVENT stop_event;
  {
    std::lock_guard<platform::Mutex> lock(table_lock_);
    owed = owed_cleanups_;
    owed_cleanups_ = 0;
    unloading_ = left;  // a library that stays loaded: a thread still inside ends its own start
    stop_event = left ? stop_event_ : WSA_INVALID_EVENT;  // a thread still inside may wait on it
    if (left) stop_event_ = WSA_INVALID_EVENT;
  }
  if (stop_event != WSA_INVALID_EVENT) Sockets().WSACloseEvent(stop_event);
  for (; owed > 0; --owed) Sockets().WSACleanup();
  return left;
}

void CBasicNetServer::SetServerListenPort(std::int32_t port) {
  if (!net::PortAllowed(port)) {
    LogError(kPortScope, "parameter error");
    return;
  }
  LogInfo(kPortScope, "listen_port:%d", port);
  listen_port = port;
}

// Notifying under the lock: the waiter cannot return, and the library go, before this
// thread is done with the lock and the condition.
void CBasicNetServer::ThreadLeft() {
  std::lock_guard<platform::Mutex> lock(table_lock_);
  --threads_inside_;
  threads_left_.notify_all();
}

bool CBasicNetServer::WaitForThreadsToLeave(std::chrono::milliseconds bound) {
  std::unique_lock<platform::Mutex> lock(table_lock_);
  return threads_left_.wait_for(lock, bound, [this] { return threads_inside_ == 0; });
}

}  // namespace basic_net_server
