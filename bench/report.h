// The benchmark's results as a Markdown report (tables, ratios to the blocking-socket
// floor, the targets measured) and a CSV file that bench/plot.py draws.
#pragma once

#include <string>
#include <vector>

#include "bench/run.h"

namespace bench {

struct Measurement {
  std::string system;
  RunConfig config;
  RunResult result;
};

bool WriteCsv(const std::string& path, const std::vector<Measurement>& measurements);
bool WriteMarkdown(const std::string& path, const std::vector<Measurement>& measurements);

}  // namespace bench
