// One measured run: a server process and `peers` client processes of one system, each
// client doing warm-up round trips (discarded, every reply checked byte for byte), then
// `round_trips` timed round trips, all clients starting together. Beside the times, the
// CPU time (getrusage of each whole process, every thread included) and the system calls
// (SyscallCounter) of the clients and of the server over the timed round trips only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_system.h"

namespace bench {

struct RunConfig {
  uint32_t payload_size;
  int peers;
  int round_trips;  // per peer
  int warmup;       // per peer
};

struct RunResult {
  std::string error;                 // empty when the run succeeded
  std::vector<uint64_t> samples_ns;  // every timed round trip of every peer
  uint64_t wall_ns = 0;              // from the common start to the last peer's end
  uint64_t client_cpu_ns = 0, server_cpu_ns = 0;
  bool syscalls_counted = false;
  uint64_t client_syscalls = 0, server_syscalls = 0;
};

RunResult RunOnce(System* system, const RunConfig& config);

}  // namespace bench
