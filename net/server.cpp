// SPDX-License-Identifier: Apache-2.0
#include "net/server.h"

#include <new>

#include "log/log.h"
#include "net/sockets.h"
#include "platform/leave.h"

namespace basic_net_server {
namespace {

using net::LogSocketError;
using net::Sockets;

constexpr const char* kInitScope = "basic_net_server::CBasicNetServer::InitServerSocket";
constexpr const char* kStartScope = "basic_net_server::CBasicNetServer::ServerStart";
constexpr const char* kExitScope = "basic_net_server::CBasicNetServer::BasicNetServerExit";
constexpr const char* kCloseScope = "basic_net_server::CBasicNetServer::CloseSocket";
constexpr const char* kPortScope = "basic_net_server::CBasicNetServer::SetServerListenPort";

constexpr int kBacklog = 16;
constexpr DWORD kThreadEndWaitMs = 1000;

// Accept failures that concern only the connection that went, or none waiting: the
// next pass goes on at once. Any other (out of descriptors or memory) pauses the loop.
bool OnlyThatConnectionFailed(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAEWOULDBLOCK || error == WSAEINTR;
}

}  // namespace

// The events are made before the socket listens: a start that fails for want of memory has
// never had a peer connect to it.
bool CBasicNetServer::InitServerSocket(Listener* listener) {
  listener->socket = net::ScopedSocket(net::OpenTcpSocket(kInitScope, AF_INET));
  if (!listener->socket.valid()) return false;
  sockaddr_in address = net::Ipv4Address(htonl(INADDR_ANY), listen_port);
  const char* failure = nullptr;
  if (!MakeEvents(listener))
    failure = "WSAEventSelect failed with error:%d";
  else if (Sockets().bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
           SOCKET_ERROR)
    failure = "bind failed with error:%d";
  else if (Sockets().listen(listener->socket.get(), kBacklog) == SOCKET_ERROR)
    failure = "listen failed with error:%d";
  else if (Sockets().WSAEventSelect(listener->socket.get(), listener->accepting.get(), FD_ACCEPT) != 0)
    failure = "WSAEventSelect failed with error:%d";
  if (failure) {
    LogSocketError(kInitScope, failure);
    listener->socket = net::ScopedSocket();
    listener->accepting = net::ScopedEvent();
    Sockets().WSACleanup();
    return false;
  }
  LogInfo(kInitScope, "InitServerSocket successful");
  return true;
}

// The accept loop waits on its own event and the stop event together, so that a stop ends
// it in every state without closing the socket under it.
bool CBasicNetServer::MakeEvents(Listener* listener) {
  {
    std::lock_guard<platform::Mutex> lock(state_lock_);
    if (!stop_event_.valid()) stop_event_ = net::ScopedEvent(Sockets().WSACreateEvent());
    if (!stop_event_.valid()) return false;
  }
  listener->accepting = net::ScopedEvent(Sockets().WSACreateEvent());
  return listener->accepting.valid();
}

// The start is counted before the socket listens: a stop that comes once a peer can connect
// finds it, ends it and answers 0, however soon after the listen it comes. A host thread
// cancelled in the loop (pthread_cancel) unwinds through here and ends it the same way.
int CBasicNetServer::ServerStart() {
  bool counted = CountStart();
  Listener listener;
  if (!InitServerSocket(&listener)) {
    UncountStart(counted);
    LogSocketError(kStartScope, "InitRecvSocket failed with error:%d");
    return 1;
  }
  ++accept_count;
  struct LoopEnd {
    CBasicNetServer* server;
    Listener* listener;
    bool counted;
    ~LoopEnd() {
      server->EndAcceptLoop(listener);
      server->UncountStart(counted);
    }
  } end{this, &listener, counted};
  if (counted && exit_flag == 0) AcceptLoop(listener);
  return 0;
}

// Counts a start as running, unless the server is stopped.
bool CBasicNetServer::CountStart() {
  std::lock_guard<platform::Mutex> lock(state_lock_);
  if (exit_flag != 0) return false;
  ++running_loops_;
  return true;
}

void CBasicNetServer::UncountStart(bool counted) {
  if (!counted) return;
  std::lock_guard<platform::Mutex> lock(state_lock_);
  --running_loops_;
}

// The loop's thread is the listening socket's only user: it closes it (which ends the event's
// selection, so the event's number is free to go), then ends its start.
void CBasicNetServer::EndAcceptLoop(Listener* listener) {
  listener->socket = net::ScopedSocket();
  listener->accepting = net::ScopedEvent();
  EndStart();
}

// A connection accepted while another loop took the last entry stays with this loop, not
// served, until a sweep frees an entry; a full table pauses the loop that meets it.
void CBasicNetServer::AcceptLoop(const Listener& listener) {
  net::ScopedSocket accepted;
  bool failing = false;  // the last accept failed for want of the system's resources
  do {
    bool full = table_.ReclaimEmptyEntries();
    if (!full && !accepted.valid()) accepted = Accept(listener, &failing);
    if (!full && accepted.valid()) full = HandOver(&accepted);
    if (full) {
      LogInfo(kStartScope, "accept socket exhausted");
      Pause(Sockets().full_table_pause_ms);
    }
    ++accept_count;
  } while (exit_flag == 0);
}

// True when a connection waits to be accepted; false when the server is stopped.
bool CBasicNetServer::WaitForConnection(WSAEVENT accepting) {
  WSAEVENT events[2] = {stop_event_.get(), accepting};
  DWORD woken = Sockets().WSAWaitForMultipleEvents(2, events, WSA_INFINITE);
  if (woken == WSA_WAIT_FAILED) platform::SleepFor(std::chrono::milliseconds(100));
  if (woken != WSA_WAIT_EVENT_0 + 1) return false;
  Sockets().WSAResetEvent(accepting);  // accepting sets it again while more connections wait
  return true;
}

// After a failure for want of resources the connection still waits, and the listening
// socket stays ready: the loop pauses, logging the first failure of a run only, then tries
// again without waiting for the event.
net::ScopedSocket CBasicNetServer::Accept(const Listener& listener, bool* failing) {
  if (!*failing && !WaitForConnection(listener.accepting.get())) return net::ScopedSocket();
  if (exit_flag != 0) return net::ScopedSocket();
  sockaddr_in peer = {};
  int length = sizeof(peer);
  net::ScopedSocket accepted(
      Sockets().accept(listener.socket.get(), reinterpret_cast<sockaddr*>(&peer), &length));
  bool was_failing = *failing;
  *failing = !accepted.valid() && !OnlyThatConnectionFailed(Sockets().WSAGetLastError());
  if (*failing && !was_failing) LogSocketError(kStartScope, "accept failed with error:%d");
  if (*failing) Pause(Sockets().accept_retry_pause_ms);
  return accepted;
}

// Waits the pause out, or until the stop.
void CBasicNetServer::Pause(DWORD ms) {
  WSAEVENT stop_event = stop_event_.get();
  Sockets().WSAWaitForMultipleEvents(1, &stop_event, ms);
}

// Gives the connection a table entry and a thread. True when the table had no entry free:
// the connection then stays with the caller.
bool CBasicNetServer::HandOver(net::ScopedSocket* accepted) {
  switch (table_.Add(accepted->get())) {
    case ConnectionTable::Added::kFull:
      return true;
    case ConnectionTable::Added::kClosed:  // stopped while accepting: nothing would end it
      *accepted = net::ScopedSocket();
      return false;
    case ConnectionTable::Added::kAdded:
      break;
  }
  LogInfo(kStartScope, "accept successful,accept_count:%d", static_cast<int>(accept_count.load()));
  StartConnectionThread(accepted->release());
  return false;
}

// The connection holds a start of its own until its thread has closed the socket: the
// process's last WSACleanup would close every socket under the threads still using them.
// The thread starts under the lock the stop sets exit_flag under, so it starts before the
// stop, where the unload's withdrawal finds it, or not at all: on Windows one started after
// the withdrawal would wait for the unload's loader lock, and the unload for it.
void CBasicNetServer::StartConnectionThread(SOCKET accepted) {
  bool started = net::StartWinsock() == 0;
  PacketProcessParam* param = started ? new (std::nothrow) PacketProcessParam{accepted, this} : nullptr;
  bool stopped;
  {
    std::lock_guard<platform::Mutex> lock(state_lock_);
    stopped = exit_flag != 0;
    if (!stopped && param && Sockets().StartThread(ServerPacketProcess, param)) {
      ++threads_inside_;
      return;
    }
  }
  delete param;
  if (!stopped) LogError(kStartScope, "connection thread could not be started, connection closed");
  if (!table_.CloseAndEmpty(accepted)) LogSocketError(kCloseScope, "closesocket error:%d");
  if (started) EndStart();
}

void CBasicNetServer::CloseSocket(SOCKET s) {
  if (!table_.CloseAndEmpty(s)) LogSocketError(kCloseScope, "closesocket error:%d");
  EndStart();  // the start the connection held
}

// While the library is unloaded, no thread but the teardown's ends a start: ending the
// last one may unload Windows Sockets' own libraries, which waits for the unload under way.
void CBasicNetServer::EndStart() {
  {
    std::lock_guard<platform::Mutex> lock(state_lock_);
    if (unloading_) {
      ++owed_cleanups_;
      return;
    }
  }
  Sockets().WSACleanup();
}

// Wakes every connection and accept loop. True for the one stop that found accept loops
// running: the stops after it, however soon, end no start.
bool CBasicNetServer::Stop() {
  table_.WakeAll();
  std::lock_guard<platform::Mutex> lock(state_lock_);
  bool first = exit_flag.exchange(1) == 0;
  if (stop_event_.valid()) Sockets().WSASetEvent(stop_event_.get());
  return first && running_loops_ > 0;
}

int CBasicNetServer::BasicNetServerExit() {
  if (Stop()) return 0;
  Sockets().WSASetLastError(WSANOTINITIALISED);
  LogSocketError(kExitScope, "WSACleanup error:%d");
  return 1;
}

// A stopped server is not stopped again: that would end a start the library does not hold.
// The teardown ends the owed starts on its own thread once the threads have left.
bool CBasicNetServer::Teardown(void (*after_stop)()) {
  {
    std::lock_guard<platform::Mutex> lock(state_lock_);
    unloading_ = true;
  }
  if (exit_flag == 0) Stop();
  Sockets().WithdrawUnstartedThreads(ConnectionWithdrawn);  // no new connection comes after the stop
  after_stop();
  bool left = Sockets().ProcessIsExiting() || WaitForAllToLeave();
  std::uint32_t owed;
  {
    net::ScopedEvent stop_event;  // closed before the starts end, unless a thread still inside may wait on it
    std::lock_guard<platform::Mutex> lock(state_lock_);
    owed = owed_cleanups_;
    owed_cleanups_ = 0;
    unloading_ = left;  // a library that stays loaded: a thread still inside ends its own start
    // An accept loop still counted (its thread is not a host thread the unload waits for,
    // as in a process that ends) may yet wait on the event: it stays.
    if (left && running_loops_ == 0) stop_event = std::move(stop_event_);
  }
  for (; owed > 0; --owed) Sockets().WSACleanup();
  return left;
}

// The stop event's object is the parent's: left, as nothing is freed in the child.
void CBasicNetServer::StartAfreshInForkedChild() {
  PacketCallback callback = packet_callback;
  std::int32_t port = listen_port;
  std::int32_t stopped = exit_flag;
  stop_event_.release();
  new (this) CBasicNetServer();
  packet_callback = callback;
  listen_port = port;
  exit_flag = stopped;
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
  std::lock_guard<platform::Mutex> lock(state_lock_);
  --threads_inside_;
  threads_left_.notify_all();
}

// Their last instructions are still here after they have said so, and ended ones are joined
// whatever came before. A forked child's copy of the connection thread that forked is told
// by its end alone, so the join gets what is left of the bound, and never less than a second.
bool CBasicNetServer::WaitForAllToLeave() {
  std::chrono::milliseconds bound(Sockets().unload_wait_ms);
  bool hosts_left = platform::WaitForHostThreadsToLeave(Sockets().unload_wait_ms);
  auto threads_deadline = std::chrono::steady_clock::now() + bound;
  bool threads_left = WaitForThreadsToLeave(bound);
  auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(threads_deadline - std::chrono::steady_clock::now())
                     .count();
  DWORD end_wait_ms = left_ms > kThreadEndWaitMs ? static_cast<DWORD>(left_ms) : kThreadEndWaitMs;
  bool threads_ended = Sockets().WaitForThreadsToEnd(threads_left ? end_wait_ms : 0);
  return hosts_left && threads_left && threads_ended;
}

// A connection thread that runs the unload (a host's exit in its callback, Linux) is counted
// in and never leaves: the others are waited for. Only a library that stayed loaded renews
// its server, so that thread is this server's.
bool CBasicNetServer::WaitForThreadsToLeave(std::chrono::milliseconds bound) {
  std::uint32_t own = platform::UnloadRunsOnAMarkedThread() ? 1 : 0;
  std::unique_lock<platform::Mutex> lock(state_lock_);
  return threads_left_.wait_for(lock, bound, [this, own] { return threads_inside_ == own; });
}

}  // namespace basic_net_server
