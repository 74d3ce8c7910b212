// SPDX-License-Identifier: Apache-2.0
#include "bench/report.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "bench/bench_system.h"

namespace bench {

namespace {

using Metric = std::function<double(const RoundMetrics&)>;

// The median of a set of values, its range, and a 95% confidence interval of the median.
struct Spread {
  // Median, min and max come from every value, low and high from the block medians, so low and
  // high always lie within min and max. While empty is true the zeros are placeholders, and the
  // text functions test the flag before they format.
  double median = 0, min = 0, max = 0, low = 0, high = 0;
  bool empty = true;
};

// Needs a sorted vector with at least one element: at size zero, middle - 1 would wrap round. An
// even count averages the two middle values, so {1, 2, 4, 10} gives 3.
double MedianOfSorted(const std::vector<double>& sorted) {
  size_t middle = sorted.size() / 2;
  return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Rounds between two fresh starts share where the kernel placed the processes, so they
// are not independent: the interval comes from the medians of those blocks (from order
// statistics, so it assumes nothing of the distribution), the median and range from all.
Spread SpreadOf(std::vector<double> values, int block) {
  Spread spread;
  // An empty Spread is how a missing reference or a cell without rounds reaches the tables, as a
  // dash or as "not measured". Past this point there is at least one block.
  if (values.empty()) return spread;
  std::vector<double> block_medians;
  // Cuts the values in round order into runs of block values; the last run may be shorter. 201
  // rounds in blocks of 10 make 21 blocks, the last holding a single round. block must be
  // positive, or first would not advance.
  for (size_t first = 0; first < values.size(); first += static_cast<size_t>(block)) {
    std::vector<double> one(values.begin() + static_cast<long>(first),
                            values.begin() + static_cast<long>(std::min(values.size(), first + block)));
    std::sort(one.begin(), one.end());
    block_medians.push_back(MedianOfSorted(one));
  }
  // Sorting has to wait until the blocks are cut, because it destroys the round order that says
  // which values share a start. values is this function's own copy, so the caller's order stays as
  // it was.
  std::sort(values.begin(), values.end());
  std::sort(block_medians.begin(), block_medians.end());
  spread.median = MedianOfSorted(values);
  spread.min = values.front();
  spread.max = values.back();
  size_t n = block_medians.size();
  // Half the width of the interval in ranks, from the normal approximation to a binomial with
  // probability one half: its standard deviation is sqrt(n) / 2.
  double reach = 1.96 * std::sqrt(static_cast<double>(n)) / 2;
  // With 21 blocks reach is about 4.49, 10.5 - 4.49 floors to 6, and the interval runs from index
  // 6 to index 14 of the sorted block medians. Up to seven blocks the floor is 0 or is held at 0,
  // so the interval is the whole range of the block medians; with a single block low and high are
  // the same value.
  size_t below = static_cast<size_t>(std::max(0.0, std::floor(n / 2.0 - reach)));
  spread.low = block_medians[below];
  spread.high = block_medians[n - 1 - below];
  spread.empty = false;
  return spread;
}

// The shifts drop any remainder, so 1536 would read "1 KiB". The text is exact only for sizes that
// are whole multiples of their unit.
std::string PayloadText(uint32_t payload_size) {
  if (payload_size >= 1 << 20) return std::to_string(payload_size >> 20) + " MiB";
  if (payload_size >= 1 << 10) return std::to_string(payload_size >> 10) + " KiB";
  return std::to_string(payload_size) + " B";
}

// The format must take exactly one double. Text beyond 63 characters is cut off by snprintf, not
// written past the buffer.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Leaves out low and high on purpose of its callers' data: OfRounds does not group the rounds by
// start, so only median, least and greatest are shown.
std::string SpreadText(const Spread& spread, const char* format) {
  if (spread.empty) return "-";
  return Format(format, spread.median) + " (" + Format(format, spread.min) + "–" + Format(format, spread.max) + ")";
}

// A ratio's median, the 95% interval of the median in square brackets, the range in round ones.
std::string RatioText(const Spread& spread) {
  if (spread.empty) return "-";
  return Format("%.2f", spread.median) + " [" + Format("%.2f", spread.low) + "–" + Format("%.2f", spread.high) +
         "] (" + Format("%.2f", spread.min) + "–" + Format("%.2f", spread.max) + ")";
}

// Skips cells that failed, so a null result means either not measured or failed, and callers treat
// both alike. The pointer refers into suite.cells and holds only while that vector is unchanged.
const Cell* Find(const Suite& suite, const std::string& system, uint32_t payload_size, int peers) {
  for (const Cell& cell : suite.cells)
    if (cell.system == system && cell.payload_size == payload_size && cell.peers == peers && cell.error.empty())
      return &cell;
  return nullptr;
}

// A block of 1 makes each round its own block, so low and high here ignore that rounds of one
// start are related. The callers use only the median and the range.
Spread OfRounds(const Cell& cell, const Metric& metric) {
  std::vector<double> values;
  for (const RoundMetrics& round : cell.rounds) values.push_back(metric(round));
  return SpreadOf(values, 1);
}

// The cell's metric over the reference's in the same round, over all rounds.
Spread RatioOfRounds(const Suite& suite, const Cell* cell, const Cell* reference, const Metric& metric) {
  // Rounds are paired by index, which works because MeasureInRounds appends one entry per round to
  // each system's cell in the same order. 30 us against a floor of 25 us in the same round gives
  // 1.20. If either pointer is null the list stays empty, and so does the Spread.
  std::vector<double> ratios;
  if (cell && reference)
    for (size_t i = 0; i < cell->rounds.size() && i < reference->rounds.size(); ++i)
      ratios.push_back(metric(reference->rounds[i]) > 0 ? metric(cell->rounds[i]) / metric(reference->rounds[i]) : 0);
  // The block length must equal the number of rounds between fresh starts, and the ratios must
  // keep their order, or the blocks would mix rounds of different starts. A round whose reference
  // is not above zero therefore still takes its place, as 0.
  return SpreadOf(ratios, suite.rounds_per_start);
}

const Metric kMedian = [](const RoundMetrics& r) { return r.median_us; };
const Metric kRate = [](const RoundMetrics& r) { return r.messages_per_s; };
// Client and server are added before the ratio is taken, so work moved from one side to the other
// does not change it.
const Metric kCpu = [](const RoundMetrics& r) { return r.client_cpu_us + r.server_cpu_us; };

std::string MachineText() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown CPU";
  // If the file cannot be opened, the first getline fails and the model stays "unknown CPU". The
  // first match is enough, as the file repeats the entry for each logical processor.
  while (std::getline(cpuinfo, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  utsname system_name = {};
  uname(&system_name);
  std::time_t now = std::time(nullptr);
  char date[32];
  // gmtime, not localtime, because the format spells out "UTC" as fixed text.
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  return std::string(date) + ", " + model + ", " + std::to_string(std::thread::hardware_concurrency()) +
         " hardware threads, Linux " + system_name.release;
}

std::string CostText(const Cell& cell, const Metric& client, const Metric& server, const char* format) {
  Spread c = OfRounds(cell, client), s = OfRounds(cell, server);
  // A negative median marks figures that were not counted. Testing the client's covers the
  // server's too, since MetricsOf sets both system call figures or neither.
  if (c.median < 0) return "not counted";
  return Format(format, c.median) + " + " + Format(format, s.median);
}

// Rows follow the order of suite.cells. The heading has ten columns, and the failure row as well
// as the normal row must fill the same ten; a new column means changing all of them and the
// alignment row.
void WriteTable(std::ofstream& out, const Suite& suite, int peers) {
  out << "| payload | system | median round trip us | p99 us, all rounds | messages/s | round trip / floor | rate / floor "
         "| CPU us per round trip, client + server | CPU / floor | system calls per round trip, client + server |\n"
      << "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Cell& cell : suite.cells) {
    if (cell.peers != peers) continue;
    out << "| " << PayloadText(cell.payload_size) << " | " << cell.system << " | ";
    if (!cell.error.empty()) {
      out << "failed: " << cell.error << " | | | | | | | |\n";
      continue;
    }
    // Null when the floor failed at this setting; the three ratio columns then show a dash while
    // the system's own figures still appear. The floor's own row is compared with itself.
    const Cell* floor = Find(suite, kFloorName, cell.payload_size, peers);
    out << SpreadText(OfRounds(cell, kMedian), "%.1f") << " | "
        << Format("%.1f", cell.pooled_p99_us) << " | "
        << Format("%.0f", OfRounds(cell, kRate).median) << " | " << RatioText(RatioOfRounds(suite, &cell, floor, kMedian))
        << " | " << RatioText(RatioOfRounds(suite, &cell, floor, kRate)) << " | "
        << CostText(cell, [](const RoundMetrics& r) { return r.client_cpu_us; },
                    [](const RoundMetrics& r) { return r.server_cpu_us; }, "%.1f")
        << " | " << RatioText(RatioOfRounds(suite, &cell, floor, kCpu)) << " | "
        << CostText(cell, [](const RoundMetrics& r) { return r.client_syscalls; },
                    [](const RoundMetrics& r) { return r.server_syscalls; }, "%.2f")
        << " |\n";
  }
}

// One row of the targets table: the per-round ratio's median and spread, and the verdict
// on the median: missed when the median's whole 95% interval lies beyond the bound. A
// median that sits on its bound (the library against the floor at 2 MiB) falls on either
// side of it from one run to the next; only an interval clear of the bound shows a miss.
// Fewer rounds (the quick mode's 9) give an interval of the median too wide, and too dependent
// on a round or two, to decide a target by.
const int kRoundsForVerdict = 51;

// bound is a ceiling for times and CPU, and a floor for rates when by_rate is true. The row has
// five columns, matching the heading in WriteTargets.
void WriteTarget(std::ofstream& out, const Suite& suite, const std::string& target, const Spread& ratio, bool by_rate,
                 double bound) {
  out << "| " << target << " | ";
  if (ratio.empty) {
    out << "not measured | - | - | - |\n";
    return;
  }
  // Compared as shown, to two places: a verdict does not turn on a digit the table hides.
  auto shown = [](double value) { return std::round(value * 100) / 100; };
  // Only the end of the interval nearest to meeting the bound counts. Against 1.10, a low of 1.104
  // is shown as 1.10 and meets it, while 1.106 becomes 1.11 and misses. For a rate bound of 0.9, a
  // high of 0.896 rounds to 0.90 and meets it.
  bool met = by_rate ? shown(ratio.high) >= bound : shown(ratio.low) <= bound;
  std::string verdict = met ? "met" : "**missed**";
  // Replaces the verdict but keeps the figures, so a quick run still shows its ratios.
  if (suite.rounds < kRoundsForVerdict)
    verdict = "no verdict (" + std::to_string(suite.rounds) + " rounds; one needs " +
              std::to_string(kRoundsForVerdict) + ")";
  out << Format("%.2f", ratio.median) << " | " << Format("%.2f", ratio.low) << "–" << Format("%.2f", ratio.high)
      << " | " << Format("%.2f", ratio.min) << "–" << Format("%.2f", ratio.max) << " | " << verdict << " |\n";
}

void WriteTargets(std::ofstream& out, const Suite& suite) {
  // Find compares payloads for equality, so this and the 0 and 1024 below must match sizes in
  // kNetworkSettings; otherwise the row reads "not measured".
  const uint32_t kMiB2 = 2u << 20;
  auto latency = [&suite](const char* system, const char* reference, uint32_t payload) {
    return RatioOfRounds(suite, Find(suite, system, payload, 1), Find(suite, reference, payload, 1), kMedian);
  };
  out << "| target | median ratio | 95% interval of the median | least–greatest round | verdict on the median |\n"
      << "|---|---:|---:|---:|---|\n";
  for (uint32_t payload : {0u, 1024u})
    WriteTarget(out, suite, "median round trip at " + PayloadText(payload) + " within 1.10x the floor",
                latency(kLibraryName, kFloorName, payload), false, 1.10);
  // The same latency ratio as above against a tighter bound: an interval starting at 1.05 meets
  // 1.10 and misses 1.02.
  for (uint32_t payload : {0u, 1024u}) {
    WriteTarget(out, suite, "median round trip at " + PayloadText(payload) + " within 1.02x the floor",
                latency(kLibraryName, kFloorName, payload), false, 1.02);
    WriteTarget(out, suite, "CPU per round trip at " + PayloadText(payload) + " within 1.02x the floor's",
                RatioOfRounds(suite, Find(suite, kLibraryName, payload, 1), Find(suite, kFloorName, payload, 1), kCpu),
                false, 1.02);
  }
  WriteTarget(out, suite, "median round trip at 2 MiB no slower than the floor (1.00x)",
              latency(kLibraryName, kFloorName, kMiB2), false, 1.0);
  WriteTarget(out, suite, "median round trip at 2 MiB no slower than ZeroMQ (1.00x)",
              latency(kLibraryName, kZmqName, kMiB2), false, 1.0);
  // The set gives each payload once, in ascending order, though cells repeat it for every system
  // and peer count. A payload without a 16-peer cell gets a "not measured" row.
  std::set<uint32_t> payloads;
  for (const Cell& cell : suite.cells) payloads.insert(cell.payload_size);
  for (uint32_t payload : payloads)
    WriteTarget(out, suite, "16 peers at " + PayloadText(payload) + ": aggregate rate at least 0.9x the floor's",
                RatioOfRounds(suite, Find(suite, kLibraryName, payload, 16), Find(suite, kFloorName, payload, 16),
                              kRate),
                true, 0.9);
}

}  // namespace

bool WriteCsv(const std::string& path, const Suite& suite) {
  std::ofstream out(path);
  out << "system,payload_bytes,peers,round,median_us,messages_per_s,client_cpu_us,server_cpu_us,"
         "client_syscalls,server_syscalls\n";
  for (const Cell& cell : suite.cells) {
    // A failed cell leaves no rows at all, even if some of its rounds were completed.
    if (!cell.error.empty()) continue;
    // The index starts at 0 in each cell, so equal round numbers at one setting belong to the same
    // round and can be paired across systems.
    for (size_t i = 0; i < cell.rounds.size(); ++i) {
      const RoundMetrics& r = cell.rounds[i];
      out << cell.system << "," << cell.payload_size << "," << cell.peers << "," << i << ","
          << Format("%.2f", r.median_us) << "," << Format("%.1f", r.messages_per_s)
          << "," << Format("%.2f", r.client_cpu_us) << "," << Format("%.2f", r.server_cpu_us) << ","
          << Format("%.2f", r.client_syscalls) << "," << Format("%.2f", r.server_syscalls) << "\n";
    }
  }
  // A failed open or write leaves the stream in a failed state in which later output does nothing,
  // so one test here stands for the steps before it.
  return static_cast<bool>(out);
}

bool WriteMarkdown(const std::string& path, const Suite& suite) {
  std::ofstream out(path);
  // Only the round counts, the machine line and the suite's own texts are filled in. Figures such
  // as the 110-byte header, 16 peers and 5 to 30 milliseconds are fixed prose, to be edited by
  // hand when the settings or the frame change.
  out << "# " << suite.title << "\n\n"
      << "Written by `bench/quenlink_bench` (run `sh scripts/bench.sh`); " << MachineText() << ".\n\n"
      << "Request/reply round trips on loopback, the same frames (110-byte header and payload) and the same\n"
      << "pattern for every system: each client sends one frame and waits for the whole echoed reply before the\n"
      << "next. Server and clients are separate processes; with 16 peers, 16 client processes start together.\n"
      << "Warm-up round trips are discarded (and their replies checked byte for byte).\n\n"
      << "**Rounds.** " << suite.rounds << " rounds for each setting (payload and peer count). Every " << suite.rounds_per_start << " rounds every\n"
      << "system's server and clients start afresh, connect and warm up (where the kernel places a process stays\n"
      << "much the same while it lives and moves a round trip by up to a factor of two, so each setting sees many\n"
      << "placements). In each round every system runs once, for the\n"
      << "same few milliseconds (5 to 30, by setting), its clients starting together; the order of the systems\n"
      << "rotates from round to round, and the systems not running wait in a blocking read. A ratio to the floor\n"
      << "is taken within one round, between runs milliseconds apart, so that what else the shared machine does\n"
      << "touches both sides of it alike. A ratio column gives the median of the per-round ratios, in square\n"
      << "brackets a 95% confidence interval of that median, and in round brackets the least and the greatest\n"
      << "round. The rounds of one start share a placement, so the interval is taken over the medians of the\n"
      << "starts (from order statistics, assuming nothing of the distribution). A verdict is on the median.\n"
      << "A round's time is the median of its round trips; its rate is\n"
      << "the peers' rates added up, each its round trips over the time from its own first request to its last\n"
      << "reply (a client woken late does not count as slow). Times and rates in the tables are the median over\n"
      << "the rounds (for times, in brackets, the least and greatest round); p99 is over every round trip of\n"
      << "every round.\n\n"
      << "**Costs.** CPU time is `getrusage(RUSAGE_SELF)` of each whole process, every thread included (the I/O\n"
      << "threads of ZeroMQ and nng too), taken at the start and the end of each round; the clients' are summed;\n"
      << "both are divided by the round trips made, and the columns give the median over the rounds.\n"
      << "System calls are counted over the same spans by a perf counter on the kernel's `raw_syscalls:sys_enter`\n"
      << "tracepoint, which each process opens on itself before it starts a thread (so every thread inherits\n"
      << "it); counting in the kernel does not stop or slow the calls, as `strace` would. The server's count\n"
      << "holds the two reads of its round marks (under 0.01 per round trip). A blocking call that waits for the\n"
      << "next request (`recv`, `poll`, `epoll_wait`) counts once, however long it waits.\n\n"
      << suite.intro << "\n\n## How each system is set up\n\n";
  // MakeSuite keeps one entry per distinct configuration text, so this list can be shorter than
  // the list of systems in the tables.
  for (const SystemText& system : suite.systems) out << "- **" << system.name << "**: " << system.configuration << "\n";
  // Collects the peer counts in ascending order, one section each, so the 1-peer table comes
  // before the 16-peer one whatever the order of the cells.
  std::set<int> peer_counts;
  for (const Cell& cell : suite.cells) peer_counts.insert(cell.peers);
  for (int peers : peer_counts) {
    out << "\n## " << peers << (peers == 1 ? " peer" : " peers") << "\n\n";
    WriteTable(out, suite, peers);
  }
  // Set for the network suite only.
  if (suite.with_targets) {
    out << "\n## Targets\n\nMeasured, not asserted. Each verdict is on the median of the per-round ratios: a target\n"
        << "is missed when the whole 95% interval of that median lies beyond its bound. A median that sits on\n"
        << "its bound (as the library's does on the floor's at 2 MiB) lands on either side of it from one run to\n"
        << "the next, and cannot decide the verdict by itself.\n\n";
    WriteTargets(out, suite);
  }
  return static_cast<bool>(out);
}

}  // namespace bench
