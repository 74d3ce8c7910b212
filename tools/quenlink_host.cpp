// Sample host of the network library.
//   quenlink_host serve [--port N] [--invert]
//   quenlink_host send [--address A] [--port N] [--size BYTES] [--count N]
// serve answers every request until Ctrl-C; send sends frames, reads each reply whole
// and checks it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include "host/frame.h"
#include "host/host_support.h"
#include "host/quenlink_api.h"
#include "host/stats.h"

namespace {

const char kUsage[] =
    "usage: quenlink_host serve [--port N] [--invert]\n"
    "       quenlink_host send [--address A] [--port N] [--size BYTES] [--count N]\n"
    "  serve   answers every request frame until Ctrl-C: an echo, or with --invert the\n"
    "          request with every byte of its header data and payload inverted\n"
    "  send    sends COUNT frames of SIZE payload bytes (K and M suffixes, up to 2M) to\n"
    "          ADDRESS (default 127.0.0.1), reads each reply whole and checks it\n"
    "  --port  TCP port, 1000..65535 (default 12121)\n";

QuenlinkApi g_api;
std::atomic<uint64_t> g_served{0};
// Set while the stop runs on the signal's thread: the library must stay loaded until it returns.
std::atomic<bool> g_stopping{false};

void StopServer() {
  g_stopping = true;
  g_api.ServerBasicNetExit();
  g_stopping = false;
}

int Fail(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "quenlink_host: %s\n  details, if any, are in the log: %s\n", what.c_str(),
               host::LogFilePath().c_str());
  return 1;
}

// "--name value" pairs and bare "--flag"s after the command.
bool ParseOptions(int argc, char** argv, std::map<std::string, std::string>* options) {
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0) return false;
    bool has_value = i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0;
    (*options)[name.substr(2)] = has_value ? argv[++i] : "";
  }
  return true;
}

bool OptionSize(const std::map<std::string, std::string>& options, const char* name, uint64_t fallback,
                uint64_t max, uint64_t* value) {
  auto found = options.find(name);
  if (found == options.end()) {
    *value = fallback;
    return true;
  }
  return host::ParseSize(found->second, max, value);
}

int EchoCallback(uint8_t*) {
  g_served.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int InvertCallback(uint8_t* buffer) {
  frame::InvertContent(buffer);
  g_served.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

#ifdef _WIN32
BOOL WINAPI OnConsoleControl(DWORD) {
  StopServer();
  return TRUE;
}

void StopServerOnInterrupt() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }
#else
// Ctrl-C and SIGTERM are taken by one waiting thread, never by a signal handler: the
// library's threads inherit the blocked mask, and the stop runs as an ordinary call.
void StopServerOnInterrupt() {
  static sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    StopServer();
  }).detach();
}
#endif

int Serve(const std::map<std::string, std::string>& options) {
  uint64_t port = 0;
  if (!OptionSize(options, "port", 12121, 65535, &port)) return Fail("--port needs a number 1000..65535");
  g_api.ServerSetListenPort(static_cast<int32_t>(port));
  if (g_api.ServerGetListenPort() != static_cast<int>(port))
    return Fail("port " + std::to_string(port) + " refused: the port must be 1000..65535");
  bool invert = options.count("invert") != 0;
  CallbackParam param = {invert ? InvertCallback : EchoCallback, 0};
  g_api.ServerRegistCallbackParam(&param);
  StopServerOnInterrupt();
  std::printf("serving on port %d (%s), Ctrl-C stops\nlog: %s\n", static_cast<int>(port),
              invert ? "replies invert header data and payload" : "replies echo the request", host::LogFilePath().c_str());
  std::fflush(stdout);
  if (g_api.ServerStartUp() != 0)
    return Fail("the server could not start on port " + std::to_string(port) + " (in use?)");
  while (g_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("stopped after answering %llu frames\n", static_cast<unsigned long long>(g_served.load()));
  return 0;
}

// Prints a line at most once a second while a long run goes on.
class Progress {
 public:
  void Update(uint64_t done, uint64_t total, uint64_t bytes) {
    uint64_t now = NowNs();
    if (now - last_ns_ < 1000000000ull) return;
    last_ns_ = now;
    std::printf("  %llu/%llu frames, %.1f MB both ways\n", static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(total), static_cast<double>(bytes) / 1e6);
    std::fflush(stdout);
  }

 private:
  uint64_t last_ns_ = NowNs();
};

int SendFrames(uint64_t payload_size, uint64_t count) {
  frame::FrameBuffer reply;
  std::vector<uint64_t> samples;
  uint64_t bytes = 0, echoed = 0, started = NowNs();
  Progress progress;
  for (uint64_t i = 0; i < count; ++i) {
    frame::Request request(static_cast<uint32_t>(payload_size), static_cast<uint32_t>(i));
    std::string error;
    uint64_t sent_at = NowNs();
    size_t length = LibraryRoundTrip(g_api, request, &reply, &error);
    if (length == 0) return Fail("frame " + std::to_string(i + 1) + ": " + error);
    samples.push_back(NowNs() - sent_at);
    frame::ReplyKind kind = frame::CheckReply(request, reply.data(), length);
    if (kind == frame::ReplyKind::kWrong)
      return Fail("frame " + std::to_string(i + 1) + ": the reply is neither the request nor its inverse");
    echoed += kind == frame::ReplyKind::kEcho;
    bytes += request.size() + length;
    progress.Update(i + 1, count, bytes);
  }
  double seconds = static_cast<double>(NowNs() - started) / 1e9;
  RoundTripSummary summary = Summarize(&samples);
  std::printf("%llu round trips of %llu-byte frames, all replies checked (%llu echoed, %llu inverted)\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(payload_size + 110),
              static_cast<unsigned long long>(echoed), static_cast<unsigned long long>(count - echoed));
  std::printf("round trip: min %.1f us, median %.1f us, p99 %.1f us, max %.1f us\n", summary.min_us,
              summary.median_us, summary.p99_us, summary.max_us);
  std::printf("%.1f MB sent and received in %.3f s (%.1f MB/s)\n", static_cast<double>(bytes) / 1e6, seconds,
              seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
  return 0;
}

int Send(const std::map<std::string, std::string>& options) {
  uint64_t port = 0, payload_size = 0, count = 0;
  uint32_t address = 0;
  auto found = options.find("address");
  std::string address_text = found == options.end() ? "127.0.0.1" : found->second;
  if (!host::ParseIpv4(address_text, &address)) return Fail("--address needs a dotted IPv4 address");
  if (!OptionSize(options, "port", 12121, 65535, &port)) return Fail("--port needs a number 1000..65535");
  if (!OptionSize(options, "size", 1024, QUENLINK_MAX_PAYLOAD, &payload_size))
    return Fail("--size needs a byte count up to 2M");
  if (!OptionSize(options, "count", 10, UINT32_MAX, &count)) return Fail("--count needs a number");
  if (g_api.ClientSetConnectPort(static_cast<int32_t>(port)) != 0)
    return Fail("port " + std::to_string(port) + " refused: the port must be 1000..65535");
  if (g_api.ClientNetConnect(address) != 0)
    return Fail("cannot connect to " + address_text + ":" + std::to_string(port));
  std::printf("connected to %s:%d\nlog: %s\n", address_text.c_str(), static_cast<int>(port),
              host::LogFilePath().c_str());
  int result = SendFrames(payload_size, count);
  g_api.ClientBasicNetExit();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  std::map<std::string, std::string> options;
  if ((command != "serve" && command != "send") || !ParseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string error;
  std::unique_ptr<DynamicLibrary> library = host::LoadProjectLibrary("quenlink", &error);
  if (!library || !LoadQuenlinkApi(*library, &g_api, &error)) return Fail(error);
  return command == "serve" ? Serve(options) : Send(options);
}
