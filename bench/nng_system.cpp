// SPDX-License-Identifier: Apache-2.0
// nng REQ/REP (req0/rep0) at its best for this pattern: the server opens one rep0 socket
// per peer, each on its own port and served by its own thread, and echoes each message it
// receives as it is (nng_recvmsg, nng_sendmsg: the message changes hands, no copy). nng
// has no way to send from a caller's buffer without copying it into a message, so the
// client copies the frame into a message once and from then on sends each reply, which is
// that frame echoed, as the next request. Messages may be as large as the largest frame
// (nng's default limit is 1 MiB).
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "bench/bench_system.h"

namespace bench {
namespace {

std::string Url(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

std::string NngError(const char* call, int result) { return std::string(call) + ": " + nng_strerror(result); }

class NngConnection : public Connection {
 public:
  explicit NngConnection(nng_socket socket) : socket_(socket) {}
  ~NngConnection() override {
    if (message_) nng_msg_free(message_);
    nng_close(socket_);
  }

  Reply RoundTrip(const BenchFrame& frame, std::string* error) override {
    int result = 0;
    if (source_ != &frame || !message_) {  // a new frame: copied into a message once
      if (message_) nng_msg_free(message_);
      message_ = nullptr;
      result = nng_msg_alloc(&message_, frame.wire.size());
      if (result == 0) std::memcpy(nng_msg_body(message_), frame.wire.data(), frame.wire.size());
      source_ = &frame;
    }
    if (result == 0) result = nng_sendmsg(socket_, message_, 0);
    if (result != 0) {
      *error = NngError("nng_sendmsg", result);
      return {};
    }
    message_ = nullptr;  // nng owns it now
    result = nng_recvmsg(socket_, &message_, 0);
    if (result != 0) {
      *error = NngError("nng_recvmsg", result);
      return {};
    }
    return {static_cast<const uint8_t*>(nng_msg_body(message_)), nng_msg_len(message_)};
  }

 private:
  nng_socket socket_;
  nng_msg* message_ = nullptr;  // the next request: the last reply
  const BenchFrame* source_ = nullptr;
};

void EchoForever(nng_socket socket) {
  for (;;) {
    nng_msg* message = nullptr;
    if (nng_recvmsg(socket, &message, 0) != 0) continue;
    if (nng_sendmsg(socket, message, 0) != 0) nng_msg_free(message);
  }
}

class NngSystem : public System {
 public:
  std::string name() const override { return kNngName; }

  std::string configuration() const override {
    return "one rep0 socket per peer, each on its own port with its own server thread (a rep0 socket with "
           "blocking calls answers one request at a time), nng's own thread pools as built; messages change "
           "hands without copies (`nng_recvmsg`/`nng_sendmsg`), and the client, which nng cannot let send "
           "from its own buffer, copies the frame once and then sends each echoed reply as the next request.";
  }

  bool PortPerPeer() const override { return true; }

  std::string Serve(const std::vector<int>& ports, int control_fd) override {
    std::vector<nng_socket> sockets;
    for (int port : ports) {
      nng_socket socket;
      int result = nng_rep0_open(&socket);
      if (result == 0) result = nng_socket_set_size(socket, NNG_OPT_RECVMAXSZ, 0);
      if (result == 0) result = nng_listen(socket, Url(port).c_str(), nullptr, 0);
      if (result != 0) return NngError("nng_listen", result);
      sockets.push_back(socket);
    }
    for (nng_socket socket : sockets) std::thread(EchoForever, socket).detach();
    WaitForEnd(control_fd);
    _exit(0);
  }

  std::unique_ptr<Connection> Connect(int port, std::string* error) override {
    nng_socket socket;
    int result = nng_req0_open(&socket);
    if (result != 0) {
      *error = NngError("nng_req0_open", result);
      return nullptr;
    }
    result = nng_socket_set_size(socket, NNG_OPT_RECVMAXSZ, 0);
    if (result == 0) result = nng_dial(socket, Url(port).c_str(), nullptr, 0);
    if (result == 0) return std::make_unique<NngConnection>(socket);
    *error = NngError("nng_dial", result);
    nng_close(socket);
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<System> MakeNngSystem() { return std::make_unique<NngSystem>(); }

}  // namespace bench
