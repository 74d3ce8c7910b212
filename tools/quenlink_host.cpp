// SPDX-License-Identifier: Apache-2.0
// Sample host of the network library.
//   quenlink_host serve [--port N] [--invert]
//   quenlink_host send [--address A] [--port N] [--size BYTES] [--count N]
// serve answers every request until Ctrl-C; send sends frames, reads each reply whole
// and checks it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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

#include "host/command_line.h"
#include "host/frame.h"
#include "host/host_support.h"
#include "host/listening.h"
#include "host/quenlink_api.h"
#include "host/stats.h"

namespace {

const char kProgram[] = "quenlink_host";
const char kUsage[] =
    "usage: quenlink_host serve [--port N] [--invert]\n"
    "       quenlink_host send [--address A] [--port N] [--size BYTES] [--count N]\n"
    "       quenlink_host --help | --version\n"
    "  serve   answers every request frame until Ctrl-C: an echo, or with --invert the\n"
    "          request with every byte of its header data and payload inverted\n"
    "  send    sends COUNT frames of SIZE payload bytes (K and M suffixes, up to 2M) to\n"
    "          ADDRESS (default 127.0.0.1), reads each reply whole and checks it\n"
    "  --port  TCP port, " HOST_NUMBER_TEXT(QUENLINK_MIN_PORT) ".." HOST_NUMBER_TEXT(QUENLINK_MAX_PORT)
    " (default " HOST_NUMBER_TEXT(QUENLINK_DEFAULT_PORT) ")\n"
    "exit status: 0 done, 1 a library call failed, 2 the command line was refused\n";

const char kPortRefused[] =
    "--port needs a number " HOST_NUMBER_TEXT(QUENLINK_MIN_PORT) ".." HOST_NUMBER_TEXT(QUENLINK_MAX_PORT);

const std::vector<host::KnownOption> kServeOptions = {{"port", true}, {"invert", false}};
const std::vector<host::KnownOption> kSendOptions = {
    {"address", true}, {"port", true}, {"size", true}, {"count", true}};

QuenlinkApi g_api;
std::atomic<uint64_t> g_served{0};
// The server's states as the stop sees them: a stop asked for before the server listens
// waits for it, and one asked for after ServerStartUp has returned does nothing. The socket
// listens a moment before the accept loop runs, and until then ServerBasicNetExit answers 1
// (the server still stops as it starts): the stop is called again until it answers 0 or
// ServerStartUp has returned.
std::atomic<bool> g_stop_requested{false}, g_listening{false}, g_finished{false};
// Set while the stop runs on the signal's thread: the library must stay loaded until it returns.
std::atomic<bool> g_stopping{false};

void StopServer() {
  g_stopping = true;
  g_stop_requested = true;
  while (!g_finished) {
    if (g_listening && g_api.ServerBasicNetExit() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  g_stopping = false;
}

// A library call failed.
int Fail(const std::string& what) { return host::ReportFailure(kProgram, what); }

int Refuse(const std::string& reason) { return host::RefuseArguments(kProgram, reason); }

bool OptionNumber(const host::ParsedArguments& arguments, const char* name, uint64_t fallback, uint64_t min,
                  uint64_t max, uint64_t* value) {
  auto found = arguments.options.find(name);
  if (found == arguments.options.end()) {
    *value = fallback;
    return true;
  }
  return host::ParseSize(found->second, max, value) && *value >= min;
}

int EchoCallback(uint8_t*) {
  g_served.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int InvertCallback(uint8_t* buffer) {
  frame::InvertHeaderDataAndPayload(buffer);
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
// Ctrl-C and SIGTERM are taken by one waiting thread, never by a signal handler: they are
// blocked from the start of main (TakeStopSignals), the library's threads inherit the
// blocked mask, and the stop runs as an ordinary call.
void StopServerOnInterrupt() {
  std::thread([] {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    StopServer();
  }).detach();
}
#endif

// "serving on port" once the system lists this process's listening socket (where it cannot
// tell, at once), never before the bind and never when ServerStartUp fails.
void AnnounceWhenListening(int port, bool invert) {
  host::Listening listening = host::Listening::kNo;
  while (!g_finished && (listening = host::ProcessListensOn(port)) == host::Listening::kNo)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (listening == host::Listening::kNo) return;
  g_listening = true;
  std::printf("serving on port %d (%s), Ctrl-C stops\n", port,
              invert ? "replies invert header data and payload" : "replies echo the request");
  host::PrintLogPath();
}

struct ServeSettings {
  uint64_t port = 0;
  bool invert = false;
};

bool ParseServe(const host::ParsedArguments& arguments, ServeSettings* settings, std::string* reason) {
  if (!OptionNumber(arguments, "port", QUENLINK_DEFAULT_PORT, QUENLINK_MIN_PORT, QUENLINK_MAX_PORT, &settings->port)) {
    *reason = kPortRefused;
    return false;
  }
  settings->invert = arguments.options.count("invert") != 0;
  return true;
}

int Serve(const ServeSettings& settings) {
  int port = static_cast<int>(settings.port);
  g_api.ServerSetListenPort(port);
  if (g_api.ServerGetListenPort() != port) return Fail("the library refused port " + std::to_string(port));
  CallbackParam param = {settings.invert ? InvertCallback : EchoCallback, 0};
  g_api.ServerRegistCallbackParam(&param);
  StopServerOnInterrupt();
  std::thread announcer([&] { AnnounceWhenListening(port, settings.invert); });
  int result = g_stop_requested ? 0 : g_api.ServerStartUp();
  g_finished = true;
  announcer.join();
  while (g_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (result != 0)
    return Fail("the server could not listen on port " + std::to_string(port) +
                " (another program may be listening there)");
  std::printf("stopped after answering %llu frames\n", static_cast<unsigned long long>(g_served.load()));
  host::PrintLogPath();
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
  if (count == 0) {
    std::printf("no frames sent (--count 0): the connection was made and closed\n");
    return 0;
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

struct SendSettings {
  std::string address_text = "127.0.0.1";
  uint32_t address = 0;
  uint64_t port = 0, payload_size = 0, count = 0;
};

bool ParseSend(const host::ParsedArguments& arguments, SendSettings* settings, std::string* reason) {
  auto found = arguments.options.find("address");
  if (found != arguments.options.end()) settings->address_text = found->second;
  if (!host::ParseIpv4(settings->address_text, &settings->address)) *reason = "--address needs a dotted IPv4 address";
  else if (!OptionNumber(arguments, "port", QUENLINK_DEFAULT_PORT, QUENLINK_MIN_PORT, QUENLINK_MAX_PORT,
                         &settings->port))
    *reason = kPortRefused;
  else if (!OptionNumber(arguments, "size", 1024, 0, QUENLINK_MAX_PAYLOAD, &settings->payload_size))
    *reason = "--size needs a byte count up to 2M";
  else if (!OptionNumber(arguments, "count", 10, 0, UINT32_MAX, &settings->count)) *reason = "--count needs a number";
  else return true;
  return false;
}

int Send(const SendSettings& settings) {
  int port = static_cast<int>(settings.port);
  if (g_api.ClientSetConnectPort(port) != 0) return Fail("the library refused port " + std::to_string(port));
  if (g_api.ClientNetConnect(settings.address) != 0)
    return Fail("cannot connect to " + settings.address_text + ":" + std::to_string(port));
  std::printf("connected to %s:%d\n", settings.address_text.c_str(), port);
  int result = SendFrames(settings.payload_size, settings.count);
  g_api.ClientBasicNetExit();
  if (result == 0) host::PrintLogPath();
  return result;
}

int LoadNetworkLibrary(std::unique_ptr<DynamicLibrary>* library) {
  std::string error;
  *library = host::LoadProjectLibrary("quenlink", &error);
  if (!*library || !LoadQuenlinkApi(**library, &g_api, &error)) return Fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  host::TakeStopSignals(argc > 1 && std::strcmp(argv[1], "serve") == 0);
  host::FlushOutputByLine();
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return host::kExitUsage;
  }
  std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    host::PrintVersion(kProgram);
    return 0;
  }
  if (command != "serve" && command != "send") return Refuse("unknown command '" + command + "'");
  host::ParsedArguments arguments;
  std::string reason;
  if (!host::ParseArguments(argc - 1, argv + 1, command == "serve" ? kServeOptions : kSendOptions, &arguments,
                            &reason))
    return Refuse(reason);
  if (arguments.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!arguments.operands.empty()) return Refuse("unexpected argument '" + arguments.operands[0] + "'");
  ServeSettings serve;
  SendSettings send;
  bool parsed = command == "serve" ? ParseServe(arguments, &serve, &reason) : ParseSend(arguments, &send, &reason);
  if (!parsed) return Refuse(reason);
  std::unique_ptr<DynamicLibrary> library;
  if (int failed = LoadNetworkLibrary(&library)) return failed;
  return command == "serve" ? Serve(serve) : Send(send);
}
