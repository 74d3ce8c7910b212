// nng REQ/REP (req0/rep0) with its plain API: the client sends the frame's bytes with
// nng_send, the server echoes each message it receives without copying it. Messages are
// allowed to be as large as the largest frame (nng's default limit is 1 MiB).
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>
#include <unistd.h>

#include <thread>

#include "bench/bench_system.h"

namespace bench {
namespace {

std::string Url(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

class NngConnection : public Connection {
 public:
  explicit NngConnection(nng_socket socket) : socket_(socket) {}
  ~NngConnection() override {
    FreeReply();
    nng_close(socket_);
  }

  Reply RoundTrip(const BenchFrame& frame, std::string* error) override {
    FreeReply();
    int result = nng_send(socket_, const_cast<uint8_t*>(frame.wire.data()), frame.wire.size(), 0);
    if (result == 0) result = nng_recvmsg(socket_, &reply_, 0);
    if (result != 0) {
      *error = std::string("nng: ") + nng_strerror(result);
      return {};
    }
    return {static_cast<const uint8_t*>(nng_msg_body(reply_)), nng_msg_len(reply_)};
  }

 private:
  void FreeReply() {
    if (reply_) nng_msg_free(reply_);
    reply_ = nullptr;
  }

  nng_socket socket_;
  nng_msg* reply_ = nullptr;
};

class NngSystem : public System {
 public:
  const char* name() const override { return kNngName; }

  std::string Serve(int port, int stop_fd) override {
    nng_socket socket;
    int result = nng_rep0_open(&socket);
    if (result == 0) result = nng_socket_set_size(socket, NNG_OPT_RECVMAXSZ, 0);
    if (result == 0) result = nng_listen(socket, Url(port).c_str(), nullptr, 0);
    if (result != 0) return std::string("nng: ") + nng_strerror(result);
    std::thread([stop_fd] {
      WaitForEnd(stop_fd);
      _exit(0);
    }).detach();
    for (;;) {
      nng_msg* message = nullptr;
      if (nng_recvmsg(socket, &message, 0) != 0) continue;
      if (nng_sendmsg(socket, message, 0) != 0) nng_msg_free(message);
    }
  }

  std::unique_ptr<Connection> Connect(int port, std::string* error) override {
    nng_socket socket;
    int result = nng_req0_open(&socket);
    if (result != 0) {
      *error = std::string("nng_req0_open: ") + nng_strerror(result);
      return nullptr;
    }
    result = nng_socket_set_size(socket, NNG_OPT_RECVMAXSZ, 0);
    if (result == 0) result = nng_dial(socket, Url(port).c_str(), nullptr, 0);
    if (result == 0) return std::make_unique<NngConnection>(socket);
    *error = std::string("nng_dial: ") + nng_strerror(result);
    nng_close(socket);
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<System> MakeNngSystem() { return std::make_unique<NngSystem>(); }

}  // namespace bench
