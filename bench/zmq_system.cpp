// SPDX-License-Identifier: Apache-2.0
// ZeroMQ REQ/REP at its best for this pattern: the server binds one REP socket per peer,
// each on its own port and served by its own thread, in a context with one I/O thread for
// every four peers; the client sends the frame's bytes without copying them
// (zmq_msg_init_data) and the server echoes each message it receives as it is.
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <thread>

#include "bench/bench_system.h"

namespace bench {
namespace {

std::string Endpoint(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

std::string ZmqError(const char* call) { return std::string(call) + ": " + zmq_strerror(zmq_errno()); }

class ZmqConnection : public Connection {
 public:
  ZmqConnection(void* context, void* socket) : context_(context), socket_(socket) { zmq_msg_init(&reply_); }
  ~ZmqConnection() override {
    zmq_msg_close(&reply_);
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }

  Reply RoundTrip(const BenchFrame& frame, std::string* error) override {
    // No free function: the message refers to the frame's bytes, which outlive it.
    zmq_msg_t request;
    zmq_msg_init_data(&request, const_cast<uint8_t*>(frame.wire.data()), frame.wire.size(), nullptr, nullptr);
    if (zmq_msg_send(&request, socket_, 0) < 0) {
      zmq_msg_close(&request);
      *error = ZmqError("zmq_msg_send");
      return {};
    }
    if (zmq_msg_recv(&reply_, socket_, 0) < 0) {
      *error = ZmqError("zmq_msg_recv");
      return {};
    }
    return {static_cast<const uint8_t*>(zmq_msg_data(&reply_)), zmq_msg_size(&reply_)};
  }

 private:
  void* context_;
  void* socket_;
  zmq_msg_t reply_;
};

void EchoForever(void* socket) {
  zmq_msg_t message;
  zmq_msg_init(&message);
  for (;;)
    if (zmq_msg_recv(&message, socket, 0) >= 0) zmq_msg_send(&message, socket, 0);
}

class ZmqSystem : public System {
 public:
  std::string name() const override { return kZmqName; }

  std::string configuration() const override {
    return "one REP socket per peer, each on its own port with its own server thread, one I/O thread for "
           "every four peers (4 for 16): one REP socket answers one request at a time, so sharing one "
           "would serialise the peers; requests are sent without a copy (`zmq_msg_init_data`), replies "
           "are the received messages sent back as they are.";
  }

  bool PortPerPeer() const override { return true; }

  std::string Serve(const std::vector<int>& ports, int control_fd) override {
    void* context = zmq_ctx_new();
    int io_threads = std::max<int>(1, static_cast<int>(ports.size()) / 4);
    if (zmq_ctx_set(context, ZMQ_IO_THREADS, io_threads) != 0) return ZmqError("zmq_ctx_set");
    std::vector<void*> sockets;
    for (int port : ports) {
      sockets.push_back(zmq_socket(context, ZMQ_REP));
      if (zmq_bind(sockets.back(), Endpoint(port).c_str()) != 0) return ZmqError("zmq_bind");
    }
    for (void* socket : sockets) std::thread(EchoForever, socket).detach();
    WaitForEnd(control_fd);
    _exit(0);
  }

  std::unique_ptr<Connection> Connect(int port, std::string* error) override {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REQ);
    if (zmq_connect(socket, Endpoint(port).c_str()) == 0) return std::make_unique<ZmqConnection>(context, socket);
    *error = ZmqError("zmq_connect");
    zmq_close(socket);
    zmq_ctx_term(context);
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<System> MakeZmqSystem() { return std::make_unique<ZmqSystem>(); }

}  // namespace bench
