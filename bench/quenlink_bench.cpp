// Round trips through the network library's exports against a blocking-socket floor,
// ZeroMQ REQ/REP and nng REQ/REP, on loopback.
//   quenlink_bench [--out FOLDER] [--quick] [--systems floor,library,zmq,nng]
// Writes FOLDER/network.md and FOLDER/network.csv (default: the current folder); --quick
// runs a twentieth of the round trips, to try the program out. The round trips of each
// system are split over ten runs, taking turns with the other systems: on a virtual
// machine one run's median may differ from the next by half, whatever the system.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_system.h"
#include "bench/report.h"
#include "bench/run.h"

namespace {

struct PayloadPlan {
  uint32_t payload_size;
  int rounds_one_peer;
  int rounds_per_peer_of_16;
};

const PayloadPlan kPlans[] = {
    {0, 20000, 4000}, {1024, 20000, 4000}, {64 * 1024, 5000, 1000}, {2 * 1024 * 1024, 1000, 200}};
const int kPeerCounts[] = {1, 16};
const int kRepeats = 10;

struct Options {
  std::string out = ".";
  int divisor = 1;
  std::string systems = "floor,library,zmq,nng";
};

bool ParseArguments(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--quick") options->divisor = 20;
    else if (argument == "--out" && i + 1 < argc) options->out = argv[++i];
    else if (argument == "--systems" && i + 1 < argc) options->systems = argv[++i];
    else return false;
  }
  return true;
}

std::vector<std::unique_ptr<bench::System>> SelectSystems(const std::string& names) {
  std::vector<std::unique_ptr<bench::System>> systems;
  std::string list = "," + names + ",";
  if (list.find(",floor,") != std::string::npos) systems.push_back(bench::MakeFloorSystem());
  if (list.find(",library,") != std::string::npos) systems.push_back(bench::MakeLibrarySystem());
  if (list.find(",zmq,") != std::string::npos) systems.push_back(bench::MakeZmqSystem());
  if (list.find(",nng,") != std::string::npos) systems.push_back(bench::MakeNngSystem());
  return systems;
}

bench::RunConfig ConfigFor(const PayloadPlan& plan, int peers, int divisor) {
  int rounds = std::max((peers == 1 ? plan.rounds_one_peer : plan.rounds_per_peer_of_16) / divisor / kRepeats, 1);
  return {plan.payload_size, peers, rounds, std::max(rounds / 10, 20)};
}

// Runs every system kRepeats times at one payload and peer count, taking turns, so that
// slow phases and placements of a busy machine touch all of them alike; pools the round
// trips.
std::vector<bench::Measurement> MeasureAll(const std::vector<std::unique_ptr<bench::System>>& systems,
                                           const bench::RunConfig& config) {
  std::vector<bench::Measurement> measurements;
  std::vector<std::vector<uint64_t>> samples(systems.size());
  std::vector<uint64_t> wall_ns(systems.size());
  for (auto& system : systems)
    measurements.push_back({system->name(), config.payload_size, config.peers, "", {}, 0});
  for (int repeat = 0; repeat < kRepeats; ++repeat)
    for (size_t turn = 0; turn < systems.size(); ++turn) {
      size_t i = (turn + repeat) % systems.size();  // no system always follows the same one
      bench::RunResult run = bench::RunOnce(systems[i].get(), config);
      if (!run.error.empty() && measurements[i].error.empty()) measurements[i].error = run.error;
      samples[i].insert(samples[i].end(), run.samples_ns.begin(), run.samples_ns.end());
      wall_ns[i] += run.wall_ns;
    }
  for (size_t i = 0; i < systems.size(); ++i) {
    double seconds = static_cast<double>(wall_ns[i]) / 1e9;
    measurements[i].messages_per_s = seconds > 0 ? static_cast<double>(samples[i].size()) / seconds : 0;
    measurements[i].summary = Summarize(&samples[i]);
  }
  return measurements;
}

void Print(const bench::Measurement& m) {
  std::printf("%-16s %8u B %2d peer(s): ", m.system.c_str(), m.payload_size, m.peers);
  if (m.error.empty())
    std::printf("median %9.1f us  p99 %9.1f us  %9.0f msg/s\n", m.summary.median_us, m.summary.p99_us,
                m.messages_per_s);
  else
    std::printf("FAILED: %s\n", m.error.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, &options)) {
    std::fprintf(stderr, "usage: quenlink_bench [--out FOLDER] [--quick] [--systems floor,library,zmq,nng]\n");
    return 2;
  }
  std::vector<std::unique_ptr<bench::System>> systems = SelectSystems(options.systems);
  std::vector<bench::Measurement> measurements;
  bool all_ran = true;
  for (int peers : kPeerCounts)
    for (const PayloadPlan& plan : kPlans)
      for (const bench::Measurement& m : MeasureAll(systems, ConfigFor(plan, peers, options.divisor))) {
        Print(m);
        all_ran = all_ran && m.error.empty();
        measurements.push_back(m);
      }
  bool written = bench::WriteCsv(options.out + "/network.csv", measurements) &&
                 bench::WriteMarkdown(options.out + "/network.md", measurements);
  if (!written) std::fprintf(stderr, "quenlink_bench: cannot write the results into %s\n", options.out.c_str());
  return written && all_ran ? 0 : 1;
}
