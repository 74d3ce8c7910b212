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

// The systems' names in the report; every other is compared with the floor.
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
  virtual const char* name() const = 0;
  // In the server's process: serves echo replies on `port` until `stop_fd` reaches end
  // of file, then ends the process. Returns only if the server cannot start, saying why.
  virtual std::string Serve(int port, int stop_fd) = 0;
  // In a client's process: a connection to the server on `port`, or null with `error`.
  virtual std::unique_ptr<Connection> Connect(int port, std::string* error) = 0;
};

std::unique_ptr<System> MakeFloorSystem();
std::unique_ptr<System> MakeLibrarySystem();
std::unique_ptr<System> MakeZmqSystem();
std::unique_ptr<System> MakeNngSystem();

// Blocks until `stop_fd` reaches end of file or fails.
void WaitForEnd(int stop_fd);

}  // namespace bench
