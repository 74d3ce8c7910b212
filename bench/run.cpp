#include "bench/run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench/syscall_counter.h"
#include "tools/stats.h"

namespace bench {
namespace {

const int kMaxPeers = 16;

// A process's costs at one moment.
struct Costs {
  uint64_t cpu_ns;
  uint64_t syscalls;
};

// What the client processes hand back, in memory shared with the parent.
struct PeerRecord {
  uint64_t end_ns;
  Costs start, end;
  char error[240];
};

struct SharedResults {
  char server_error[240];
  bool syscalls_counted;  // by every process of the run
  int server_marks;
  Costs server[2];  // at the start and at the end of the timed round trips
  PeerRecord peers[kMaxPeers];
  uint64_t samples_ns[1];  // peers * round_trips
};

// In a server's or a client's process: its counter, opened before any thread starts.
SyscallCounter* process_counter = nullptr;
// In a server's process: where WaitForEnd records the costs at each mark.
SharedResults* server_results = nullptr;

Costs ProcessCosts() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  auto ns = [](const timeval& time) { return static_cast<uint64_t>(time.tv_sec) * 1000000000 + time.tv_usec * 1000; };
  return {ns(usage.ru_utime) + ns(usage.ru_stime), process_counter ? process_counter->Read() : 0};
}

// Opens this process's counter; says in `shared` when it cannot.
void CountThisProcess(SharedResults* shared) {
  process_counter = new SyscallCounter;
  std::string error;
  if (!process_counter->Open(0, "", &error)) shared->syscalls_counted = false;
}

// A port nothing listens on now, as the kernel picks one.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Whether a TCP socket listens on the port, as the kernel lists it; asking this way
// leaves the server alone (no probe connection).
bool PortListening(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    unsigned local_port = 0, state = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x", &local_port, &state) == 2 &&
        static_cast<int>(local_port) == port && state == 0x0A)
      return true;
  }
  return false;
}

bool WaitUntilListening(const std::vector<int>& ports, pid_t server) {
  for (int i = 0; i < 1000; ++i) {
    if (std::all_of(ports.begin(), ports.end(), PortListening)) return true;
    siginfo_t info = {};
    // WNOWAIT: the server stays a zombie for StopServer to collect.
    if (waitid(P_PID, server, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == server) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ends the server by closing its stop pipe; kills it if it has not ended in 10 seconds.
std::string StopServer(pid_t server, int stop_fd) {
  close(stop_fd);
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (waitpid(server, &status, WNOHANG) == server)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the server ended with a failure";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return "the server did not stop within 10 s of being asked";
}

std::unique_ptr<Connection> ConnectWithRetry(System* system, int port, std::string* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::unique_ptr<Connection> connection = system->Connect(port, error);
    if (connection) return connection;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

bool RoundTripChecked(Connection* connection, const BenchFrame& frame, std::string* error) {
  Reply reply = connection->RoundTrip(frame, error);
  if (reply.length == 0) return false;
  if (frame::CheckReply(frame.request, reply.data, reply.length) == frame::ReplyKind::kEcho) return true;
  *error = "a reply differs from its request";
  return false;
}

// The body of one client process; returns its exit code.
int RunClient(System* system, const RunConfig& config, int port, PeerRecord* record, uint64_t* samples,
              int ready_fd, int go_fd) {
  std::string error;
  BenchFrame frame(config.payload_size);
  std::unique_ptr<Connection> connection = ConnectWithRetry(system, port, &error);
  bool ok = connection != nullptr;
  for (int i = 0; ok && i < config.warmup; ++i) ok = RoundTripChecked(connection.get(), frame, &error);
  char signal = ok ? 'r' : 'x';
  if (write(ready_fd, &signal, 1) != 1 || !ok) {
    std::snprintf(record->error, sizeof(record->error), "%s", error.c_str());
    return 1;
  }
  WaitForEnd(go_fd);
  record->start = ProcessCosts();
  for (int i = 0; ok && i < config.round_trips; ++i) {
    uint64_t started = NowNs();
    Reply reply = connection->RoundTrip(frame, &error);
    samples[i] = NowNs() - started;
    ok = reply.length == frame.wire.size();
    if (!ok && error.empty()) error = "a reply has the wrong length";
  }
  record->end_ns = NowNs();
  record->end = ProcessCosts();
  // The last reply is checked whole; the timed ones by length only, to keep checks out of the timing.
  if (ok) ok = RoundTripChecked(connection.get(), frame, &error);
  if (!ok) std::snprintf(record->error, sizeof(record->error), "%s", error.c_str());
  return ok ? 0 : 1;
}

// Starts the client processes, lets them start together once all are warm, waits for
// them; the time the start was given, or 0 if a client failed.
uint64_t RunClients(System* system, const RunConfig& config, const std::vector<int>& ports, SharedResults* shared,
                    int control_fd) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return 0;
  std::vector<pid_t> clients;
  for (int peer = 0; peer < config.peers; ++peer) {
    pid_t client = fork();
    if (client < 0) break;
    if (client != 0) {
      clients.push_back(client);
      continue;
    }
    close(control_fd);
    close(ready[0]);
    close(go[1]);
    CountThisProcess(shared);
    int port = ports[system->PortPerPeer() ? peer : 0];
    _exit(RunClient(system, config, port, &shared->peers[peer],
                    shared->samples_ns + static_cast<size_t>(peer) * config.round_trips, ready[1], go[0]));
  }
  close(ready[1]);
  close(go[0]);
  int warm = 0;
  char signal;
  while (warm < config.peers && read(ready[0], &signal, 1) == 1 && signal == 'r') ++warm;
  char mark = 'm';
  bool all_passed = warm == config.peers && write(control_fd, &mark, 1) == 1;
  uint64_t started = NowNs();
  close(go[1]);
  close(ready[0]);
  for (pid_t client : clients) {
    int status = 0;
    waitpid(client, &status, 0);
    all_passed = all_passed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return all_passed && write(control_fd, &mark, 1) == 1 ? started : 0;
}

std::string FirstPeerError(const SharedResults& shared, int peers) {
  for (int peer = 0; peer < peers; ++peer)
    if (shared.peers[peer].error[0]) return shared.peers[peer].error;
  return "a client failed";
}

void CollectSamples(const SharedResults& shared, const RunConfig& config, uint64_t started, RunResult* result) {
  size_t count = static_cast<size_t>(config.peers) * config.round_trips;
  result->samples_ns.assign(shared.samples_ns, shared.samples_ns + count);
  uint64_t ended = started;
  for (int peer = 0; peer < config.peers; ++peer) {
    const PeerRecord& record = shared.peers[peer];
    ended = std::max(ended, record.end_ns);
    result->client_cpu_ns += record.end.cpu_ns - record.start.cpu_ns;
    result->client_syscalls += record.end.syscalls - record.start.syscalls;
  }
  result->wall_ns = ended - started;
}

// The server's costs, once it has ended (so both marks are recorded).
void CollectServerCosts(const SharedResults& shared, RunResult* result) {
  if (shared.server_marks < 2) {
    result->error = "the server did not record its costs";
    return;
  }
  result->server_cpu_ns = shared.server[1].cpu_ns - shared.server[0].cpu_ns;
  result->server_syscalls = shared.server[1].syscalls - shared.server[0].syscalls;
  result->syscalls_counted = shared.syscalls_counted;
}

// Distinct ports nothing listens on now, one per peer if the system asks for that.
std::vector<int> FreePorts(const System& system, int peers) {
  std::vector<int> ports;
  while (ports.size() < static_cast<size_t>(system.PortPerPeer() ? peers : 1)) {
    int port = FreePort();
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

}  // namespace

void WaitForEnd(int control_fd) {
  char byte;
  for (;;) {
    ssize_t count = read(control_fd, &byte, 1);
    if (count == 0 || (count < 0 && errno != EINTR)) return;
    if (count == 1 && server_results && server_results->server_marks < 2)
      server_results->server[server_results->server_marks++] = ProcessCosts();
  }
}

RunResult RunOnce(System* system, const RunConfig& config) {
  RunResult result;
  size_t bytes = sizeof(SharedResults) + sizeof(uint64_t) * config.peers * config.round_trips;
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int stop[2];
  if (config.peers > kMaxPeers || memory == MAP_FAILED || pipe(stop) != 0) {
    result.error = "cannot set the run up";
    return result;
  }
  auto* shared = static_cast<SharedResults*>(memory);
  std::memset(shared, 0, sizeof(SharedResults));
  shared->syscalls_counted = true;
  std::vector<int> ports = FreePorts(*system, config.peers);
  pid_t server = fork();
  if (server == 0) {
    close(stop[1]);
    CountThisProcess(shared);
    server_results = shared;
    std::snprintf(shared->server_error, sizeof(shared->server_error), "%s", system->Serve(ports, stop[0]).c_str());
    _exit(1);
  }
  close(stop[0]);
  if (!WaitUntilListening(ports, server)) {
    result.error = "the server did not listen on port " + std::to_string(ports[0]) + ": " + shared->server_error;
  } else {
    uint64_t started = RunClients(system, config, ports, shared, stop[1]);
    if (started == 0) result.error = FirstPeerError(*shared, config.peers);
    else CollectSamples(*shared, config, started, &result);
  }
  std::string stop_error = StopServer(server, stop[1]);
  if (result.error.empty()) result.error = stop_error;
  if (result.error.empty()) CollectServerCosts(*shared, &result);
  munmap(memory, bytes);
  return result;
}

}  // namespace bench
