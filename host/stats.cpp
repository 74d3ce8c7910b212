// SPDX-License-Identifier: Apache-2.0
#include "host/stats.h"

#include <algorithm>
#include <chrono>

namespace {

// The value below which `fraction` of the sorted samples lie (nearest rank).
double Percentile(const std::vector<uint64_t>& sorted, double fraction) {
  // Adding just under 1 before the cast rounds up: 5 samples at 0.5 give 2.5, so rank 3; 100 at
  // 0.99 give rank 99.
  size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
  // Keeps the rank within 1..size, which needs at least one sample; Summarize returns early on
  // none.
  rank = std::min(std::max<size_t>(rank, 1), sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

}  // namespace

RoundTripSummary Summarize(std::vector<uint64_t>* samples_ns) {
  RoundTripSummary summary;
  if (samples_ns->empty()) return summary;
  // The minimum, the maximum and both percentiles are read by position, so sorting comes first.
  std::sort(samples_ns->begin(), samples_ns->end());
  summary.count = samples_ns->size();
  summary.min_us = static_cast<double>(samples_ns->front()) / 1000.0;
  summary.median_us = Percentile(*samples_ns, 0.5);
  summary.p99_us = Percentile(*samples_ns, 0.99);
  summary.max_us = static_cast<double>(samples_ns->back()) / 1000.0;
  return summary;
}

uint64_t NowNs() {
  // The clock's starting point is arbitrary; only differences between two readings mean anything.
  auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count());
}
