// SPDX-License-Identifier: Apache-2.0
// Round trips through the network library's exports against a blocking-socket floor,
// ZeroMQ REQ/REP and nng REQ/REP, on loopback, in interleaved rounds.
//   quenlink_bench [--out FOLDER] [--quick] [--rounds N] [--suite network|findings]
// The network suite writes FOLDER/network.md and network.csv; the findings suite (the
// floor and the library with moved receive buffers and fixed socket buffer sizes) writes
// FOLDER/network-findings.md and network-findings.csv. Default: the current folder, 201
// rounds; --quick runs 9 rounds, to try the program out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_system.h"
#include "bench/report.h"
#include "bench/run.h"
#include "host/stats.h"

namespace {

// One setting and how long each system's run in one round lasts.
struct Setting {
  uint32_t payload_size;
  int peers;
  int round_ms;
};

const uint32_t kKiB = 1024, kMiB = 1024 * 1024;
// Rounds short enough that the systems' runs of one round see the same state of the
// machine, long enough for a steady median (some twenty round trips of the slowest).
const Setting kNetworkSettings[] = {{0, 1, 5},       {kKiB, 1, 5},  {64 * kKiB, 1, 5},  {2 * kMiB, 1, 15},
                                    {0, 16, 10},     {kKiB, 16, 10}, {64 * kKiB, 16, 10}, {2 * kMiB, 16, 30}};
const Setting kFindingsSettings[] = {{64 * kKiB, 1, 5}, {2 * kMiB, 1, 15}, {2 * kMiB, 16, 30}};

struct Options {
  std::string out = ".";
  int rounds = 201;
  std::string suite = "network";
};

bool ParseArguments(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--quick") options->rounds = 9;
    else if (argument == "--out" && i + 1 < argc) options->out = argv[++i];
    else if (argument == "--rounds" && i + 1 < argc) options->rounds = std::max(std::atoi(argv[++i]), 1);
    else if (argument == "--suite" && i + 1 < argc) options->suite = argv[++i];
    else return false;
  }
  return options->suite == "network" || options->suite == "findings";
}

std::vector<std::unique_ptr<bench::System>> NetworkSystems() {
  std::vector<std::unique_ptr<bench::System>> systems;
  systems.push_back(bench::MakeFloorSystem());
  systems.push_back(bench::MakeLibrarySystem());
  systems.push_back(bench::MakeZmqSystem());
  systems.push_back(bench::MakeNngSystem());
  return systems;
}

// The floor, and beside it the floor and the library with one thing changed each.
std::vector<std::unique_ptr<bench::System>> FindingsSystems() {
  std::vector<std::unique_ptr<bench::System>> systems;
  systems.push_back(bench::MakeFloorSystem());
  for (size_t offset : {1, 16, 32}) {
    bench::FloorOptions client, server;
    client.client_offset = server.server_offset = offset;
    systems.push_back(bench::MakeFloorSystem(client));
    systems.push_back(bench::MakeFloorSystem(server));
  }
  bench::FloorOptions buffers;
  buffers.socket_buffer_bytes = 4 << 20;
  systems.push_back(bench::MakeFloorSystem(buffers));
  systems.push_back(bench::MakeLibrarySystem());
  for (size_t offset : {1, 16}) systems.push_back(bench::MakeLibrarySystem(offset));
  return systems;
}

bench::RoundMetrics MetricsOf(bench::RoundResult* run) {
  bench::RoundMetrics metrics;
  RoundTripSummary summary = Summarize(&run->samples_ns);
  double round_trips = static_cast<double>(summary.count);
  metrics.median_us = summary.median_us;
  metrics.messages_per_s = run->messages_per_s;
  metrics.client_cpu_us = static_cast<double>(run->client_cpu_ns) / 1e3 / round_trips;
  metrics.server_cpu_us = static_cast<double>(run->server_cpu_ns) / 1e3 / round_trips;
  if (run->syscalls_counted) {
    metrics.client_syscalls = static_cast<double>(run->client_syscalls) / round_trips;
    metrics.server_syscalls = static_cast<double>(run->server_syscalls) / round_trips;
  }
  return metrics;
}

// The median over the rounds of each figure.
void Print(const bench::Cell& cell) {
  std::printf("%-44s %8u B %2d peer(s): ", cell.system.c_str(), cell.payload_size, cell.peers);
  if (!cell.error.empty()) {
    std::printf("FAILED: %s\n", cell.error.c_str());
    return;
  }
  auto median = [&cell](double bench::RoundMetrics::*field) {
    std::vector<double> values;
    for (const bench::RoundMetrics& round : cell.rounds) values.push_back(round.*field);
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  using M = bench::RoundMetrics;
  std::printf("median %9.1f us  %9.0f msg/s  CPU %6.1f+%6.1f us  calls %5.2f+%5.2f\n", median(&M::median_us),
              median(&M::messages_per_s), median(&M::client_cpu_us), median(&M::server_cpu_us),
              median(&M::client_syscalls), median(&M::server_syscalls));
  std::fflush(stdout);
}

// Where the kernel puts a process stays much the same while it lives, and moves a round
// trip by up to a factor of two; so the sessions are started afresh every few rounds.
const int kRoundsPerStart = 10;

// For each setting, in blocks of rounds: every system's session at once, then the rounds,
// in each of which every system runs once; the order of the systems rotates from round
// to round, so that none always runs just after the same other.
// "[3/16 blocks, 1 min 20 s gone, about 5 min left]" on stderr after each block of rounds, the
// time left from the blocks done so far.
class ProgressLine {
 public:
  explicit ProgressLine(int blocks) : blocks_(blocks), started_ns_(NowNs()) {}
  void BlockDone(const Setting& setting) {
    ++done_;
    double gone = static_cast<double>(NowNs() - started_ns_) / 1e9;
    double left = gone / done_ * (blocks_ - done_);
    std::fprintf(stderr, "  [%d/%d blocks of rounds, %u B x %d peer(s); %s gone, about %s left]\n", done_, blocks_,
                 setting.payload_size, setting.peers, Duration(gone).c_str(), Duration(left).c_str());
  }

 private:
  static std::string Duration(double seconds) {
    int whole = static_cast<int>(seconds + 0.5);
    return whole >= 60 ? std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s"
                       : std::to_string(whole) + " s";
  }
  int blocks_, done_ = 0;
  uint64_t started_ns_;
};

std::vector<bench::Cell> MeasureInRounds(const std::vector<std::unique_ptr<bench::System>>& systems,
                                         const std::vector<Setting>& settings, const Options& options) {
  std::vector<bench::Cell> cells;
  int blocks_per_setting = (options.rounds + kRoundsPerStart - 1) / kRoundsPerStart;
  ProgressLine progress(blocks_per_setting * static_cast<int>(settings.size()));
  for (const Setting& setting : settings) {
    uint64_t round_ns = static_cast<uint64_t>(setting.round_ms) * 1000000;
    // Room for round trips of 5 us each, faster than loopback gets.
    int max_round_trips = static_cast<int>(round_ns / 5000) + 1;
    std::vector<bench::Cell> setting_cells;
    std::vector<std::vector<uint64_t>> pooled(systems.size());
    for (const auto& system : systems)
      setting_cells.push_back({system->name(), setting.payload_size, setting.peers, "", {}, 0});
    for (int first = 0; first < options.rounds; first += kRoundsPerStart) {
      int rounds = std::min(kRoundsPerStart, options.rounds - first);
      bench::SessionConfig config = {setting.payload_size, setting.peers, round_ns, max_round_trips, 50, rounds};
      // Started in an order that rotates too: the first started of many was seen slower for whole blocks.
      std::vector<std::unique_ptr<bench::Session>> sessions(systems.size());
      for (size_t turn = 0; turn < systems.size(); ++turn) {
        size_t i = (turn + static_cast<size_t>(first / kRoundsPerStart)) % systems.size();
        sessions[i] = std::make_unique<bench::Session>(systems[i].get(), config);
      }
      for (int round = first; round < first + rounds; ++round)
        for (size_t turn = 0; turn < systems.size(); ++turn) sessions[(turn + round) % systems.size()]->RunRound();
      for (size_t i = 0; i < systems.size(); ++i) {
        bench::Cell& cell = setting_cells[i];
        for (bench::RoundResult& round : sessions[i]->Finish()) {
          pooled[i].insert(pooled[i].end(), round.samples_ns.begin(), round.samples_ns.end());
          cell.rounds.push_back(MetricsOf(&round));
        }
        if (cell.error.empty()) cell.error = sessions[i]->error();
      }
      progress.BlockDone(setting);
    }
    for (size_t i = 0; i < systems.size(); ++i) {
      setting_cells[i].pooled_p99_us = Summarize(&pooled[i]).p99_us;
      Print(setting_cells[i]);
      cells.push_back(std::move(setting_cells[i]));
    }
  }
  return cells;
}

bench::Suite MakeSuite(const Options& options) {
  bench::Suite suite;
  bool network = options.suite == "network";
  std::vector<std::unique_ptr<bench::System>> systems = network ? NetworkSystems() : FindingsSystems();
  std::vector<Setting> settings = network ? std::vector<Setting>(std::begin(kNetworkSettings), std::end(kNetworkSettings))
                                          : std::vector<Setting>(std::begin(kFindingsSettings), std::end(kFindingsSettings));
  suite.title = network ? "Network library against its alternatives" : "Network findings, measured again";
  suite.intro = network
                    ? "Ratios are to the blocking-socket floor (below 1.00 is faster for the round trip and cheaper "
                      "for CPU, above 1.00 is a higher rate). What was found and changed is in "
                      "[findings.md](findings.md).\n\n![median round trip against payload size, bars from the "
                      "least to the greatest round](network.png)"
                    : "The floor and the library with one thing changed: where the client's or the server's receive "
                      "buffer starts past a 64-byte boundary (+N bytes; the floor's own buffers start on one), or "
                      "4 MiB `SO_SNDBUF` and `SO_RCVBUF` on both ends of the floor (set before connecting and on "
                      "the listener). The library's server buffer is not movable from outside the library; a "
                      "floor server stands in for it. What this shows is in [findings.md](findings.md).";
  for (const auto& system : systems) {
    bool seen = false;
    for (const bench::SystemText& text : suite.systems) seen = seen || text.configuration == system->configuration();
    if (!seen) suite.systems.push_back({system->name(), system->configuration()});
  }
  suite.cells = MeasureInRounds(systems, settings, options);
  suite.rounds = options.rounds;
  suite.rounds_per_start = kRoundsPerStart;
  suite.with_targets = network;
  return suite;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, &options)) {
    std::fprintf(stderr, "usage: quenlink_bench [--out FOLDER] [--quick] [--rounds N] [--suite network|findings]\n");
    return 2;
  }
  bench::Suite suite = MakeSuite(options);
  bool all_ran = true;
  for (const bench::Cell& cell : suite.cells) all_ran = all_ran && cell.error.empty();
  std::string base = options.out + (options.suite == "network" ? "/network" : "/network-findings");
  bool written = bench::WriteCsv(base + ".csv", suite) && bench::WriteMarkdown(base + ".md", suite);
  if (!written) std::fprintf(stderr, "quenlink_bench: cannot write the results into %s\n", options.out.c_str());
  return written && all_ran ? 0 : 1;
}
