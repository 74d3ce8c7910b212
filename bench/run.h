// One measured run: a server process and `peers` client processes of one system, each
// client doing warm-up round trips (discarded, every reply checked byte for byte), then
// `rounds` timed round trips, all clients starting together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_system.h"

namespace bench {

struct RunConfig {
  uint32_t payload_size;
  int peers;
  int rounds;  // per peer
  int warmup;  // per peer
};

struct RunResult {
  std::string error;                 // empty when the run succeeded
  std::vector<uint64_t> samples_ns;  // every timed round trip of every peer
  uint64_t wall_ns = 0;              // from the common start to the last peer's end
};

RunResult RunOnce(System* system, const RunConfig& config);

}  // namespace bench
