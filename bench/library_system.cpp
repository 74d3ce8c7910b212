// SPDX-License-Identifier: Apache-2.0
// The network library through its exports, loaded as a host loads it: the server's
// callback leaves the buffer untouched, so every request comes back as its reply.
#include <unistd.h>

#include <thread>

#include "bench/bench_system.h"
#include "host/host_support.h"
#include "host/quenlink_api.h"

namespace bench {
namespace {

const uint32_t kLoopback = 0x0100007f;  // 127.0.0.1, first octet in the lowest byte

int EchoCallback(uint8_t*) { return 0; }

class LibraryConnection : public Connection {
 public:
  LibraryConnection(std::unique_ptr<DynamicLibrary> library, const QuenlinkApi& api, size_t buffer_offset)
      : library_(std::move(library)), api_(api), reply_(buffer_offset) {}
  ~LibraryConnection() override { api_.ClientBasicNetExit(); }

  // As a host does it (LibraryRoundTrip), but into a buffer whose start the findings move.
  Reply RoundTrip(const BenchFrame& frame, std::string* error) override {
    if (api_.ClientSendPacket(&frame.request.item()) != 0) {
      *error = "sending the request failed";
      return {};
    }
    auto read_once = [this](uint8_t* destination, size_t room) {
      return static_cast<long>(api_.ClientRecivePacket(reinterpret_cast<char*>(destination),
                                                       static_cast<int32_t>(room)));
    };
    return {reply_.data(), frame::ReadFrame(read_once, reply_.data(), reply_.size(), error)};
  }

 private:
  std::unique_ptr<DynamicLibrary> library_;
  QuenlinkApi api_;
  frame::FrameBuffer reply_;
};

std::unique_ptr<DynamicLibrary> LoadApi(QuenlinkApi* api, std::string* error) {
  std::unique_ptr<DynamicLibrary> library = host::LoadProjectLibrary("quenlink", error);
  if (library && LoadQuenlinkApi(*library, api, error)) return library;
  return nullptr;
}

class LibrarySystem : public System {
 public:
  explicit LibrarySystem(size_t client_offset) : client_offset_(client_offset) {}

  std::string name() const override {
    return client_offset_ ? std::string(kLibraryName) + ", client buffer +" + std::to_string(client_offset_)
                          : kLibraryName;
  }

  std::string configuration() const override {
    return "the exports as a host calls them (`ClientSendPacket`, `ClientRecivePacket` into a buffer on a "
           "64-byte boundary), its server with one thread per peer and a callback that leaves the frame as it "
           "is; nothing to tune, it sets no socket options.";
  }

  std::string Serve(const std::vector<int>& ports, int control_fd) override {
    QuenlinkApi api;
    std::string error;
    std::unique_ptr<DynamicLibrary> library = LoadApi(&api, &error);
    if (!library) return error;
    api.ServerSetListenPort(ports[0]);
    CallbackParam param = {EchoCallback, 0};
    api.ServerRegistCallbackParam(&param);
    std::thread stopper([&api, control_fd] {
      WaitForEnd(control_fd);
      api.ServerBasicNetExit();
    });
    int result = api.ServerStartUp();
    if (result != 0) {
      // The stopper still waits; the process ends without it.
      stopper.detach();
      return "ServerStartUp failed";
    }
    stopper.join();
    library.reset();  // the unload teardown, as a host that ends would run it
    _exit(0);
  }

  std::unique_ptr<Connection> Connect(int port, std::string* error) override {
    QuenlinkApi api;
    std::unique_ptr<DynamicLibrary> library = LoadApi(&api, error);
    if (!library) return nullptr;
    if (api.ClientSetConnectPort(port) != 0 || api.ClientNetConnect(kLoopback) != 0) {
      *error = "ClientNetConnect failed";
      return nullptr;
    }
    return std::make_unique<LibraryConnection>(std::move(library), api, client_offset_);
  }

 private:
  size_t client_offset_;
};

}  // namespace

std::unique_ptr<System> MakeLibrarySystem(size_t client_offset) {
  return std::make_unique<LibrarySystem>(client_offset);
}

}  // namespace bench
