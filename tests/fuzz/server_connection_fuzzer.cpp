// SPDX-License-Identifier: Apache-2.0
// libFuzzer target on the server's connection loop (ServerPacketProcess): the input is what
// a peer sends, fed through the replaceable socket table, so any split of the stream into
// reads and of the replies into sends can be reached. Input: one byte for the longest read,
// one for the longest send (0: no limit), then the peer's bytes; the peer then closes.
//
// The first header byte of each frame picks what the host's callback does with it. The
// checks: the callback gets exactly the next frame of the stream, every send comes from
// inside the connection's buffer and sends exactly the reply the callback left, and the
// connection ends by closing its socket and ending its Windows Sockets start once each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/frame.h"
#include "net/frame.h"
#include "net/server.h"
#include "net/sockets.h"

namespace {

constexpr SOCKET kPeerSocket = 7;

struct Connection {
  const std::uint8_t* stream = nullptr;
  std::size_t size = 0;
  std::size_t delivered = 0;    // bytes handed to reads
  std::size_t frame_start = 0;  // where the next frame begins in the stream
  std::size_t read_limit = 0;
  std::size_t send_limit = 0;
  const std::uint8_t* buffer = nullptr;  // the connection's receive buffer, seen by the callback
  std::uint64_t reply_unsent = 0;        // of the reply the callback left
  int closes = 0;
  int cleanups = 0;
};

Connection g_connection;
thread_local int g_last_error = 0;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::size_t Limited(std::size_t wanted, std::size_t limit) { return limit != 0 && wanted > limit ? limit : wanted; }

int Receive(SOCKET s, char* buffer, int length, int) {
  Check(s == kPeerSocket && length > 0);
  std::size_t count = Limited(std::min<std::size_t>(length, g_connection.size - g_connection.delivered),
                              g_connection.read_limit);
  std::memcpy(buffer, g_connection.stream + g_connection.delivered, count);
  g_connection.delivered += count;
  return static_cast<int>(count);
}

int Send(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD) {
  Check(s == kPeerSocket && count > 0);
  std::uint64_t moved = 0;
  for (DWORD i = 0; i < count; ++i) {
    const std::uint8_t* start = reinterpret_cast<const std::uint8_t*>(buffers[i].buf);
    Check(start >= g_connection.buffer && start + buffers[i].len <= g_connection.buffer + net::kMaxFrame);
    moved += buffers[i].len;
  }
  moved = Limited(moved, g_connection.send_limit);
  Check(moved <= g_connection.reply_unsent);
  g_connection.reply_unsent -= moved;
  *sent = static_cast<DWORD>(moved);
  return 0;
}

int Close(SOCKET s) {
  Check(s == kPeerSocket);
  ++g_connection.closes;
  return 0;
}

int Cleanup() {
  ++g_connection.cleanups;
  return 0;
}

int LastError() { return g_last_error; }
void SetLastError(int error) { g_last_error = error; }

std::uint32_t Le32(const std::uint8_t* bytes) { return net::ReadLengthField(bytes); }

void StoreLe32(std::uint8_t* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

int Callback(std::uint8_t* buffer) {
  Connection& c = g_connection;
  Check(c.reply_unsent == 0);  // the previous reply went out whole
  std::uint32_t declared = Le32(buffer);
  Check(declared >= net::kLengthFieldSize && c.frame_start + declared <= c.delivered);
  Check(std::memcmp(buffer, c.stream + c.frame_start, declared) == 0);
  c.frame_start += declared;
  c.buffer = buffer;
  switch (declared > 4 ? buffer[4] % 8 : 7) {
    case 0:
      frame::InvertAfterLengthField(buffer);
      break;
    case 1:  // no reply
      StoreLe32(buffer, 0);
      break;
    case 2:  // a reply length of the frame's choosing, past the frame or past the buffer
      if (declared >= 9) std::memcpy(buffer, buffer + 5, 4);
      break;
    case 3:
      throw std::runtime_error("the host's callback failed");
  }
  std::uint32_t reply = Le32(buffer);
  c.reply_unsent = reply <= net::kMaxFrame ? reply : 0;  // a longer one is refused unsent
  return 0;
}

platform::NetApi FuzzNetApi() {
  platform::NetApi api = platform::OsNetApi();
  api.recv = Receive;
  api.WSASend = Send;
  api.closesocket = Close;
  api.WSACleanup = Cleanup;
  api.WSAGetLastError = LastError;
  api.WSASetLastError = SetLastError;
  return api;
}

basic_net_server::CBasicNetServer& Server() {
  static basic_net_server::CBasicNetServer* server = [] {
    static const platform::NetApi api = FuzzNetApi();
    platform::Seam<platform::NetApi>::Install(&api);
    auto* made = new basic_net_server::CBasicNetServer;
    made->RegistCallback(Callback);
    return made;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  basic_net_server::CBasicNetServer& server = Server();
  g_connection = Connection();
  g_connection.read_limit = data[0];
  g_connection.send_limit = data[1];
  g_connection.stream = data + 2;
  g_connection.size = size - 2;
  // Run as the accept loop's thread would; this server is never torn down, so its count of
  // threads inside is never waited on.
  basic_net_server::ServerPacketProcess(new basic_net_server::PacketProcessParam{kPeerSocket, &server});
  Check(g_connection.closes == 1 && g_connection.cleanups == 1);
  Check(g_connection.reply_unsent == 0);
  return 0;
}
