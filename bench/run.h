// One measured run: a server process and `peers` client processes of one system, each
// client doing warm-up round trips (discarded, every reply checked byte for byte), then
// `rounds` timed round trips, all clients starting together.
#pragma once

#include <string>

#include "bench/bench_system.h"
#include "tools/stats.h"

namespace bench {

struct RunConfig {
  uint32_t payload_size;
  int peers;
  int rounds;  // per peer
  int warmup;  // per peer
};

struct RunResult {
  std::string error;  // empty when the run succeeded
  RoundTripSummary summary;
  double messages_per_s = 0;  // all peers together
};

RunResult RunOnce(System* system, const RunConfig& config);

}  // namespace bench
