// SPDX-License-Identifier: Apache-2.0
// One system at one setting, kept running through a block of rounds: a server process and
// `peers` client processes, connected once and warmed up (every warm-up reply checked
// byte for byte). In each round every client makes timed round trips, all clients
// starting together, until the round's time is up, then waits for the next round; every
// system gets the same time per round, and the systems of one setting
// take turns round by round, so that runs compared with each other lie milliseconds
// apart. Beside the times: the CPU time (getrusage of each whole process, every thread
// included) and the system calls (SyscallCounter) of the clients and of the server over
// each round's timed round trips only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_system.h"

namespace bench {

struct SessionConfig {
  uint32_t payload_size;
  int peers;
  uint64_t round_ns;    // how long each round lasts
  int max_round_trips;  // per peer and round, however short they are
  int warmup;           // per peer
  int rounds;
};

struct RoundResult {
  std::vector<uint64_t> samples_ns;  // every timed round trip of every peer
  // The peers' rates added up, each its round trips over the time from its own start to
  // its end: a client woken late on a busy machine does not count as slow.
  double messages_per_s = 0;
  uint64_t client_cpu_ns = 0, server_cpu_ns = 0;
  bool syscalls_counted = false;
  uint64_t client_syscalls = 0, server_syscalls = 0;
};

class Session {
 public:
  // Starts the server and the clients and waits until all are warm; see error().
  Session(System* system, const SessionConfig& config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Why the session failed; empty while it works.
  const std::string& error() const { return error_; }
  // Runs the next round; false (with error()) if a client failed.
  bool RunRound();
  // Ends the clients and the server; every round's results, or none with error().
  std::vector<RoundResult> Finish();

 private:
  struct Shared;
  void StartServer();
  void StartClients();
  int RunClient(int peer);  // in the client's process: its exit code
  std::string FirstPeerError() const;
  void Stop();

  System* system_;
  SessionConfig config_;
  std::string error_;
  std::vector<int> ports_;
  Shared* shared_ = nullptr;
  size_t shared_bytes_ = 0;
  pid_t server_ = -1;
  std::vector<pid_t> clients_;
  int control_fd_ = -1;  // to the server: a byte marks a round's start or end, end of file stops it
  std::vector<int> go_fds_;  // to each client: a byte per round, end of file to end
  int go_fd_ = -1;           // in a client's process: its end of its pipe
  int done_fd_ = -1;         // from the clients: a byte each per round, and one when warm
  int rounds_run_ = 0;
};

}  // namespace bench
