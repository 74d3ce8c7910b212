// SPDX-License-Identifier: Apache-2.0
// The network demo: one process loads the network library, runs its server on a thread
// and its client on the main thread, and exchanges frames from 0 bytes to 2 MiB of
// payload over loopback. The server's callback inverts every byte of the hosts' header and the
// payload, so each reply shows that it went through the host's callback. Needs nothing from the user.
//   demo_host [--port N]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "host/frame.h"
#include "host/host_support.h"
#include "host/quenlink_api.h"
#include "host/serving.h"
#include "host/stats.h"

namespace {

const char kUsage[] =
    "usage: demo_host [--port N]\n"
    "       demo_host --help | --version\n"
    "  runs the network library's server and client in this process and exchanges frames\n"
    "  of 0 B to 2 MiB over loopback on port N (default " HOST_NUMBER_TEXT(QUENLINK_DEFAULT_PORT)
    ", or the next free one of 20)\n"
    "exit status: 0 every reply checked, 1 a call or a check failed, 2 the command line was refused\n";

int Refuse(const std::string& reason) { return host::RefuseArguments("demo_host", reason); }

const uint32_t kLoopback = 0x0100007f;  // 127.0.0.1, first octet in the lowest byte
const int kPortsToTry = 20;

struct Step {
  uint32_t payload_size;
  uint32_t count;
};

const Step kSteps[] = {{0, 200},        {1, 200},          {110, 200},        {1024, 200},
                       {4096, 200},     {65536, 100},      {1 << 20, 20},     {QUENLINK_MAX_PAYLOAD, 20}};

int InvertCallback(uint8_t* buffer) {
  frame::InvertHeaderDataAndPayload(buffer);
  return 0;
}

bool RunStep(const QuenlinkApi& api, const Step& step, std::string* error) {
  frame::FrameBuffer reply;
  std::vector<uint64_t> samples;
  uint64_t started = NowNs();
  for (uint32_t i = 0; i < step.count; ++i) {
    frame::Request request(step.payload_size, i);
    uint64_t sent_at = NowNs();
    size_t length = LibraryRoundTrip(api, request, &reply, error);
    if (length == 0) return false;
    samples.push_back(NowNs() - sent_at);
    if (frame::CheckReply(request, reply.data(), length) != frame::ReplyKind::kInverted) {
      *error = "reply " + std::to_string(i + 1) + " is not the request with its content inverted";
      return false;
    }
  }
  double seconds = static_cast<double>(NowNs() - started) / 1e9;
  RoundTripSummary summary = Summarize(&samples);
  double megabytes = 2.0 * (step.payload_size + QUENLINK_HEADER_SIZE) * step.count / 1e6;
  std::printf("| %9u | %6u | %10.1f | %10.1f | %8.0f | %9.1f | ok    |\n", step.payload_size, step.count,
              summary.median_us, summary.p99_us, step.count / seconds, megabytes / seconds);
  return true;
}

int RunDemo(const QuenlinkApi& api, int first_port) {
  CallbackParam param = {InvertCallback, 0};
  api.ServerRegistCallbackParam(&param);
  host::ServeRequest request;
  request.start = [&api](int port) {
    api.ServerSetListenPort(port);
    return std::async(std::launch::async, [&api] { return api.ServerStartUp(); });
  };
  request.port_to_try = [first_port](int attempt) { return first_port + attempt; };
  request.attempts = kPortsToTry;
  request.confirm = std::chrono::milliseconds(50);
  std::future<int> server;
  std::string error;
  int port = host::ServeOnFirstFreePort(request, &server, &error);
  // Stops the server whatever became of it.
  auto stop = [&api, &server] {
    if (server.valid() && server.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      api.ServerBasicNetExit();
    if (server.valid()) server.wait();
  };
  if (port == 0) {
    stop();
    std::fprintf(stderr, "demo_host: %s\n", error.c_str());
    return 1;
  }
  api.ClientSetConnectPort(port);
  if (api.ClientNetConnect(kLoopback) != 0) {
    stop();
    std::fprintf(stderr, "demo_host: the server runs on port %d but the client cannot connect\n", port);
    return 1;
  }
  std::printf("server and client on 127.0.0.1:%d; the server's callback inverts each frame's content\n\n", port);
  std::printf("| payload B | frames | median us  | p99 us     | frames/s | MB/s      | check |\n");
  std::printf("|-----------|--------|------------|------------|----------|-----------|-------|\n");
  bool passed = true;
  for (const Step& step : kSteps) {
    if (!RunStep(api, step, &error)) {
      std::printf("| %9u | failed: %s\n", step.payload_size, error.c_str());
      passed = false;
      break;
    }
  }
  api.ClientBasicNetExit();
  stop();
  std::printf("round trips one at a time; MB/s counts both directions, each frame with its 110-byte header\n");
  std::printf("\nnetwork demo %s\n", passed ? "passed: every reply came back whole and transformed" : "FAILED");
  return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  host::TakeStopSignals(false);
  host::FlushOutputByLine();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    host::PrintVersion("demo_host");
    return 0;
  }
  host::ParsedArguments arguments;
  std::string reason;
  if (!host::ParseArguments(argc, argv, {{"port", true}}, &arguments, &reason)) return Refuse(reason);
  if (arguments.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!arguments.operands.empty()) return Refuse("unexpected argument '" + arguments.operands[0] + "'");
  uint64_t port = QUENLINK_DEFAULT_PORT;
  auto found = arguments.options.find("port");
  if (found != arguments.options.end() &&
      (!host::ParseSize(found->second, QUENLINK_MAX_PORT - kPortsToTry, &port) || port < QUENLINK_MIN_PORT))
    return Refuse("--port needs a number " HOST_NUMBER_TEXT(QUENLINK_MIN_PORT) ".." +
                  std::to_string(QUENLINK_MAX_PORT - kPortsToTry));
  std::string error;
  QuenlinkApi api;
  std::unique_ptr<DynamicLibrary> library = host::LoadProjectLibrary("quenlink", &error);
  if (!library || !LoadQuenlinkApi(*library, &api, &error)) return host::ReportFailure("demo_host", error);
  std::printf("network library loaded\n");
  int result = RunDemo(api, static_cast<int>(port));
  host::PrintLogPath();
  return result;
}
