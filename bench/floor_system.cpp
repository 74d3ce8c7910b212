// The floor for this design: plain blocking TCP sockets, one thread per connection on the
// server, each frame written with one send and read back by its length field into a
// cache-line aligned buffer. No socket options are set.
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
  auto read_once = [fd](uint8_t* destination, size_t room) {
    return static_cast<long>(recv(fd, destination, room, 0));
  };
  return frame::ReadFrame(read_once, buffer->data(), buffer->size(), error);
}

void ServeConnection(int fd) {
  frame::FrameBuffer buffer;
  std::string error;
  for (;;) {
    size_t length = ReadFrameFrom(fd, &buffer, &error);
    if (length == 0 || !SendAll(fd, buffer.data(), length)) break;
  }
  close(fd);
}

sockaddr_in Ipv4Address(uint32_t host_order_address, int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(host_order_address);
  return address;
}

class FloorConnection : public Connection {
 public:
  explicit FloorConnection(int fd) : fd_(fd) {}
  ~FloorConnection() override { close(fd_); }

  Reply RoundTrip(const BenchFrame& frame, std::string* error) override {
    if (!SendAll(fd_, frame.wire.data(), frame.wire.size())) {
      *error = "send failed";
      return {};
    }
    return {reply_.data(), ReadFrameFrom(fd_, &reply_, error)};
  }

 private:
  int fd_;
  frame::FrameBuffer reply_;
};

class FloorSystem : public System {
 public:
  const char* name() const override { return kFloorName; }

  std::string Serve(int port, int stop_fd) override {
    int listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Ipv4Address(INADDR_ANY, port);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 16) != 0)
      return std::string("cannot listen: ") + std::strerror(errno);
    std::thread([stop_fd] {
      WaitForEnd(stop_fd);
      _exit(0);
    }).detach();
    for (;;) {
      int connection = accept(listener, nullptr, nullptr);
      if (connection >= 0) std::thread(ServeConnection, connection).detach();
    }
  }

  std::unique_ptr<Connection> Connect(int port, std::string* error) override {
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Ipv4Address(INADDR_LOOPBACK, port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
      return std::make_unique<FloorConnection>(fd);
    if (fd >= 0) close(fd);
    *error = "connect failed";
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<System> MakeFloorSystem() { return std::make_unique<FloorSystem>(); }

void WaitForEnd(int stop_fd) {
  char byte;
  for (;;) {
    ssize_t count = read(stop_fd, &byte, 1);
    if (count == 0 || (count < 0 && errno != EINTR)) return;
  }
}

}  // namespace bench
