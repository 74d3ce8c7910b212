// SPDX-License-Identifier: Apache-2.0
// The floor for this design: plain blocking TCP sockets, one thread per connection on the
// server, each frame written with one send and read back by its length field into a
// cache-line aligned buffer. No socket options are set. Its variants move the start of a
// receive buffer or fix the socket buffer sizes, for the findings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <thread>

#include "bench/bench_system.h"

namespace bench {
namespace {

// Echoes frames over blocking TCP sockets. FloorSystem::Serve accepts connections and gives each a
// detached thread in ServeConnection, which returns every frame it reads until reading or sending
// fails. On the client's side Connect wraps a socket in a FloorConnection, whose RoundTrip sends
// one frame and then reads the reply. Both directions share SendAll, which repeats send until the
// last byte is taken, and ReadFrameFrom.
bool SendAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

size_t ReadFrameFrom(int fd, frame::FrameBuffer* buffer, std::string* error) {
  // Adapts recv for frame::ReadFrame and passes its result on unchanged: 0 when the peer has
  // closed, negative on an error.
  auto read_once = [fd](uint8_t* destination, size_t room) {
    return static_cast<long>(recv(fd, destination, room, 0));
  };
  return frame::ReadFrame(read_once, buffer->data(), buffer->size(), error);
}

// Zero must skip the calls altogether, because setting a size turns the kernel's autotuning off.
bool SetSocketBuffers(int fd, int bytes) {
  return bytes == 0 || (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0 &&
                        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0);
}

// Owns `fd` and closes it when the loop ends. The one buffer serves all frames of the connection,
// as each is sent back before the next is read.
void ServeConnection(int fd, size_t buffer_offset) {
  frame::FrameBuffer buffer(buffer_offset);
  std::string error;
  for (;;) {
    size_t length = ReadFrameFrom(fd, &buffer, &error);
    if (length == 0 || !SendAll(fd, buffer.data(), length)) break;
  }
  close(fd);
}

// Takes the address in host order, as INADDR_ANY and INADDR_LOOPBACK are defined, and converts
// both fields to network order.
sockaddr_in Ipv4Address(uint32_t host_order_address, int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(host_order_address);
  return address;
}

class FloorConnection : public Connection {
 public:
  // Takes over `fd`, which the destructor closes.
  FloorConnection(int fd, size_t buffer_offset) : fd_(fd), reply_(buffer_offset) {}
  ~FloorConnection() override { close(fd_); }

  Reply RoundTrip(const BenchFrame& frame, std::string* error) override {
    if (!SendAll(fd_, frame.wire.data(), frame.wire.size())) {
      *error = "send failed";
      return {};
    }
    // The reply points into reply_, so the next call overwrites it.
    return {reply_.data(), ReadFrameFrom(fd_, &reply_, error)};
  }

 private:
  int fd_;
  frame::FrameBuffer reply_;
};

class FloorSystem : public System {
 public:
  explicit FloorSystem(const FloorOptions& options) : options_(options) {}

  std::string name() const override {
    std::string name = kFloorName;
    if (options_.client_offset) name += ", client buffer +" + std::to_string(options_.client_offset);
    if (options_.server_offset) name += ", server buffer +" + std::to_string(options_.server_offset);
    // Shown in whole MiB: 4194304 >> 20 gives 4.
    if (options_.socket_buffer_bytes)
      name += ", " + std::to_string(options_.socket_buffer_bytes >> 20) + " MiB socket buffers";
    return name;
  }

  std::string configuration() const override {
    return "blocking TCP sockets, one server thread per connection, one `send` per frame and `recv` by the "
           "length field into a buffer on a 64-byte boundary, no socket options: the least a request/reply "
           "over TCP can cost, so every other system is measured against it.";
  }

  std::string Serve(const std::vector<int>& ports, int control_fd) override {
    int listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Only the first port is used, since this system keeps the default of one port for all peers.
    sockaddr_in address = Ipv4Address(INADDR_ANY, ports[0]);
    // Set on the listener, so accepted sockets start with it (as the window scale needs).
    if (listener < 0 || !SetSocketBuffers(listener, options_.socket_buffer_bytes) ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 16) != 0)
      return std::string("cannot listen: ") + std::strerror(errno);
    // Started before the accept loop, which never returns. _exit ends the process at once, without
    // waiting for connection threads still blocked in recv.
    std::thread([control_fd] {
      WaitForEnd(control_fd);
      _exit(0);
    }).detach();
    for (;;) {
      int connection = accept(listener, nullptr, nullptr);
      // The new thread takes over the descriptor, and ServeConnection closes it.
      if (connection >= 0) std::thread(ServeConnection, connection, options_.server_offset).detach();
    }
  }

  std::unique_ptr<Connection> Connect(int port, std::string* error) override {
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Ipv4Address(INADDR_LOOPBACK, port);
    // The sizes are set before connect because the window scale is agreed in the handshake.
    if (fd >= 0 && SetSocketBuffers(fd, options_.socket_buffer_bytes) &&
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
      return std::make_unique<FloorConnection>(fd, options_.client_offset);
    if (fd >= 0) close(fd);
    *error = "connect failed";
    return nullptr;
  }

 private:
  FloorOptions options_;
};

}  // namespace

std::unique_ptr<System> MakeFloorSystem(const FloorOptions& options) { return std::make_unique<FloorSystem>(options); }

}  // namespace bench
