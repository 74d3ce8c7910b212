// SPDX-License-Identifier: Apache-2.0
// One request/reply system under test. Its server runs in a process of its own, its
// clients each in another; every client sends the same frames in the same pattern: one
// request, then wait for the whole reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/frame.h"

namespace bench {

// The floor's name in the report; every other system is compared with it.
inline constexpr char kFloorName[] = "blocking socket";
inline constexpr char kLibraryName[] = "network library";
inline constexpr char kZmqName[] = "ZeroMQ REQ/REP";
inline constexpr char kNngName[] = "nng REQ/REP";

// A request as each system sends it: the library takes the item, the others the bytes.
struct BenchFrame {
  explicit BenchFrame(uint32_t payload_size) : request(payload_size, 1), wire(request.WireBytes()) {}
  frame::Request request;
  std::vector<uint8_t> wire;
};

struct Reply {
  const uint8_t* data = nullptr;
  size_t length = 0;  // 0: the round trip failed
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Sends the frame and waits for its whole reply, which stays valid until the next call.
  virtual Reply RoundTrip(const BenchFrame& frame, std::string* error) = 0;
};

class System {
 public:
  virtual ~System() = default;
  virtual std::string name() const = 0;
  // How the system is set up for this benchmark and why, one sentence for the report.
  virtual std::string configuration() const = 0;
  // Whether the server listens on one port per peer (peer i connects to the i-th port)
  // rather than on one port for all.
  virtual bool PortPerPeer() const { return false; }
  // In the server's process: serves echo replies on `ports` until `control_fd` reaches
  // end of file (WaitForEnd), then ends the process. Returns only if the server cannot
  // start, saying why.
  virtual std::string Serve(const std::vector<int>& ports, int control_fd) = 0;
  // In a client's process: a connection to the server on `port`, or null with `error`.
  virtual std::unique_ptr<Connection> Connect(int port, std::string* error) = 0;
};

// The floor and its variants for the findings: the start of the client's and of the
// server's receive buffer past a 64-byte boundary, and SO_SNDBUF/SO_RCVBUF on both ends.
struct FloorOptions {
  size_t client_offset = 0;
  size_t server_offset = 0;
  int socket_buffer_bytes = 0;  // 0: the kernel's autotuning
};

std::unique_ptr<System> MakeFloorSystem(const FloorOptions& options = {});
// `client_offset`: where the client's reply buffer starts past a 64-byte boundary.
std::unique_ptr<System> MakeLibrarySystem(size_t client_offset = 0);
std::unique_ptr<System> MakeZmqSystem();
std::unique_ptr<System> MakeNngSystem();

// Blocks until `control_fd` reaches end of file or fails. Each byte read before that marks
// the start or the end of the timed round trips: the server's costs are taken there.
void WaitForEnd(int control_fd);

}  // namespace bench
