// The benchmark's results as a Markdown report (tables, ratios to the blocking-socket
// floor, the targets measured) and a CSV file that bench/plot.py draws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/stats.h"

namespace bench {

// One system at one payload size and peer count, over all its runs.
struct Measurement {
  std::string system;
  uint32_t payload_size;
  int peers;
  std::string error;  // of the first run that failed; empty when all succeeded
  RoundTripSummary summary;
  double messages_per_s = 0;  // all peers together
};

bool WriteCsv(const std::string& path, const std::vector<Measurement>& measurements);
bool WriteMarkdown(const std::string& path, const std::vector<Measurement>& measurements);

}  // namespace bench
