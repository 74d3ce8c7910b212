#include "bench/report.h"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "bench/bench_system.h"

namespace bench {

namespace {

std::string PayloadText(uint32_t payload_size) {
  if (payload_size >= 1 << 20) return std::to_string(payload_size >> 20) + " MiB";
  if (payload_size >= 1 << 10) return std::to_string(payload_size >> 10) + " KiB";
  return std::to_string(payload_size) + " B";
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

const Measurement* Find(const std::vector<Measurement>& measurements, const std::string& system,
                        uint32_t payload_size, int peers) {
  for (const Measurement& m : measurements)
    if (m.system == system && m.payload_size == payload_size && m.peers == peers &&
        m.error.empty())
      return &m;
  return nullptr;
}

std::string MachineText() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown CPU";
  while (std::getline(cpuinfo, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  utsname system_name = {};
  uname(&system_name);
  std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return std::string(date) + ", " + model + ", " + std::to_string(std::thread::hardware_concurrency()) +
         " hardware threads, Linux " + system_name.release;
}

void WriteTable(std::ofstream& out, const std::vector<Measurement>& measurements, int peers) {
  out << "| payload | system | median us | p99 us | messages/s | median / floor | rate / floor |\n"
      << "|---|---|---:|---:|---:|---:|---:|\n";
  for (const Measurement& m : measurements) {
    if (m.peers != peers) continue;
    out << "| " << PayloadText(m.payload_size) << " | " << m.system << " | ";
    if (!m.error.empty()) {
      out << "failed: " << m.error << " | | | | |\n";
      continue;
    }
    const Measurement* floor = Find(measurements, kFloorName, m.payload_size, peers);
    out << Format("%.1f", m.summary.median_us) << " | " << Format("%.1f", m.summary.p99_us) << " | "
        << Format("%.0f", m.messages_per_s) << " | "
        << (floor ? Format("%.2f", m.summary.median_us / floor->summary.median_us) : "-") << " | "
        << (floor ? Format("%.2f", m.messages_per_s / floor->messages_per_s) : "-") << " |\n";
  }
}

// One row of the targets table: the measured ratio and whether it meets the bound.
void WriteTarget(std::ofstream& out, const std::string& target, const Measurement* measured, const Measurement* reference,
                 bool by_rate, double bound) {
  out << "| " << target << " | ";
  if (!measured || !reference) {
    out << "not measured | - |\n";
    return;
  }
  double ratio = by_rate ? measured->messages_per_s / reference->messages_per_s
                         : measured->summary.median_us / reference->summary.median_us;
  bool met = by_rate ? ratio >= bound : ratio <= bound;
  out << Format("%.2f", ratio) << " | " << (met ? "met" : "**missed**") << " |\n";
}

void WriteTargets(std::ofstream& out, const std::vector<Measurement>& measurements) {
  const uint32_t kMiB2 = 2u << 20;
  out << "| target | measured ratio | |\n|---|---:|---|\n";
  for (uint32_t payload : {0u, 1024u})
    WriteTarget(out, "median round trip at " + PayloadText(payload) + " within 1.10x the floor",
                Find(measurements, kLibraryName, payload, 1), Find(measurements, kFloorName, payload, 1), false, 1.10);
  WriteTarget(out, "median round trip at 2 MiB no slower than the floor (1.00x)",
              Find(measurements, kLibraryName, kMiB2, 1), Find(measurements, kFloorName, kMiB2, 1), false, 1.0);
  WriteTarget(out, "median round trip at 2 MiB no slower than ZeroMQ (1.00x)",
              Find(measurements, kLibraryName, kMiB2, 1), Find(measurements, kZmqName, kMiB2, 1), false, 1.0);
  std::set<uint32_t> payloads;
  for (const Measurement& m : measurements) payloads.insert(m.payload_size);
  for (uint32_t payload : payloads)
    WriteTarget(out, "16 peers at " + PayloadText(payload) + ": aggregate rate at least 0.9x the floor's",
                Find(measurements, kLibraryName, payload, 16), Find(measurements, kFloorName, payload, 16), true,
                0.9);
}

}  // namespace

bool WriteCsv(const std::string& path, const std::vector<Measurement>& measurements) {
  std::ofstream out(path);
  out << "system,payload_bytes,peers,median_us,p99_us,messages_per_s\n";
  for (const Measurement& m : measurements) {
    if (!m.error.empty()) continue;
    out << m.system << "," << m.payload_size << "," << m.peers << ","
        << Format("%.2f", m.summary.median_us) << "," << Format("%.2f", m.summary.p99_us) << ","
        << Format("%.1f", m.messages_per_s) << "\n";
  }
  return static_cast<bool>(out);
}

bool WriteMarkdown(const std::string& path, const std::vector<Measurement>& measurements) {
  std::ofstream out(path);
  out << "# Network library against its alternatives\n\n"
      << "Written by `bench/quenlink_bench` (run `sh scripts/bench.sh`); " << MachineText() << ".\n\n"
      << "Request/reply round trips on loopback, the same frames (110-byte header and payload) and the same\n"
      << "pattern for every system: each client sends one frame and waits for the whole echoed reply before the\n"
      << "next. Server and clients are separate processes; with 16 peers, 16 client processes start together.\n"
      << "Warm-up round trips are discarded (and their replies checked byte for byte). Round-trip times are\n"
      << "pooled over all peers; messages/s is all peers' round trips over the wall time of the run.\n"
      << "Ratios are to the blocking-socket floor (below 1.00 is faster for the median, above 1.00 is a higher\n"
      << "rate). What was found and changed is in [findings.md](findings.md).\n\n"
      << "![median round trip against payload size](network.png)\n\n## One peer\n\n";
  WriteTable(out, measurements, 1);
  out << "\n## 16 peers\n\n";
  WriteTable(out, measurements, 16);
  out << "\n## Targets\n\nMeasured, not asserted.\n\n";
  WriteTargets(out, measurements);
  return static_cast<bool>(out);
}

}  // namespace bench
