// SPDX-License-Identifier: Apache-2.0
// Round-trip times summarised the way the hosts and the benchmark report them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct RoundTripSummary {
  size_t count = 0;
  double min_us = 0, median_us = 0, p99_us = 0, max_us = 0;
};

// From round-trip times in nanoseconds (reordered in place).
RoundTripSummary Summarize(std::vector<uint64_t>* samples_ns);

// Nanoseconds of a steady clock, for timing round trips.
uint64_t NowNs();
