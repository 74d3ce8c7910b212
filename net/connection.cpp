// SPDX-License-Identifier: Apache-2.0
// The connection thread: receives each request frame, hands it to the host's callback and
// sends back the reply the callback leaves in the same buffer.
#include <memory>

#include "common/guarded.h"
#include "log/log.h"
#include "net/frame.h"
#include "net/receive_buffer.h"
#include "net/server.h"
#include "net/sockets.h"

namespace basic_net_server {
namespace {

using net::LogSocketError;
using net::Sockets;

constexpr const char* kProcessScope = "basic_net_server::ServerPacketProcess";

// Reads until the buffer holds exactly the frame its length field declares; 0 when the
// connection ends. A peer must wait for each reply, so holding more than declared is an error.
std::uint32_t ReceiveFrame(SOCKET s, std::uint8_t* buffer) {
  std::uint32_t held = 0;
  for (;;) {
    if (held == net::kMaxFrame) {  // declared longer than the buffer: can never complete
      Sockets().WSASetLastError(WSAEMSGSIZE);
      LogSocketError(kProcessScope, "recv failed with error:%d");
      return 0;
    }
    int received = Sockets().recv(s, reinterpret_cast<char*>(buffer) + held,
                                  static_cast<int>(net::kMaxFrame - held), 0);
    if (received <= 0) {
      LogSocketError(kProcessScope, "recv failed with error:%d");
      return 0;
    }
    held += static_cast<std::uint32_t>(received);
    if (held < net::kLengthFieldSize) continue;
    std::uint32_t declared = net::ReadLengthField(buffer);
    if (held == declared) return held;
    if (held > declared) {
      LogError(kProcessScope, "recv data size is not correct:%d", static_cast<int>(held));
      return 0;
    }
  }
}

// Hands the frame to the callback registered now and sends the reply from the same buffer.
// A child forked in the callback returns here with forked_away set: the parent answers the
// peer, so the child's copy ends without a word.
bool AnswerFrame(SOCKET s, net::ReceiveBuffer* buffer, const CBasicNetServer& server, const bool& forked_away) {
  PacketCallback callback = server.Callback();
  if (!callback) {
    LogError(kProcessScope, "no packet callback registered, connection closed");
    return false;
  }
  callback(buffer->data());
  if (forked_away) return false;
  std::uint32_t reply_size = net::ReadLengthField(buffer->data());
  if (reply_size > net::kMaxFrame) {  // it would be sent from past the end of the buffer
    LogError(kProcessScope, "send data size is not correct:%u", reply_size);
    return false;
  }
  buffer->ReplyLeft(reply_size);
  WSABUF reply = {reply_size, reinterpret_cast<char*>(buffer->data())};
  if (net::SendAll(s, &reply, 1) == SOCKET_ERROR) {
    LogSocketError(kProcessScope, "send failed with error:%d");
    return false;
  }
  return true;
}

void ServeConnection(SOCKET s, const CBasicNetServer& server, const bool& forked_away) {
  net::ReceiveBuffer buffer;
  if (!buffer.valid()) {
    LogError(kProcessScope, "no memory for the receive buffer, connection closed");
    return;
  }
  for (;;) {
    std::uint32_t held = ReceiveFrame(s, buffer.data());
    if (held == 0) return;
    buffer.FrameReceived(held);
    if (!AnswerFrame(s, &buffer, server, forked_away)) return;
  }
}

}  // namespace

void ServerPacketProcess(void* param) {
  std::unique_ptr<PacketProcessParam> taken(static_cast<PacketProcessParam*>(param));
  SOCKET s = taken->accept_socket;
  CBasicNetServer* server = taken->server;
  taken.reset();
  // Also on the way out of a thread the host cancels (pthread_cancel), which Guarded lets on.
  // In a child forked on this thread the fork closed the socket (its number may be another
  // descriptor's by now) and made the server anew without this thread: neither is touched,
  // and the child's unload waits for the thread's end by its join.
  struct End {
    SOCKET s;
    CBasicNetServer* server;
    bool forked_away;
    ~End() {
      platform::MarkForkOnThisThread(nullptr);
      if (forked_away) return;
      server->CloseSocket(s);
      server->ThreadLeft();
    }
  } end{s, server, false};
  platform::MarkForkOnThisThread(&end.forked_away);
  // An exception out of the host's callback ends this connection only.
  Guarded(FailWith(0), [&] {
    ServeConnection(s, *server, end.forked_away);
    return 0;
  });
}

// A connection whose thread never ran: what the thread would have done at its end.
void ConnectionWithdrawn(void* param) {
  std::unique_ptr<PacketProcessParam> taken(static_cast<PacketProcessParam*>(param));
  taken->server->CloseSocket(taken->accept_socket);
  taken->server->ThreadLeft();
}

}  // namespace basic_net_server
