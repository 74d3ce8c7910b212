// SPDX-License-Identifier: Apache-2.0
#include "bench/run.h"

#include <arpa/inet.h>
#include <dirent.h>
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
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fstream>
#include <thread>

#include "bench/syscall_counter.h"
#include "host/listening.h"
#include "host/stats.h"

namespace bench {
namespace {

const int kMaxPeers = 16;

// A process's costs at one moment.
struct Costs {
  uint64_t cpu_ns;
  uint64_t syscalls;
};

// One client's round.
struct PeerRound {
  uint64_t start_ns, end_ns;
  int round_trips;
  Costs start, end;
};

// In a server's or a client's process: its counter, opened before any thread starts.
SyscallCounter* process_counter = nullptr;
// In a server's process: where WaitForEnd records the costs at each mark, and how many fit.
Costs* server_marks = nullptr;
int* server_mark_count = nullptr;
int server_mark_room = 0;

Costs ProcessCosts() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  auto ns = [](const timeval& time) {
    return static_cast<uint64_t>(time.tv_sec) * 1000000000 + static_cast<uint64_t>(time.tv_usec) * 1000;
  };
  return {ns(usage.ru_utime) + ns(usage.ru_stime), process_counter ? process_counter->Read() : 0};
}

// Distinct ports nothing listens on now, one per peer if the system asks for that.
std::vector<int> FreePorts(const System& system, int peers) {
  std::vector<int> ports;
  while (ports.size() < static_cast<size_t>(system.PortPerPeer() ? peers : 1)) {
    int port = host::FreePort();
    if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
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
    // WNOWAIT: the server stays a zombie for Stop to collect.
    if (waitid(P_PID, server, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == server) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits for a process; kills it if it has not ended in 10 seconds. Whether it exited with 0.
bool Reap(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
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

// In a process just forked: closes what it inherited of the parent's other sessions, so
// that their pipes reach end of file when the parent closes them.
void CloseInheritedExcept(std::initializer_list<int> keep) {
  std::vector<int> open_fds;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(folder))
      if (entry->d_name[0] != '.') open_fds.push_back(std::atoi(entry->d_name));
    closedir(folder);
  }
  for (int fd : open_fds)
    if (fd > 2 && std::find(keep.begin(), keep.end(), fd) == keep.end()) close(fd);
}

// Opens this process's counter; false if it cannot.
bool CountThisProcess() {
  process_counter = new SyscallCounter;
  std::string error;
  return process_counter->Open(0, "", &error);
}

}  // namespace

// What the processes of a session hand back, in memory shared with the parent; the
// arrays follow in the same mapping.
struct Session::Shared {
  char server_error[240];
  char peer_error[kMaxPeers][240];
  bool syscalls_uncounted;  // by some process of the session
  int server_mark_count;
  uint64_t deadline_ns;     // of the current round, set before the clients start it
  Costs* server_marks;      // 2 per round: its start and its end
  PeerRound* peer_rounds;   // [round][peer]
  uint64_t* samples_ns;     // [round][peer][round trip]
};

void WaitForEnd(int control_fd) {
  char byte;
  for (;;) {
    ssize_t count = read(control_fd, &byte, 1);
    if (count == 0 || (count < 0 && errno != EINTR)) return;
    if (count == 1 && server_marks && *server_mark_count < server_mark_room)
      server_marks[(*server_mark_count)++] = ProcessCosts();
  }
}

Session::Session(System* system, const SessionConfig& config) : system_(system), config_(config) {
  size_t rounds = static_cast<size_t>(config.rounds), peers = static_cast<size_t>(config.peers);
  size_t marks_offset = sizeof(Shared);
  size_t peers_offset = marks_offset + sizeof(Costs) * 2 * rounds;
  size_t samples_offset = peers_offset + sizeof(PeerRound) * rounds * peers;
  shared_bytes_ = samples_offset + sizeof(uint64_t) * rounds * peers * static_cast<size_t>(config.max_round_trips);
  void* memory = mmap(nullptr, shared_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (config.peers > kMaxPeers || memory == MAP_FAILED) {
    error_ = "cannot set the session up";
    return;
  }
  shared_ = static_cast<Shared*>(memory);
  std::memset(shared_, 0, sizeof(Shared));
  auto* bytes = static_cast<char*>(memory);
  shared_->server_marks = reinterpret_cast<Costs*>(bytes + marks_offset);
  shared_->peer_rounds = reinterpret_cast<PeerRound*>(bytes + peers_offset);
  shared_->samples_ns = reinterpret_cast<uint64_t*>(bytes + samples_offset);
  ports_ = FreePorts(*system, config.peers);
  StartServer();
  if (error_.empty()) StartClients();
}

Session::~Session() {
  Stop();
  if (shared_) munmap(shared_, shared_bytes_);
}

void Session::StartServer() {
  int control[2];
  if (pipe(control) != 0) {
    error_ = "cannot make a pipe";
    return;
  }
  server_ = fork();
  if (server_ == 0) {
    CloseInheritedExcept({control[0]});
    if (!CountThisProcess()) shared_->syscalls_uncounted = true;
    server_marks = shared_->server_marks;
    server_mark_count = &shared_->server_mark_count;
    server_mark_room = 2 * config_.rounds;
    std::snprintf(shared_->server_error, sizeof(shared_->server_error), "%s",
                  system_->Serve(ports_, control[0]).c_str());
    _exit(1);
  }
  close(control[0]);
  control_fd_ = control[1];
  if (!WaitUntilListening(ports_, server_))
    error_ = "the server did not listen on port " + std::to_string(ports_[0]) + ": " + shared_->server_error;
}

void Session::StartClients() {
  int done[2];
  if (pipe(done) != 0) {
    error_ = "cannot make a pipe";
    return;
  }
  // A pipe to each client: a byte in a pipe shared by all would wake them one after another.
  for (int peer = 0; peer < config_.peers; ++peer) {
    int go[2];
    if (pipe(go) != 0) break;
    pid_t client = fork();
    if (client < 0) break;
    if (client == 0) {
      CloseInheritedExcept({go[0], done[1]});
      go_fd_ = go[0];
      done_fd_ = done[1];
      if (!CountThisProcess()) shared_->syscalls_uncounted = true;
      _exit(RunClient(peer));
    }
    close(go[0]);
    go_fds_.push_back(go[1]);
    clients_.push_back(client);
  }
  close(done[1]);
  done_fd_ = done[0];
  int warm = 0;
  char signal;
  while (warm < config_.peers && read(done_fd_, &signal, 1) == 1 && signal == 'r') ++warm;
  if (warm < config_.peers) error_ = FirstPeerError();
}

int Session::RunClient(int peer) {
  std::string error;
  BenchFrame frame(config_.payload_size);
  int port = ports_[system_->PortPerPeer() ? peer : 0];
  std::unique_ptr<Connection> connection = ConnectWithRetry(system_, port, &error);
  bool ok = connection != nullptr;
  for (int i = 0; ok && i < config_.warmup; ++i) ok = RoundTripChecked(connection.get(), frame, &error);
  char signal = ok ? 'r' : 'x';
  ok = write(done_fd_, &signal, 1) == 1 && ok;
  for (int round = 0; ok && round < config_.rounds; ++round) {
    if (read(go_fd_, &signal, 1) != 1) break;  // the session ends early
    size_t index = static_cast<size_t>(round) * static_cast<size_t>(config_.peers) + static_cast<size_t>(peer);
    PeerRound& record = shared_->peer_rounds[index];
    uint64_t* samples = shared_->samples_ns + index * static_cast<size_t>(config_.max_round_trips);
    uint64_t deadline = shared_->deadline_ns;
    record.start = ProcessCosts();
    record.start_ns = NowNs();
    uint64_t now = record.start_ns;
    int count = 0;
    while (ok && count < config_.max_round_trips && (count == 0 || now < deadline)) {
      Reply reply = connection->RoundTrip(frame, &error);
      uint64_t ended = NowNs();
      samples[count++] = ended - now;
      now = ended;
      ok = reply.length == frame.wire.size();
      if (!ok && error.empty()) error = "a reply has the wrong length";
    }
    record.round_trips = count;
    record.end_ns = now;
    record.end = ProcessCosts();
    signal = ok ? 'd' : 'x';
    ok = write(done_fd_, &signal, 1) == 1 && ok;
  }
  // The last reply is checked whole; the timed ones by length only, to keep checks out of the timing.
  if (ok) ok = RoundTripChecked(connection.get(), frame, &error);
  if (!ok) std::snprintf(shared_->peer_error[peer], sizeof(shared_->peer_error[peer]), "%s", error.c_str());
  return ok ? 0 : 1;
}

bool Session::RunRound() {
  if (!error_.empty() || rounds_run_ >= config_.rounds) return false;
  char mark = 'm', go = 'g';
  bool ok = write(control_fd_, &mark, 1) == 1;
  shared_->deadline_ns = NowNs() + config_.round_ns;
  for (int fd : go_fds_) ok = ok && write(fd, &go, 1) == 1;
  int done = 0;
  char signal;
  while (ok && done < config_.peers && read(done_fd_, &signal, 1) == 1 && signal == 'd') ++done;
  ok = ok && done == config_.peers && write(control_fd_, &mark, 1) == 1;
  ++rounds_run_;
  if (!ok) error_ = FirstPeerError();
  return ok;
}

std::vector<RoundResult> Session::Finish() {
  Stop();
  std::vector<RoundResult> results;
  if (!error_.empty()) return results;
  if (shared_->server_mark_count < 2 * rounds_run_) {
    error_ = "the server did not record its costs";
    return results;
  }
  size_t peers = static_cast<size_t>(config_.peers), room = static_cast<size_t>(config_.max_round_trips);
  for (size_t round = 0; round < static_cast<size_t>(rounds_run_); ++round) {
    RoundResult result;
    for (size_t peer = 0; peer < peers; ++peer) {
      const PeerRound& record = shared_->peer_rounds[round * peers + peer];
      const uint64_t* samples = shared_->samples_ns + (round * peers + peer) * room;
      result.samples_ns.insert(result.samples_ns.end(), samples, samples + record.round_trips);
      if (record.end_ns > record.start_ns)
        result.messages_per_s += record.round_trips * 1e9 / static_cast<double>(record.end_ns - record.start_ns);
      result.client_cpu_ns += record.end.cpu_ns - record.start.cpu_ns;
      result.client_syscalls += record.end.syscalls - record.start.syscalls;
    }
    const Costs* marks = shared_->server_marks + 2 * round;
    result.server_cpu_ns = marks[1].cpu_ns - marks[0].cpu_ns;
    result.server_syscalls = marks[1].syscalls - marks[0].syscalls;
    result.syscalls_counted = !shared_->syscalls_uncounted;
    results.push_back(std::move(result));
  }
  return results;
}

std::string Session::FirstPeerError() const {
  for (int peer = 0; peer < config_.peers; ++peer)
    if (shared_->peer_error[peer][0]) return shared_->peer_error[peer];
  return "a client failed";
}

// Closing the go pipes ends the clients (after their check of a last reply), closing the
// control pipe the server.
void Session::Stop() {
  for (int fd : go_fds_) close(fd);
  go_fds_.clear();
  bool clients_passed = true;
  for (pid_t client : clients_) clients_passed = Reap(client) && clients_passed;
  clients_.clear();
  if (done_fd_ >= 0) close(done_fd_);
  done_fd_ = -1;
  if (control_fd_ >= 0) close(control_fd_);
  control_fd_ = -1;
  bool server_passed = server_ <= 0 || Reap(server_);
  server_ = -1;
  if (!error_.empty()) return;
  if (!clients_passed) error_ = FirstPeerError();
  else if (!server_passed) error_ = "the server ended with a failure";
}

}  // namespace bench
