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
  LibraryConnection(std::unique_ptr<DynamicLibrary> library, const QuenlinkApi& api)
      : library_(std::move(library)), api_(api) {}
  ~LibraryConnection() override { api_.ClientBasicNetExit(); }

  Reply RoundTrip(const BenchFrame& frame, std::string* error) override {
    return {reply_.data(), LibraryRoundTrip(api_, frame.request, &reply_, error)};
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
  const char* name() const override { return kLibraryName; }

  std::string Serve(int port, int stop_fd) override {
    QuenlinkApi api;
    std::string error;
    std::unique_ptr<DynamicLibrary> library = LoadApi(&api, &error);
    if (!library) return error;
    api.ServerSetListenPort(port);
    CallbackParam param = {EchoCallback, 0};
    api.ServerRegistCallbackParam(&param);
    std::thread stopper([&api, stop_fd] {
      WaitForEnd(stop_fd);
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
    return std::make_unique<LibraryConnection>(std::move(library), api);
  }
};

}  // namespace

std::unique_ptr<System> MakeLibrarySystem() { return std::make_unique<LibrarySystem>(); }

}  // namespace bench
