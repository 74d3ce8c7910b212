// ZeroMQ REQ/REP with its plain API: the client sends the frame's bytes with zmq_send,
// the server echoes each message it receives without copying it.
#include <unistd.h>
#include <zmq.h>

#include <thread>

#include "bench/bench_system.h"

namespace bench {
namespace {

std::string Endpoint(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

class ZmqConnection : public Connection {
 public:
  ZmqConnection(void* context, void* socket) : context_(context), socket_(socket) { zmq_msg_init(&reply_); }
  ~ZmqConnection() override {
    zmq_msg_close(&reply_);
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }

  Reply RoundTrip(const BenchFrame& frame, std::string* error) override {
    if (zmq_send(socket_, frame.wire.data(), frame.wire.size(), 0) < 0 || zmq_msg_recv(&reply_, socket_, 0) < 0) {
      *error = std::string("zmq: ") + zmq_strerror(zmq_errno());
      return {};
    }
    return {static_cast<const uint8_t*>(zmq_msg_data(&reply_)), zmq_msg_size(&reply_)};
  }

 private:
  void* context_;
  void* socket_;
  zmq_msg_t reply_;
};

class ZmqSystem : public System {
 public:
  const char* name() const override { return kZmqName; }

  std::string Serve(int port, int stop_fd) override {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REP);
    if (zmq_bind(socket, Endpoint(port).c_str()) != 0) return std::string("zmq_bind: ") + zmq_strerror(zmq_errno());
    std::thread([stop_fd] {
      WaitForEnd(stop_fd);
      _exit(0);
    }).detach();
    zmq_msg_t message;
    zmq_msg_init(&message);
    for (;;) {
      if (zmq_msg_recv(&message, socket, 0) >= 0) zmq_msg_send(&message, socket, 0);
    }
  }

  std::unique_ptr<Connection> Connect(int port, std::string* error) override {
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REQ);
    if (zmq_connect(socket, Endpoint(port).c_str()) == 0) return std::make_unique<ZmqConnection>(context, socket);
    *error = std::string("zmq_connect: ") + zmq_strerror(zmq_errno());
    zmq_close(socket);
    zmq_ctx_term(context);
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<System> MakeZmqSystem() { return std::make_unique<ZmqSystem>(); }

}  // namespace bench
