// SPDX-License-Identifier: Apache-2.0
// One system's server or one client of it, for counting instructions per round trip with
// valgrind --tool=callgrind (loaded machines make times useless for a few percent):
//   quenlink_count serve floor|library PORT          serves until stdin reaches end of file
//   quenlink_count send floor|library PORT PAYLOAD N  N round trips of PAYLOAD bytes, then exits
// Counting two runs with different N and taking the difference leaves the round trips alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_system.h"

namespace {

std::unique_ptr<bench::System> MakeSystem(const std::string& name) {
  if (name == "floor") return bench::MakeFloorSystem();
  if (name == "library") return bench::MakeLibrarySystem();
  return nullptr;
}

int Usage() {
  std::fprintf(stderr,
               "usage: quenlink_count serve floor|library PORT\n"
               "       quenlink_count send floor|library PORT PAYLOAD N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::string command = argv[1];
  std::unique_ptr<bench::System> system = MakeSystem(argv[2]);
  int port = std::atoi(argv[3]);
  if (!system || port <= 0) return Usage();
  if (command == "serve" && argc == 4) {
    std::fprintf(stderr, "quenlink_count: %s\n", system->Serve({port}, 0).c_str());
    return 1;
  }
  if (command != "send" || argc != 6) return Usage();
  bench::BenchFrame frame(static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  long count = std::atol(argv[5]);
  std::string error;
  std::unique_ptr<bench::Connection> connection = system->Connect(port, &error);
  if (!connection) {
    std::fprintf(stderr, "quenlink_count: %s\n", error.c_str());
    return 1;
  }
  for (long i = 0; i < count; ++i) {
    if (connection->RoundTrip(frame, &error).length != frame.request.size()) {
      std::fprintf(stderr, "quenlink_count: round trip %ld: %s\n", i, error.empty() ? "short reply" : error.c_str());
      return 1;
    }
  }
  return 0;
}
