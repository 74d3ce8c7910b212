// SPDX-License-Identifier: Apache-2.0
// The benchmark's results as a Markdown report (per-round ratios to the blocking-socket
// floor with their spread, cost columns, the targets measured) and a CSV file of every
// round that bench/plot.py draws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One system's run in one round.
struct RoundMetrics {
  double median_us = 0, messages_per_s = 0;
  double client_cpu_us = 0, server_cpu_us = 0;       // per round trip
  double client_syscalls = -1, server_syscalls = -1;  // per round trip; -1: not counted
};

// One system at one payload size and peer count: its run in every round, in round order.
struct Cell {
  std::string system;
  uint32_t payload_size;
  int peers;
  std::string error;  // of the first run that failed; empty when all succeeded
  std::vector<RoundMetrics> rounds;
  double pooled_p99_us;  // of every round trip of every round
};

struct SystemText {
  std::string name, configuration;
};

struct Suite {
  std::string title;
  std::string intro;  // what the suite measures, after the common method
  std::vector<SystemText> systems;
  std::vector<Cell> cells;
  int rounds = 0;
  int rounds_per_start = 1;  // rounds between fresh starts of every system's processes
  bool with_targets = false;
};

bool WriteCsv(const std::string& path, const Suite& suite);
bool WriteMarkdown(const std::string& path, const Suite& suite);

}  // namespace bench
