// SPDX-License-Identifier: Apache-2.0
// Export-sequence fuzzer of the network library (Linux): every export, driven from several
// host threads in an order made from a seed, with peers of the fuzzer's own on loopback
// (well-behaved, hostile, slow), stops, unloads and reloads, a lowered descriptor limit and
// delays. Each sequence runs in a child process, so a crash or a sanitizer report is a
// failure of that seed, printed with its steps, not the fuzzer's end.
//
// What each step checks: the export's result is the one the library promises for the state
// the sequence has made; every reply is the request it answers, as the callback transforms
// it (every byte after the length field inverted; each request names its peer and its
// sequence number, so bytes of another peer or stale memory show); a frame shorter than the
// header sees zeros past its end; a stop or an unload ends every ServerStartUp and every
// blocked ClientRecivePacket, and every connection of the library's servers; after each
// unload the descriptors (/proc/self/fd) and threads (/proc/self/task) are what they were
// before the load, and the unload logged no thread still inside.
//
// Two things POSIX hosts do to their processes and threads: a fork, from any host thread
// while others are inside exports (or while a peer's frame is being served, or from inside
// the packet callback, whose child returns into its copy of the library), after which
// the child runs a short sequence of its own (serve, connect, send and receive, stop, end
// the client, then unload, exit or _exit) checked as in any process and reported through a
// pipe, and the parent's servers, connections, blocked receive and replies must be as
// before; and pthread_cancel of a host thread blocked in ClientRecivePacket, ServerStartUp,
// ClientNetConnect or ClientSendPacket, which must end that thread alone: the library's
// later calls work and its unload finds nobody inside.
//
//   quenlink_export_fuzz [--seeds FIRST:LAST | --seconds S [--first N]] [--length N]
//   quenlink_export_fuzz --seed N [--steps N] [--length N] [--repeat N]  (replays one sequence)
// A sequence is the same on every replay; whether a race in the library goes wrong in it may
// not be: --repeat runs each seed that many times.
// Exits 1 when any sequence failed.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/frame.h"
#include "host/host_support.h"
#include "host/listening.h"
#include "host/quenlink_api.h"
#include "log/location.h"
#include "tests/common/cancel_under_asan.h"
#include "tests/common/log_texts.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kHeader = QUENLINK_HEADER_SIZE;
constexpr std::uint32_t kMaxFrame = QUENLINK_MAX_FRAME;
constexpr std::uint32_t kTableSize = 16;
constexpr int kReplySeconds = 20;   // a reply, an export's return
constexpr int kEndSeconds = 12;     // what a stop or an unload must end (the unload waits up to 5 s)
constexpr int kChildSeconds = 240;  // a whole sequence
constexpr int kForkCallSeconds = 10;   // an export in a fork's child

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckAtExit = true;
#else
constexpr bool kLeakCheckAtExit = false;
#endif
// ThreadSanitizer keeps the parent's threads in its table after a fork and ends a child
// whose new thread gets one of their ids; GCC 12's AddressSanitizer holds none of its
// allocator's locks across a fork, so a child's new thread (whose start frees memory) may
// wait for good on one a parent's thread held at the fork. Under either a fork's child
// makes no threads (its calls run on its one thread, under the child's deadline) and
// neither serves nor blocks.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kThreadsAfterFork = false;
#else
constexpr bool kThreadsAfterFork = true;
#endif
// GCC 12's ThreadSanitizer counts a thread inside a blocking call (poll, recv, connect) as
// ignoring interceptors until the call returns; a cancel's unwind out of the call skips
// that end, so the locks the thread takes on its way out are not seen and whatever it
// touches under them is reported as a race. Under it a cancel step does nothing (the
// sequence is the same as in the other builds).
#if defined(__SANITIZE_THREAD__)
constexpr bool kCancels = false;
#else
constexpr bool kCancels = true;
#endif
// GCC 12's ThreadSanitizer ends a thread's own state when its routine returns, and the exit
// the C library runs after the routine of a forked child's last thread then crashes in its
// allocator; a child forked in the callback ends that way when it has no threads of its own.
// Under it a fork in the callback is a fork while that peer's frame is served.
#if defined(__SANITIZE_THREAD__)
constexpr bool kForksInCallbacks = false;
#else
constexpr bool kForksInCallbacks = true;
#endif
// A fork's child, start to end: without threads of its own its calls are a few connects.
constexpr int kForkChildSeconds = kThreadsAfterFork ? 60 : 20;

}  // namespace

#if defined(__SANITIZE_THREAD__)
// A child forked from a process with threads starts threads of its own (a host's worker
// serves): ThreadSanitizer ends such a child unless told not to.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

// ---------------------------------------------------------------- randomness

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) { Next(); }
  std::uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(Next() % n); }
  bool Percent(std::uint32_t p) { return Below(100) < p; }

 private:
  std::uint64_t state_;
};

// ---------------------------------------------------------------- steps

#define STEP_KINDS(X)                                                                                  \
  X(Load) X(Unload) X(StopThenUnload) X(RegisterCallback) X(RegisterNoCallback) X(SetBadListenPort) X(StartServer)       \
  X(StartServerOnTakenPort) X(StopServer) X(Connect) X(Exchange) X(HalfSend) X(Finish) X(Hostile)      \
  X(Leave) X(ClientPort) X(ClientConnect) X(ClientRoundTrip) X(ClientReceiveBlocked) X(SilentAnswer)  \
  X(ClientExit) X(ClientBadCalls) X(Fork) X(Cancel) X(LowerDescriptors) X(RaiseDescriptors)               \
  X(RestoreDescriptors) X(Delay)

enum class Kind {
#define STEP_ENUM(name) k##name,
  STEP_KINDS(STEP_ENUM)
#undef STEP_ENUM
};

const char* KindName(Kind kind) {
  static const char* const names[] = {
#define STEP_NAME(name) #name,
      STEP_KINDS(STEP_NAME)
#undef STEP_NAME
  };
  return names[static_cast<int>(kind)];
}

// a, b, c: the step's choices, read modulo what exists when it runs (a peer, a server).
struct Step {
  Kind kind;
  std::uint32_t a = 0, b = 0, c = 0;
};

// Frame sizes a peer sends: the empty frame, small, 64 KiB, the largest, and shorter than
// the header (the server answers those too).
enum SizeClass : std::uint32_t { kEmpty, kSmall, kMedium, kLargest, kShort, kSizeClasses };
const char* const kSizeNames[] = {"110 B", "small", "64 KiB", "2 MiB", "shorter than the header"};
enum SendMode : std::uint32_t { kWhole, kByteAtATime, kInParts, kSendModes };
const char* const kModeNames[] = {"whole", "a byte at a time", "in parts with stalls"};
enum HostileKind : std::uint32_t { kGarbage, kLengthBelowFour, kOversize, kOversizeFilled, kTwoFrames, kNeverReads, kHostileKinds };
const char* const kHostileNames[] = {"random bytes", "length field below 4", "length above the buffer, header only",
                                     "length above the buffer, buffer filled", "two frames at once",
                                     "2 MiB frame, never reads the reply"};
enum LeaveKind : std::uint32_t { kCloseAndWait, kReset, kClose, kLeaveKinds };
const char* const kLeaveNames[] = {"closes its side and waits for the server's close", "resets", "closes"};
enum ClientTarget : std::uint32_t { kToServer, kToSilent, kToClosed, kToBadValue, kClientTargets };
const char* const kTargetNames[] = {"a server", "a listener that never answers", "a closed port", "a value out of range"};
// The moment of a fork: between the parent's steps, while one of its peers is served,
// while a host thread sends a frame through the client and waits for the reply (where no
// server answers the client, while a host thread waits in ClientRecivePacket), or in the
// callback that serves a peer's frame (without a callback or a peer to serve: between steps).
enum ForkMoment : std::uint32_t { kBetweenSteps, kDuringAnExchange, kDuringARoundTrip, kInACallback, kForkMoments };
const char* const kMomentNames[] = {"between steps", "while a peer's frame is served",
                                    "during the client's round trip (or its blocked receive)",
                                    "in the callback serving a peer's frame"};
// The blocking export a cancelled host thread is in.
enum CancelTarget : std::uint32_t { kInReceive, kInServerStartUp, kInConnect, kInSend, kCancelTargets };
const char* const kCancelNames[] = {"ClientRecivePacket", "ServerStartUp", "ClientNetConnect to a full queue",
                                    "ClientSendPacket to a peer that never reads"};

// A fork's child: a few actions of its own, then its end. An action whose precondition
// does not hold when it comes is left out.
enum ChildAction : std::uint32_t { kChildServe, kChildConnect, kChildSendReceive, kChildReceiveBlocked, kChildStop, kChildClientExit, kChildActions };
const char* const kChildActionNames[] = {"Serve", "Connect", "SendReceive", "ReceiveBlocked", "Stop", "ClientExit"};
enum ChildEnd : std::uint32_t { kChildUnload, kChildExit, kChildQuickExit };
const char* const kChildEndNames[] = {"unload", "exit", "_exit"};

struct ChildPlan {
  std::vector<ChildAction> actions;
  ChildEnd end = kChildUnload;
};

ChildPlan MakeChildPlan(std::uint32_t seed) {
  Random r(seed * 7919ull + 17);
  static const std::uint32_t weights[kChildActions] = {3, 4, 3, 3, 2, 2};
  ChildPlan plan;
  for (std::uint32_t i = 0, n = 1 + r.Below(4); i < n; ++i) {
    std::uint32_t pick = r.Below(17), k = 0;
    while (pick >= weights[k]) pick -= weights[k++];
    if (!kThreadsAfterFork && (k == kChildServe || k == kChildReceiveBlocked || k == kChildStop))
      k = k == kChildServe ? kChildConnect : k == kChildStop ? kChildClientExit : kChildSendReceive;
    plan.actions.push_back(static_cast<ChildAction>(k));
  }
  std::uint32_t end = r.Below(100);
  // exit() under LeakSanitizer checks for leaks, which in a child forked from a process
  // with threads may hang or take the parent's threads' memory for leaks; under
  // ThreadSanitizer it reports the parent's finished threads as leaked.
  bool exit_checks = kLeakCheckAtExit || !kThreadsAfterFork;
  plan.end = end < 50 || (end < 75 && exit_checks) ? kChildUnload : end < 75 ? kChildExit : kChildQuickExit;
  return plan;
}

std::string DescribePlan(const ChildPlan& plan) {
  std::string text;
  for (ChildAction a : plan.actions) text += std::string(kChildActionNames[a]) + ", ";
  return text + "then " + kChildEndNames[plan.end];
}

std::string Describe(const Step& s) {
  char text[300];
  switch (s.kind) {
    case Kind::kConnect: snprintf(text, sizeof text, "Connect %u peer(s) to server %u", s.b, s.a); break;
    case Kind::kExchange:
      snprintf(text, sizeof text, "Exchange peer %u: %s frame, sent %s", s.a, kSizeNames[s.b % kSizeClasses],
               kModeNames[s.c % kSendModes]);
      break;
    case Kind::kHalfSend: snprintf(text, sizeof text, "HalfSend peer %u: part of a %s frame", s.a, kSizeNames[s.b % kSizeClasses]); break;
    case Kind::kFinish: snprintf(text, sizeof text, "Finish peer %u's half-sent frame", s.a); break;
    case Kind::kHostile: snprintf(text, sizeof text, "Hostile peer %u: %s", s.a, kHostileNames[s.b % kHostileKinds]); break;
    case Kind::kLeave: snprintf(text, sizeof text, "Leave peer %u: %s", s.a, kLeaveNames[s.b % kLeaveKinds]); break;
    case Kind::kClientPort: snprintf(text, sizeof text, "ClientSetConnectPort to %s %u", kTargetNames[s.a % kClientTargets], s.b); break;
    case Kind::kClientRoundTrip: snprintf(text, sizeof text, "ClientRoundTrip: %s frame, host thread %u", kSizeNames[s.a % kShort], s.c); break;
    case Kind::kSilentAnswer: snprintf(text, sizeof text, "SilentAnswer with %u bytes", 1 + s.a % 1000); break;
    case Kind::kLowerDescriptors: snprintf(text, sizeof text, "LowerDescriptors to open + %u", s.a); break;
    case Kind::kRaiseDescriptors: snprintf(text, sizeof text, "RaiseDescriptors to open + %u", s.a); break;
    case Kind::kDelay: snprintf(text, sizeof text, "Delay %u ms", s.a); break;
    case Kind::kFork:
      snprintf(text, sizeof text, "Fork on host thread %u %s; the child: %s", s.c, kMomentNames[s.b % kForkMoments],
               DescribePlan(MakeChildPlan(s.a)).c_str());
      break;
    case Kind::kCancel: snprintf(text, sizeof text, "Cancel a host thread in %s", kCancelNames[s.a % kCancelTargets]); break;
    case Kind::kStopServer: case Kind::kClientConnect: case Kind::kClientExit:
      snprintf(text, sizeof text, "%s on host thread %u", KindName(s.kind), s.c);
      break;
    default: snprintf(text, sizeof text, "%s", KindName(s.kind));
  }
  return text;
}

// What the generator believes the sequence has made; only to weight the next step.
struct Outline {
  bool loaded = false;
  int servers = 0;
  bool started_in_load = false;
  int peers = 0;
  bool client = false, receiving = false;
  bool lowered = false;
};

std::uint32_t PeerCount(Random& r) {
  std::uint32_t roll = r.Below(100);
  if (roll < 55) return 1;
  if (roll < 75) return 2 + r.Below(14);
  return roll < 90 ? kTableSize : kTableSize + 1;
}

std::uint32_t Weight(Kind kind, const Outline& o) {
  bool peers = o.peers > 0;
  switch (kind) {
    case Kind::kLoad: return o.loaded ? 0 : 100;
    case Kind::kUnload: return o.loaded ? 3 + (o.receiving ? 10 : 0) + (o.servers > 0 ? 4 : 0) : 0;
    case Kind::kStopThenUnload: return o.loaded && o.servers > 0 ? 3 : 0;
    case Kind::kRegisterCallback: return 3;
    case Kind::kRegisterNoCallback: return 1;
    case Kind::kSetBadListenPort: return 1;
    case Kind::kStartServer: return o.servers < 2 ? 14 : 0;
    case Kind::kStartServerOnTakenPort: return o.servers < 2 ? 1 : 0;
    case Kind::kStopServer: return o.servers > 0 ? 4 : 1;
    case Kind::kConnect: return o.servers > 0 ? 16 : 0;
    case Kind::kExchange: return peers ? 20 : 0;
    case Kind::kHalfSend: case Kind::kFinish: return peers ? 3 : 0;
    case Kind::kHostile: return peers ? 5 : 0;
    case Kind::kLeave: return peers ? 9 : 0;
    case Kind::kClientPort: return 6;
    case Kind::kClientConnect: return 7;
    case Kind::kClientRoundTrip: return o.client ? 8 : 0;
    case Kind::kClientReceiveBlocked: return o.client && !o.receiving ? 6 : 0;
    case Kind::kSilentAnswer: return o.receiving ? 2 : 0;
    case Kind::kClientExit: return 3;
    case Kind::kClientBadCalls: return 1;
    case Kind::kFork: return o.loaded ? 3 + (o.client ? 3 : 0) + (o.receiving ? 6 : 0) : 0;
    case Kind::kCancel: return o.loaded && (o.receiving || o.servers > 0 || o.client) ? 2 : 0;
    // A limit lowered before a load's first start is the case that needs it most.
    case Kind::kLowerDescriptors: return o.lowered ? 0 : (o.started_in_load ? 2 : 6);
    case Kind::kRaiseDescriptors: return o.lowered ? 3 : 0;
    case Kind::kRestoreDescriptors: return o.lowered ? 5 : 0;
    case Kind::kDelay: return 3;
  }
  return 0;
}

void Advance(const Step& s, Outline* o) {
  switch (s.kind) {
    case Kind::kLoad: *o = Outline{true, 0, false, 0, false, false, o->lowered}; break;
    case Kind::kUnload: case Kind::kStopThenUnload: o->loaded = false; o->servers = o->peers = 0; o->client = o->receiving = false; break;
    case Kind::kStartServer: ++o->servers; o->started_in_load = true; break;
    case Kind::kStartServerOnTakenPort: o->started_in_load = true; break;
    case Kind::kStopServer: o->servers = 0; o->peers = 0; o->receiving = false; break;
    case Kind::kConnect: o->peers += static_cast<int>(s.b); break;
    case Kind::kLeave: o->peers = std::max(0, o->peers - 1); break;
    case Kind::kClientConnect: o->client = true; o->receiving = false; break;
    case Kind::kClientReceiveBlocked: o->receiving = true; break;
    case Kind::kSilentAnswer: case Kind::kClientExit: o->receiving = false; o->client = s.kind != Kind::kClientExit; break;
    case Kind::kCancel:  // which export it cancels is decided when it runs: the guess is the likeliest
      if (o->receiving) o->receiving = false;
      else if (o->servers > 0) o->servers = o->peers = 0;
      break;
    case Kind::kLowerDescriptors: o->lowered = true; break;
    case Kind::kRestoreDescriptors: o->lowered = false; break;
    default: break;
  }
}

Step MakeStep(Kind kind, Random& r) {
  Step s{kind};
  s.a = r.Below(1000);
  s.b = r.Below(1000);
  s.c = r.Below(3);  // host thread: 0 the driver, else a thread of its own
  switch (kind) {
    case Kind::kConnect: s.b = PeerCount(r); break;
    case Kind::kExchange: case Kind::kHalfSend: {
      std::uint32_t roll = r.Below(100);  // sizes: the largest and the short ones are where faults live
      s.b = roll < 15 ? kEmpty : roll < 45 ? kSmall : roll < 55 ? kMedium : roll < 75 ? kLargest : kShort;
      s.c = r.Below(100) < 70 ? kWhole : r.Below(2) ? kByteAtATime : kInParts;
      break;
    }
    case Kind::kLeave: s.b = r.Below(100) < 55 ? kCloseAndWait : r.Below(2) ? kReset : kClose; break;
    case Kind::kClientPort: s.a = r.Below(100) < 40 ? kToServer : r.Below(100) < 60 ? kToSilent : r.Below(2) ? kToClosed : kToBadValue; break;
    case Kind::kLowerDescriptors: { static const std::uint32_t headroom[] = {0, 1, 1, 2, 3, 5, 8, 16}; s.a = headroom[r.Below(8)]; break; }
    case Kind::kRaiseDescriptors: s.a = 4u << r.Below(5); break;
    case Kind::kDelay: s.a = r.Below(40); break;
    case Kind::kFork: s.b = r.Below(kForkMoments); break;
    default: break;
  }
  return s;
}

std::vector<Step> Generate(std::uint64_t seed, int length) {
  Random r(seed);
  std::vector<Step> steps;
  Outline o;
  constexpr int kKinds = static_cast<int>(Kind::kDelay) + 1;
  while (static_cast<int>(steps.size()) < length) {
    std::uint32_t total = 0, weights[kKinds];
    for (int k = 0; k < kKinds; ++k) total += weights[k] = Weight(static_cast<Kind>(k), o);
    std::uint32_t pick = r.Below(total);
    int k = 0;
    while (pick >= weights[k]) pick -= weights[k++];
    Step s = MakeStep(static_cast<Kind>(k), r);
    Advance(s, &o);
    steps.push_back(s);
    if (s.kind == Kind::kLoad && r.Percent(85)) steps.push_back(Step{Kind::kRegisterCallback});
  }
  steps.resize(static_cast<std::size_t>(length));
  return steps;
}

// ---------------------------------------------------------------- the child's report

int g_report = -1;  // the pipe to the parent

void Report(char type, const char* format, va_list args) {
  char line[1024];
  line[0] = type;
  line[1] = ' ';
  int n = vsnprintf(line + 2, sizeof line - 3, format, args);
  n = std::min<int>(n, static_cast<int>(sizeof line) - 3) + 2;
  for (int i = 2; i < n; ++i)
    if (line[i] == '\n') line[i] = ' ';
  line[n++] = '\n';
  ssize_t ignored = write(g_report, line, static_cast<size_t>(n));
  (void)ignored;
}

void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Report('N', format, args);
  va_end(args);
}

// A failed check: "[class] what"; the child ends at once (threads may still be inside the
// library, and a destructor now would only add a second fault).
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Report('F', format, args);
  va_end(args);
  _exit(3);
}

// ---------------------------------------------------------------- frames and the callback

void PutLength(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
using frame::ReadLe32;

std::atomic<long> g_stale_requests{0};

// A fork the callback makes at its next frame (kInACallback), on a connection thread.
class Runner;
struct CallbackFork {
  std::atomic<bool> armed{false};
  std::atomic<pid_t> child{0};  // 0 until the callback forked; -1 when the fork failed
  Runner* runner = nullptr;     // the rest is set before it is armed
  ChildPlan plan;
  int report[2] = {-1, -1};
};
CallbackFork g_callback_fork;
void ForkInTheCallback();

// The host's callback. The reply is the request with every byte after the length field
// inverted. A host reads the whole header, and trusts payload_size: for a frame shorter
// than the header, bytes past its end must be zeros; when they are not, this callback does
// what such a host does and answers with the header and the payload payload_size names,
// which the peer sees as a reply that is not its own.
int TransformingCallback(std::uint8_t* buffer) {
  if (g_callback_fork.armed.load(std::memory_order_relaxed) && g_callback_fork.armed.exchange(false)) ForkInTheCallback();
  std::uint32_t length = ReadLe32(buffer);
  if (length < kHeader) {
    bool zeros = std::all_of(buffer + length, buffer + kHeader, [](std::uint8_t b) { return b == 0; });
    if (!zeros) {
      ++g_stale_requests;
      PutLength(buffer, kHeader + std::min<std::uint32_t>(ReadLe32(buffer + 98), QUENLINK_MAX_PAYLOAD));
      return 0;
    }
  }
  frame::InvertAfterLengthField(buffer);
  return 0;
}

// A request frame of `length` bytes naming its sender and its number: "QF:<who>:<seq>:"
// at the start of the header data, then bytes from a generator seeded by both.
std::string RequestFrame(const std::string& who, std::uint32_t sequence, std::uint32_t length) {
  std::string frame(std::max<std::uint32_t>(length, kHeader), '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(&frame[0]);
  PutLength(bytes, length);
  char tag[40];
  int n = snprintf(tag, sizeof tag, "QF:%s:%u:", who.c_str(), sequence);
  Random fill(std::hash<std::string>()(who) * 31 + sequence);
  for (std::size_t i = 4; i < frame.size(); i += 8) {
    std::uint64_t v = fill.Next();
    std::memcpy(bytes + i, &v, std::min<std::size_t>(8, frame.size() - i));
  }
  // Also at the header data's end, where a later short frame does not overwrite it.
  std::memcpy(bytes + 4, tag, static_cast<size_t>(n));
  std::memcpy(bytes + 98 - n, tag, static_cast<size_t>(n));
  PutLength(bytes + 98, length >= kHeader ? length - kHeader : 0);
  frame.resize(length);
  return frame;
}

std::uint32_t FrameLength(std::uint32_t size_class, Random& r) {
  switch (size_class % kSizeClasses) {
    case kEmpty: return kHeader;
    case kSmall: return kHeader + 1 + r.Below(2000);
    case kMedium: return kHeader + 65536;
    case kLargest: return kMaxFrame;
    default: return 4 + r.Below(kHeader - 4);
  }
}

// The tags ("QF:...:") a reply carries, as sent or inverted: who its bytes came from.
std::string TagsIn(const std::string& bytes) {
  std::string found;
  for (int inverted = 0; inverted < 2; ++inverted) {
    std::string text = inverted ? frame::InvertedAfterLengthField("    " + bytes).substr(4) : bytes;
    for (std::size_t at = text.find("QF:"); at != std::string::npos && found.size() < 200; at = text.find("QF:", at + 3)) {
      std::size_t end = text.find(':', text.find(':', at + 3) + 1);
      if (end == std::string::npos || end - at > 30) continue;
      found += (found.empty() ? "" : ", ") + text.substr(at, end - at + 1) + (inverted ? " (inverted)" : "");
    }
  }
  return found.empty() ? "none" : found;
}

// Where the bytes of a wrong reply came from, for the failure's class.
const char* Source(const std::string& tags, const std::string& own) {
  std::size_t at = 0;
  bool others = false;
  while ((at = tags.find("QF:", at)) != std::string::npos) {
    std::size_t end = tags.find(':', tags.find(':', at + 3) + 1);
    if (tags.compare(at, end - at + 1, own) != 0 && tags.compare(at, own.size(), own) != 0) others = true;
    at = end;
  }
  if (others) return "another peer's bytes";
  return tags == "none" ? "stale memory" : "its own earlier bytes";
}

// ---------------------------------------------------------------- the fuzzer's own sockets

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd p = {fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(std::min(left, 1000L)));
    if (n > 0) return true;
  }
}

Clock::time_point In(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

bool SendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to `count` bytes; fewer when the connection ended or the deadline passed.
// `ended` tells which.
std::string ReceiveUpTo(int fd, std::size_t count, Clock::time_point deadline, bool* ended) {
  std::string bytes;
  *ended = false;
  char buffer[65536];
  while (bytes.size() < count) {
    if (!WaitFor(fd, POLLIN, deadline)) return bytes;
    ssize_t n = recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      *ended = true;
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// True when the connection ends before the deadline; what arrives meanwhile is dropped.
bool EndsBy(int fd, Clock::time_point deadline, std::size_t* drained = nullptr) {
  bool ended = false;
  std::size_t total = 0;
  while (!ended) {
    std::string got = ReceiveUpTo(fd, 1 << 20, deadline, &ended);
    total += got.size();
    if (!ended && got.size() < (1u << 20)) break;
  }
  if (drained) *drained = total;
  return ended;
}

int Socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_in Loopback(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to a port the system picks; listening when asked. -1 when no descriptor.
int BoundSocket(bool listening, int* port) {
  int fd = Socket();
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(0);
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && listen(fd, 64) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

using host::FreePort;

// -1 with errno set when it failed or did not complete in time (ETIMEDOUT).
int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(port);
  int error = 0;
  socklen_t length = sizeof error;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) error = errno;
    else if (!WaitFor(fd, POLLOUT, In(kReplySeconds))) error = ETIMEDOUT;
    else getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  }
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void ResetAndClose(int fd) {
  linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// ---------------------------------------------------------------- the process's counts

// Counted through descriptors opened before the first load, so a count needs no new
// descriptor while the limit is lowered.
int g_fd_dir = -1, g_task_dir = -1, g_tcp = -1, g_log = -1;

// The library's log (beside this executable), read on from where the last read ended.
class LogCursor {
 public:
  void SkipToEnd() {
    offset_ = g_log < 0 ? 0 : lseek(g_log, 0, SEEK_END);
    partial_.clear();
    accepts_ = addresses_in_use_ = unload_errors_ = 0;
  }
  // Connections taken since SkipToEnd.
  long Accepts() {
    Read();
    return accepts_;
  }
  // Binds the system refused since SkipToEnd because another socket holds the port (a
  // connection of another program may hold it for a moment without listening on it).
  long AddressesInUse() {
    Read();
    return addresses_in_use_;
  }
  // Errors an unload logged since SkipToEnd (a thread still inside when its wait ran out).
  long UnloadErrors() {
    Read();
    return unload_errors_;
  }
  // What a fork's child logged in the same file is not this process's.
  void Exclude(long accepts, long unload_errors) {
    Read();
    accepts_ -= accepts;
    unload_errors_ -= unload_errors;
  }

 private:
  void Read() {
    static const std::string accepted = log_texts::Fill(log_texts::kAcceptSuccessful);
    static const std::string in_use = log_texts::Fill(log_texts::kBindFailedWithError, 10048);
    static const std::string unload_error = log_texts::Error(log_texts::scope::kUnloadQuenlink, "");
    char buffer[65536];
    for (ssize_t n; g_log >= 0 && (n = pread(g_log, buffer, sizeof buffer, offset_)) > 0;) {
      offset_ += n;
      partial_.append(buffer, static_cast<size_t>(n));
      std::size_t end = partial_.rfind('\n');
      if (end == std::string::npos) continue;
      accepts_ += Occurrences(accepted, end);
      addresses_in_use_ += Occurrences(in_use, end);
      unload_errors_ += Occurrences(unload_error, end);
      partial_.erase(0, end + 1);
    }
  }
  long Occurrences(const std::string& text, std::size_t end) const {
    long count = 0;
    for (std::size_t at = partial_.find(text); at != std::string::npos && at < end; at = partial_.find(text, at + 1))
      ++count;
    return count;
  }

  off_t offset_ = 0;
  std::string partial_;
  long accepts_ = 0, addresses_in_use_ = 0, unload_errors_ = 0;
};

long CountEntries(int dir) {
  char buffer[8192];
  long count = 0;
  lseek(dir, 0, SEEK_SET);
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) return count;
    for (long at = 0; at < n;) {
      auto* entry = reinterpret_cast<dirent*>(buffer + at);
      if (entry->d_name[0] != '.') ++count;
      at += entry->d_reclen;
    }
  }
}
long OpenDescriptors() { return CountEntries(g_fd_dir); }
long Threads() { return CountEntries(g_task_dir); }

std::string DescriptorTargets() {
  std::string text;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "?";
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char path[300], target[256];
    snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(path, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    text += std::string(e->d_name) + "->" + target + " ";
  }
  closedir(dir);
  return text;
}

// The names in a folder, bytes outside printable ASCII as \xNN.
std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  closedir(dir);
  return names;
}

std::string Printable(const std::string& name) {
  std::string text;
  for (unsigned char c : name) {
    char escaped[8];
    snprintf(escaped, sizeof escaped, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
    text += escaped;
  }
  return text;
}

// True when something listens on the port (the IPv4 table of this network namespace).
bool Listening(int port) {
  std::string table;
  char buffer[65536];
  lseek(g_tcp, 0, SEEK_SET);
  for (ssize_t n; (n = read(g_tcp, buffer, sizeof buffer)) > 0;) table.append(buffer, static_cast<size_t>(n));
  char wanted[8];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  std::size_t at = table.find('\n');  // past the title line
  for (std::size_t end; at != std::string::npos && (end = table.find('\n', at + 1)) != std::string::npos; at = end) {
    char local[64], state[8];
    if (sscanf(table.c_str() + at + 1, "%*d: %63s %*s %7s", local, state) != 2) continue;
    std::string l = local;
    if (l.size() > 5 && l.compare(l.size() - 5, 5, wanted) == 0 && std::strcmp(state, "0A") == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------- host calls

// An export running on a host thread of its own (a POSIX thread, so that it can be
// cancelled); the fuzzer waits for it with a deadline.
struct HostCall {
  std::string name;
  std::function<int()> call;
  pthread_t thread{};
  bool joined = false;
  std::atomic<bool> done{false};
  std::atomic<int> result{-2};

  template <typename F>
  HostCall(std::string export_name, F body) : name(std::move(export_name)), call(body) {
    if (pthread_create(&thread, nullptr, Run, this) != 0) Fail("[fuzzer] no thread for %s", name.c_str());
  }
  ~HostCall() {
    if (!joined) pthread_join(thread, nullptr);
  }
  bool WaitDone(Clock::time_point deadline) {
    while (!done) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pthread_join(thread, nullptr);
    joined = true;
    return true;
  }
  // Cancels the thread and joins it by the deadline: "" when it ended by the cancel, else
  // what it did instead.
  std::string Cancel(Clock::time_point deadline) {
    pthread_cancel(thread);
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count() + 1;
    void* ended_with = nullptr;
    if (pthread_timedjoin_np(thread, &ended_with, &until) != 0) return "it did not end";
    joined = true;
    if (ended_with == PTHREAD_CANCELED) return "";
    return "it returned " + std::to_string(result.load()) + " instead of ending by the cancel";
  }

 private:
  static void* Run(void* self) {
    auto* host = static_cast<HostCall*>(self);
    host->result = host->call();
    host->done = true;
    return nullptr;
  }
};

// Runs an export on the driver (choice 0) or on a new host thread; a call that does not
// return in time is a failure.
template <typename F>
int CallOn(std::uint32_t choice, const char* name, F call) {
  if (choice == 0) return call();
  HostCall host(name, call);
  if (!host.WaitDone(In(kReplySeconds))) Fail("[hang] %s did not return within %d s", name, kReplySeconds);
  return host.result;
}

// ---------------------------------------------------------------- the sequence runner

struct Peer {
  int fd = -1;
  int id = 0;
  int server = 0;          // the slot it connected to
  bool admitted = false;   // the model expects the library to serve it now
  bool usable = true;      // false after hostile bytes or an unread reply: only leaving is checked
  bool may_have_ended = false;  // counted in ended_connections_ already
  std::string rest;        // the unsent part of a half-sent frame
  std::string request;     // the frame the rest belongs to
  std::uint32_t sequence = 0;
  std::string buffer_header = std::string(kHeader, '\0');  // what the server's buffer starts with now
};

struct Server {
  std::unique_ptr<HostCall> call;
  int port = 0;
  bool running = false;  // its accept loop serves
};

enum class ClientState { kNone, kServer, kSilent, kUnknown, kDead };

class Runner {
 public:
  Runner(std::uint64_t seed) : random_(seed ^ 0x5DEECE66Dull) { getrlimit(RLIMIT_NOFILE, &original_limit_); }
  void Run(const std::vector<Step>& steps);

 private:
  void Execute(const Step& s);
  void Load();
  void Unload();
  void StartServer(bool taken_port);
  void StopServer(std::uint32_t thread, bool after_cancel = false);
  void Connect(std::uint32_t slot, std::uint32_t count);
  void Exchange(Peer& peer, std::uint32_t size_class, std::uint32_t mode);
  void ExpectReply(Peer& peer, const std::string& request);
  void HalfSend(Peer& peer, std::uint32_t size_class);
  void Hostile(Peer& peer, std::uint32_t kind);
  void Leave(std::size_t index, std::uint32_t kind);
  void ClientPort(std::uint32_t target, std::uint32_t choice);
  void ClientConnect(std::uint32_t thread);
  void ClientRoundTrip(std::uint32_t size_class, std::uint32_t thread);
  void ClientReceiveBlocked();
  void SilentAnswer(std::uint32_t size);
  void ClientExit(std::uint32_t thread);
  void ClientBadCalls();
  void Fork(const Step& s);
  [[noreturn]] void ForkChild(const ChildPlan& plan, int report, const std::function<void()>& actions_done = {});
  void ReturnIntoTheLibrary(const ChildPlan& plan, int report);
  [[noreturn]] void EndAtTheLastThreadsExit();
  friend void ForkInTheCallback();
  friend void EndTheChildAtExit();
  std::string WaitForForkChild(pid_t child, int report, long* accepts, long* unload_errors);
  void CheckUndisturbed();
  void Cancel(std::uint32_t target);
  bool CancelIn(CancelTarget target);
  void EndByCancel(HostCall& call, const char* what);
  void SetLimit(rlim_t soft);
  void Restore();
  void ExpectReceiveEnds(const char* after, int expected_at_most);
  void EndEveryPeer(const char* after);
  void CloseListeners();
  Peer* PickPeer(std::uint32_t choice);
  int RunningServers() const { return (servers_[0].running ? 1 : 0) + (servers_[1].running ? 1 : 0); }
  bool Admit();
  void ClientConnectionEnds() {
    ended_connections_ += client_on_server_;
    client_on_server_ = false;
  }
  // The server may have closed this peer's connection (or will): its table entry may be
  // free for another peer, so it no longer counts as alive. Counted once per peer.
  void PeerMayHaveEnded(Peer& peer) {
    ended_connections_ += !peer.may_have_ended;
    peer.may_have_ended = true;
  }
  void WaitForAccepts();
  void CheckTable();
  int EnsureListener(int* fd, bool listening);
  int ReservedPort();

  Random random_;
  std::unique_ptr<DynamicLibrary> library_;
  QuenlinkApi api_;
  long fds_before_load_ = 0, threads_before_load_ = 0;
  bool stopped_ = false;         // exit_flag: a stop came in this load
  bool callback_ = false;        // a callback is registered
  bool started_ = false;         // ServerStartUp ran in this load
  bool lowered_ = false;         // the descriptor limit is below the original
  bool lowered_first_start_ = false;
  int cancels_ = 0;              // host threads cancelled in exports in this load
  rlimit original_limit_{};
  Server servers_[2];
  std::vector<Peer> peers_;
  int next_peer_ = 0;
  LogCursor log_;
  long admitted_connections_ = 0;  // connections the library accepts at once, in this load
  long ended_connections_ = 0;     // at most this many of the accepted ones have ended
  std::uint32_t occupied_ = 0;   // connections that may hold a table entry
  bool saturated_ = false;       // the table was full: the accept loop pauses, new peers wait
  ClientState client_ = ClientState::kNone;
  int client_target_ = -1;       // kClientTargets value the connect port names, -1 default port
  bool client_admitted_ = false;
  bool client_on_server_ = false;  // its connection to a server of this load is open
  std::uint32_t client_sequence_ = 0;
  std::unique_ptr<HostCall> receive_;  // a ClientRecivePacket blocked on its connection
  std::vector<char> receive_buffer_ = std::vector<char>(65536);
  bool receive_on_silent_ = false;
  int silent_ = -1, silent_port_ = 0;   // listens, never answers
  int closed_ = -1, closed_port_ = 0;   // bound, not listening: connects are refused
  int taken_ = -1, taken_port_ = 0;     // listens: the library's bind is refused
  std::vector<int> silent_accepted_;
  std::vector<int> reserved_ports_;
};

void Runner::Run(const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    char line[32];
    int n = snprintf(line, sizeof line, "S %zu\n", i);
    ssize_t ignored = write(g_report, line, static_cast<size_t>(n));
    (void)ignored;
    Execute(steps[i]);
  }
  if (library_) {
    char line[] = "S end\n";
    ssize_t ignored = write(g_report, line, sizeof line - 1);
    (void)ignored;
    Unload();
  }
  Restore();
}

Peer* Runner::PickPeer(std::uint32_t choice) {
  if (peers_.empty()) return nullptr;
  return &peers_[choice % peers_.size()];
}

// The library's connections alive now are at least those it accepted less every one that
// may have ended; more than the table holds is an overflow.
void Runner::CheckTable() {
  long alive = log_.Accepts() - ended_connections_;
  if (alive > static_cast<long>(kTableSize))
    Fail("[table overflow] %ld connections accepted and at most %ld ended: %ld served at once", log_.Accepts(),
         ended_connections_, alive);
}

void Runner::Execute(const Step& s) {
  if (library_) CheckTable();
  if (!library_ && s.kind != Kind::kLoad && s.kind != Kind::kLowerDescriptors && s.kind != Kind::kRaiseDescriptors &&
      s.kind != Kind::kRestoreDescriptors && s.kind != Kind::kDelay)
    return;
  switch (s.kind) {
    case Kind::kLoad: if (!library_) Load(); break;
    case Kind::kUnload: Unload(); break;
    case Kind::kStopThenUnload: {  // the host stops its server and unloads without waiting for ServerStartUp
      int expected = RunningServers() > 0 ? 0 : 1;
      int r = api_.ServerBasicNetExit();
      if (r != expected) Fail("[result] ServerBasicNetExit returned %d with %d accept loop(s) running, not %d", r, RunningServers(), expected);
      stopped_ = true;
      Unload();
      break;
    }
    case Kind::kRegisterCallback: case Kind::kRegisterNoCallback: {
      CallbackParam record = {s.kind == Kind::kRegisterCallback ? TransformingCallback : nullptr, 7};
      int r = CallOn(s.c, "ServerRegistCallbackParam", [&] { return api_.ServerRegistCallbackParam(&record); });
      if (r != 0) Fail("[result] ServerRegistCallbackParam returned %d, not 0", r);
      callback_ = s.kind == Kind::kRegisterCallback;
      break;
    }
    case Kind::kSetBadListenPort: {
      static const int bad[] = {0, 80, 999, 65536, -1, 1 << 20};
      int before = api_.ServerGetListenPort();
      int value = bad[s.a % 6];
      int r = CallOn(s.c, "ServerSetListenPort", [&] { return api_.ServerSetListenPort(value); });
      if (r != 0 || api_.ServerGetListenPort() != before)
        Fail("[result] ServerSetListenPort(%d) returned %d and left the port %d (was %d)", value, r,
             api_.ServerGetListenPort(), before);
      break;
    }
    case Kind::kStartServer: StartServer(false); break;
    case Kind::kStartServerOnTakenPort: StartServer(true); break;
    case Kind::kStopServer: StopServer(s.c); break;
    case Kind::kConnect: Connect(s.a, s.b); break;
    case Kind::kExchange: if (Peer* p = PickPeer(s.a)) Exchange(*p, s.b, s.c); break;
    case Kind::kHalfSend: if (Peer* p = PickPeer(s.a)) HalfSend(*p, s.b); break;
    case Kind::kFinish:
      if (Peer* p = PickPeer(s.a)) {
        if (p->rest.empty() || !p->usable) break;
        if (!SendAll(p->fd, p->rest.data(), p->rest.size(), In(kReplySeconds)))
          Fail("[peer] peer %d could not send the rest of its frame", p->id);
        p->rest.clear();
        ExpectReply(*p, p->request);
      }
      break;
    case Kind::kHostile: if (Peer* p = PickPeer(s.a)) Hostile(*p, s.b); break;
    case Kind::kLeave: if (!peers_.empty()) Leave(s.a % peers_.size(), s.b); break;
    case Kind::kClientPort: ClientPort(s.a, s.b); break;
    case Kind::kClientConnect: ClientConnect(s.c); break;
    case Kind::kClientRoundTrip: ClientRoundTrip(s.a, s.c); break;
    case Kind::kClientReceiveBlocked: ClientReceiveBlocked(); break;
    case Kind::kSilentAnswer: SilentAnswer(1 + s.a % 1000); break;
    case Kind::kClientExit: ClientExit(s.c); break;
    case Kind::kClientBadCalls: ClientBadCalls(); break;
    case Kind::kFork: Fork(s); break;
    case Kind::kCancel: Cancel(s.a); break;
    case Kind::kLowerDescriptors:
      while (reserved_ports_.size() < 4) reserved_ports_.push_back(FreePort());
      SetLimit(static_cast<rlim_t>(OpenDescriptors()) + s.a);
      lowered_ = true;
      break;
    case Kind::kRaiseDescriptors:
      if (lowered_) SetLimit(static_cast<rlim_t>(OpenDescriptors()) + s.a);
      break;
    case Kind::kRestoreDescriptors: Restore(); break;
    case Kind::kDelay: std::this_thread::sleep_for(std::chrono::milliseconds(s.a)); break;
  }
}

void Runner::SetLimit(rlim_t soft) {
  rlimit l = original_limit_;
  l.rlim_cur = std::min(soft, original_limit_.rlim_cur);
  setrlimit(RLIMIT_NOFILE, &l);
  Note("descriptor limit %lu (open %ld)", static_cast<unsigned long>(l.rlim_cur), OpenDescriptors());
}

void Runner::Restore() {
  if (!lowered_) return;
  setrlimit(RLIMIT_NOFILE, &original_limit_);
  lowered_ = false;
}

void Runner::Load() {
  fds_before_load_ = OpenDescriptors();
  threads_before_load_ = Threads();
  std::string error;
  library_ = host::LoadProjectLibrary("quenlink", &error);
  if (!library_ || !LoadQuenlinkApi(*library_, &api_, &error)) {
    library_.reset();
    if (lowered_) {
      Note("load failed under the lowered limit: %s", error.c_str());
      return;
    }
    Fail("[load] %s", error.c_str());
  }
  stopped_ = callback_ = started_ = lowered_first_start_ = false;
  cancels_ = 0;
  log_.SkipToEnd();
  admitted_connections_ = ended_connections_ = 0;
  occupied_ = 0;
  saturated_ = false;
  client_ = ClientState::kNone;
  client_on_server_ = false;
  client_target_ = -1;
  int listen_port = api_.ServerGetListenPort(), connect_port = api_.ClientGetConnectPort();
  if (listen_port != QUENLINK_DEFAULT_PORT || connect_port != QUENLINK_DEFAULT_PORT)
    Fail("[result] a fresh load has the ports %d and %d, not %d", listen_port, connect_port, QUENLINK_DEFAULT_PORT);
}

int Runner::ReservedPort() {
  int port = FreePort();
  if (port == 0 && !reserved_ports_.empty()) {
    port = reserved_ports_.back();
    reserved_ports_.pop_back();
  }
  return port;
}

int Runner::EnsureListener(int* fd, bool listening) {
  int* port = fd == &silent_ ? &silent_port_ : fd == &closed_ ? &closed_port_ : &taken_port_;
  if (*fd < 0) *fd = BoundSocket(listening, port);
  return *fd < 0 ? 0 : *port;
}

void Runner::StartServer(bool taken_port) {
  int slot = servers_[0].call ? (servers_[1].call ? -1 : 1) : 0;
  if (slot < 0) return;
  Server& server = servers_[slot];
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = taken_port ? EnsureListener(&taken_, true) : ReservedPort();
    if (port == 0) return;  // no descriptor for the fuzzer's own socket
    int r = api_.ServerSetListenPort(port);
    if (r != 0 || api_.ServerGetListenPort() != port)
      Fail("[result] ServerSetListenPort(%d) returned %d, the port is %d", port, r, api_.ServerGetListenPort());
    if (!started_ && lowered_) lowered_first_start_ = true;
    if (!started_) Note("first ServerStartUp of this load%s", lowered_ ? ", under the lowered descriptor limit" : "");
    started_ = true;
    server.port = port;
    long addresses_in_use_before = log_.AddressesInUse();
    server.call.reset(new HostCall("ServerStartUp", [this] { return api_.ServerStartUp(); }));
    Note("server %d: ServerStartUp on port %d", slot, port);
    auto deadline = In(kReplySeconds);
    if (taken_port || stopped_) {  // refused, or set up and closed again at once
      int expected = taken_port ? 1 : 0;
      if (!server.call->WaitDone(deadline))
        Fail("[hang] ServerStartUp on %s did not return within %d s", taken_port ? "a taken port" : "a stopped server",
             kReplySeconds);
      if (server.call->result != expected && !(lowered_ && server.call->result == 1))
        Fail("[result] ServerStartUp on %s returned %d, not %d", taken_port ? "a taken port" : "a stopped server",
             server.call->result.load(), expected);
      server.call.reset();
      return;
    }
    while (!server.call->done && !Listening(port)) {
      if (Clock::now() > deadline) Fail("[hang] ServerStartUp neither listened on %d nor returned in %d s", port, kReplySeconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server.call->done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // from listening to its accept loop
      server.running = true;
      return;
    }
    server.call->WaitDone(deadline);
    int result = server.call->result;
    server.call.reset();
    if (result != 1) Fail("[result] ServerStartUp returned %d at once, without a stop", result);
    if (lowered_) return;  // no descriptor for it: refused as it should be
    if (!Listening(port) && log_.AddressesInUse() == addresses_in_use_before)
      Fail("[result] ServerStartUp returned 1 on port %d, which nothing holds", port);
    Note("port %d was taken meanwhile by another program; another one", port);
  }
}

// Every connection of a stopped or unloaded server ends; the peers are gone after it.
void Runner::EndEveryPeer(const char* after) {
  CheckTable();
  auto deadline = In(kEndSeconds);
  for (Peer& p : peers_) {
    if (!EndsBy(p.fd, deadline))
      Fail("[end] peer %d (%s) still connected %d s after %s", p.id, p.admitted ? "served" : "waiting", kEndSeconds, after);
    close(p.fd);
  }
  peers_.clear();
  ended_connections_ = log_.Accepts();  // every connection has ended
  occupied_ = 0;
  saturated_ = false;
}

void Runner::ExpectReceiveEnds(const char* after, int expected_at_most) {
  if (!receive_) return;
  if (!receive_->WaitDone(In(kEndSeconds)))
    Fail("[hang] a ClientRecivePacket blocked on its connection still waits %d s after %s", kEndSeconds, after);
  int r = receive_->result;
  receive_.reset();
  if (r > expected_at_most) Fail("[result] the blocked ClientRecivePacket returned %d after %s", r, after);
}

// After a cancelled ServerStartUp with no other loop running, whether its stop finds a loop
// to end is open: either result.
void Runner::StopServer(std::uint32_t thread, bool after_cancel) {
  int expected = RunningServers() > 0 ? 0 : after_cancel ? -1 : 1;
  int r = CallOn(thread, "ServerBasicNetExit", [&] { return api_.ServerBasicNetExit(); });
  if (expected != -1 && r != expected)
    Fail("[result] ServerBasicNetExit returned %d with %d accept loop(s) running, not %d", r, RunningServers(), expected);
  stopped_ = true;
  for (Server& server : servers_) {
    if (!server.call) continue;
    if (!server.call->WaitDone(In(kEndSeconds)))
      Fail("[hang] ServerStartUp on port %d did not return within %d s of ServerBasicNetExit", server.port, kEndSeconds);
    if (server.call->result != 0) Fail("[result] ServerStartUp returned %d after the stop, not 0", server.call->result.load());
    server.call.reset();
    server.running = false;
  }
  EndEveryPeer("ServerBasicNetExit");
  if (client_ == ClientState::kServer) client_ = ClientState::kDead;
  client_on_server_ = false;  // ended with the others
  if (!receive_on_silent_) ExpectReceiveEnds("ServerBasicNetExit", -1);
}

// A connection to a running server: served at once while the table has room. Those past
// it wait, and count too, since the library may take them whenever an entry is free.
bool Runner::Admit() {
  bool admitted = !saturated_ && !lowered_ && occupied_ < kTableSize;
  ++occupied_;
  if (occupied_ >= kTableSize) saturated_ = true;
  admitted_connections_ += admitted;
  return admitted;
}

// Every connection admitted so far has been accepted: with two accept loops on one table,
// which peer gets the last entry is otherwise a race.
void Runner::WaitForAccepts() {
  auto deadline = In(kReplySeconds);
  while (log_.Accepts() < admitted_connections_) {
    if (Clock::now() > deadline)
      Fail("[accept] %ld connections the table has room for, %ld accepted after %d s", admitted_connections_,
           log_.Accepts(), kReplySeconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Runner::Connect(std::uint32_t slot, std::uint32_t count) {
  int running = RunningServers();
  if (running == 0) return;
  int s = running == 2 ? static_cast<int>(slot % 2) : (servers_[0].running ? 0 : 1);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Peers past the table wait in the listen backlog (16); more would not get through.
    long waiting = std::count_if(peers_.begin(), peers_.end(), [s](const Peer& p) { return p.server == s && !p.admitted; });
    if (waiting >= 8) break;
    int fd = ConnectTo(servers_[s].port);
    if (fd < 0) {
      if (lowered_) return;
      Fail("[peer] connecting to server %d on port %d failed: %s", s, servers_[s].port, strerror(errno));
    }
    Peer p;
    p.fd = fd;
    p.id = next_peer_++;
    p.server = s;
    p.admitted = Admit();
    peers_.push_back(p);
  }
  Note("%u peer(s) on server %d; %u connections may hold entries%s", count, s, occupied_, saturated_ ? ", table full" : "");
  WaitForAccepts();
}

void Runner::Exchange(Peer& peer, std::uint32_t size_class, std::uint32_t mode) {
  if (!peer.admitted || !peer.usable || !peer.rest.empty()) return;
  std::uint32_t length = FrameLength(size_class, random_);
  if (mode == kByteAtATime) length = std::min<std::uint32_t>(length, 300);
  std::string request = RequestFrame("p" + std::to_string(peer.id), peer.sequence++, length);
  auto deadline = In(kReplySeconds);
  bool sent = true;
  if (mode == kWhole) {
    sent = SendAll(peer.fd, request.data(), request.size(), deadline);
  } else {
    std::size_t at = 0;
    while (sent && at < request.size()) {
      std::size_t part = mode == kByteAtATime ? 1 : std::max<std::size_t>(1, random_.Below(static_cast<std::uint32_t>(request.size())));
      part = std::min(part, request.size() - at);
      sent = SendAll(peer.fd, request.data() + at, part, deadline);
      at += part;
      if (mode == kInParts || random_.Percent(5)) std::this_thread::sleep_for(std::chrono::milliseconds(random_.Below(mode == kInParts ? 30 : 3)));
    }
  }
  if (!sent) {
    if (!callback_) return ExpectReply(peer, request);  // closed while sending: ExpectReply checks it ended
    Fail("[peer] peer %d could not send its %u-byte frame within %d s", peer.id, length, kReplySeconds);
  }
  ExpectReply(peer, request);
}

void Runner::ExpectReply(Peer& peer, const std::string& request) {
  auto deadline = In(kReplySeconds);
  bool ended = false;
  std::string head = ReceiveUpTo(peer.fd, 4, deadline, &ended);
  std::uint32_t length = static_cast<std::uint32_t>(request.size());
  if (!callback_) {  // no callback: the connection closes, nothing is answered
    if (!head.empty()) Fail("[reply] peer %d got %zu reply bytes while no callback was registered", peer.id, head.size());
    if (!ended) Fail("[end] peer %d's frame with no callback registered: the connection still open after %d s", peer.id, kReplySeconds);
    peer.usable = false;  // gone; Leave or a stop closes it
    PeerMayHaveEnded(peer);
    return;
  }
  if (head.size() < 4)
    Fail("[reply] peer %d: no reply to its %u-byte frame (%s, %zu bytes of it)", peer.id, length,
         ended ? "the connection ended" : "timed out", head.size());
  std::uint32_t declared = ReadLe32(reinterpret_cast<const std::uint8_t*>(head.data()));
  std::string& model = peer.buffer_header;
  bool header_held = length < kHeader && std::any_of(model.begin() + length, model.end(), [](char b) { return b != 0; });
  std::string expected_header = length < kHeader ? request + model.substr(length) : request.substr(0, kHeader);
  std::uint32_t held_reply =
      kHeader + std::min<std::uint32_t>(ReadLe32(reinterpret_cast<const std::uint8_t*>(&expected_header[98])), QUENLINK_MAX_PAYLOAD);
  if (declared == length) {  // answered from the request alone: what was past it read as zeros
    std::string reply = head + ReceiveUpTo(peer.fd, length - 4, deadline, &ended);
    std::string expected = frame::InvertedAfterLengthField(request);
    if (reply.size() != length)
      Fail("[reply] peer %d: %zu of %u reply bytes (%s)", peer.id, reply.size(), length, ended ? "connection ended" : "timed out");
    if (reply != expected) {
      std::size_t at = 0;
      while (reply[at] == expected[at]) ++at;
      std::string tags = TagsIn(reply);
      Fail("[reply carries %s] peer %d: the reply to its %u-byte frame differs from byte %zu; tags in it: %s",
           Source(tags, "QF:p" + std::to_string(peer.id) + ":"), peer.id, length, at, tags.c_str());
    }
    model.replace(0, std::min(length, kHeader), reply, 0, std::min(length, kHeader));
    if (length < kHeader) std::fill(model.begin() + length, model.end(), '\0');
    return;
  }
  // The buffer is reused without being cleared: past a short frame the callback may see
  // this connection's own earlier frame (as its callback left it), and nothing else.
  std::string reply = head + ReceiveUpTo(peer.fd, std::min(declared, kMaxFrame) - 4, deadline, &ended);
  if (header_held && declared == held_reply && reply.size() == declared && reply.compare(4, kHeader - 4, expected_header, 4, kHeader - 4) == 0) {
    model.replace(0, length, request);
    return;
  }
  std::string own = "QF:p" + std::to_string(peer.id) + ":";
  std::string tags = TagsIn(reply.substr(std::min<std::size_t>(length, reply.size()), 1 << 16));
  std::string hex;
  for (std::size_t i = length; i < reply.size() && i < length + 24; ++i) {
    char byte[4];
    snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(reply[i]));
    hex += byte;
  }
  Fail("[callback sees %s] peer %d sent %u bytes on a connection %s and got a reply declaring %u bytes: the callback "
       "saw %s past the request (%s...); tags past the request's bytes: %s",
       Source(tags, own), peer.id, length, peer.sequence > 1 ? "it used before" : "new to the server", declared,
       length < kHeader ? "non-zero header bytes" : "another length", hex.c_str(), tags.c_str());
}

void Runner::HalfSend(Peer& peer, std::uint32_t size_class) {
  if (!peer.admitted || !peer.usable || !peer.rest.empty()) return;
  std::uint32_t length = std::max<std::uint32_t>(FrameLength(size_class, random_), 8);
  peer.request = RequestFrame("p" + std::to_string(peer.id), peer.sequence++, length);
  std::size_t part = 1 + random_.Below(length - 1);
  if (!SendAll(peer.fd, peer.request.data(), part, In(kReplySeconds)))
    Fail("[peer] peer %d could not send %zu bytes", peer.id, part);
  peer.rest = peer.request.substr(part);
}

void Runner::Hostile(Peer& peer, std::uint32_t kind) {
  if (!peer.admitted || !peer.usable || !peer.rest.empty()) return;
  kind %= kHostileKinds;
  std::string bytes;
  bool must_end = false;
  switch (kind) {
    case kGarbage:
      for (std::uint32_t i = 0, n = 1 + random_.Below(512); i < n; ++i) bytes += static_cast<char>(random_.Next());
      break;
    case kLengthBelowFour:
      bytes = RequestFrame("p" + std::to_string(peer.id), peer.sequence++, 4 + random_.Below(40));
      PutLength(reinterpret_cast<std::uint8_t*>(&bytes[0]), random_.Below(4));
      must_end = true;  // more held than declared
      break;
    case kOversize: case kOversizeFilled: {
      std::uint32_t declared = random_.Percent(50) ? kMaxFrame + 1 + random_.Below(1000) : 0xFFFFFFFFu - random_.Below(3);
      bytes = RequestFrame("p" + std::to_string(peer.id), peer.sequence++, kind == kOversize ? kHeader : kMaxFrame);
      PutLength(reinterpret_cast<std::uint8_t*>(&bytes[0]), declared);
      must_end = kind == kOversizeFilled;  // the buffer is full and the frame incomplete
      break;
    }
    case kTwoFrames:
      bytes = RequestFrame("p" + std::to_string(peer.id), peer.sequence, kHeader + 10) +
              RequestFrame("p" + std::to_string(peer.id), peer.sequence + 1, kHeader + 10);
      peer.sequence += 2;
      break;
    case kNeverReads: bytes = RequestFrame("p" + std::to_string(peer.id), peer.sequence++, kMaxFrame); break;
  }
  if (!SendAll(peer.fd, bytes.data(), bytes.size(), In(kReplySeconds)) && !must_end)
    Fail("[peer] hostile peer %d could not send %zu bytes", peer.id, bytes.size());
  peer.usable = false;
  PeerMayHaveEnded(peer);  // most hostile streams close the connection, some only later
  if (!must_end) return;
  std::size_t drained = 0;
  if (!EndsBy(peer.fd, In(kReplySeconds), &drained))
    Fail("[end] the server kept hostile peer %d (%s) connected for %d s", peer.id, kHostileNames[kind], kReplySeconds);
  if (drained != 0) Fail("[reply] hostile peer %d (%s) got %zu bytes back", peer.id, kHostileNames[kind], drained);
}

void Runner::Leave(std::size_t index, std::uint32_t kind) {
  Peer p = peers_[index];
  peers_.erase(peers_.begin() + static_cast<long>(index));
  PeerMayHaveEnded(p);
  kind %= kLeaveKinds;
  if (kind == kCloseAndWait && p.admitted) {
    shutdown(p.fd, SHUT_WR);
    if (!EndsBy(p.fd, In(kReplySeconds)))
      Fail("[end] peer %d closed its side; the server's side still open after %d s", p.id, kReplySeconds);
    close(p.fd);
    if (!saturated_) --occupied_;  // its thread has emptied its entry
    return;
  }
  if (kind == kReset) ResetAndClose(p.fd);
  else close(p.fd);
}

void Runner::ClientPort(std::uint32_t target, std::uint32_t choice) {
  static const int bad[] = {999, 65536, 0, -5, 80};
  int before = api_.ClientGetConnectPort();
  int port = 0;
  switch (target % kClientTargets) {
    case kToServer: {
      Server& s = servers_[choice % 2].port ? servers_[choice % 2] : servers_[(choice + 1) % 2];
      port = s.port;
      break;
    }
    case kToSilent: port = EnsureListener(&silent_, true); break;
    case kToClosed: port = EnsureListener(&closed_, false); break;
    default: port = bad[choice % 5];
  }
  if (port == 0 && target % kClientTargets != kToBadValue) return;
  bool valid = port >= QUENLINK_MIN_PORT && port <= QUENLINK_MAX_PORT;
  int r = api_.ClientSetConnectPort(port);
  int now = api_.ClientGetConnectPort();
  if (r != (valid ? 0 : 1) || now != (valid ? port : before))
    Fail("[result] ClientSetConnectPort(%d) returned %d and left the port %d (was %d)", port, r, now, before);
  if (valid) client_target_ = static_cast<int>(target % kClientTargets);
}

void Runner::ClientConnect(std::uint32_t thread) {
  int port = api_.ClientGetConnectPort();
  int server = servers_[0].port == port ? 0 : servers_[1].port == port ? 1 : -1;
  bool to_server = client_target_ == kToServer && server >= 0;
  int expected = -1;  // -1: either
  if (!lowered_) {
    if (to_server) expected = servers_[server].running ? 0 : (Listening(port) ? -1 : 1);
    else if (client_target_ == kToSilent && port == silent_port_ && silent_ >= 0) expected = 0;
    else if (client_target_ == kToClosed && port == closed_port_ && closed_ >= 0) expected = 1;
  }
  int r = CallOn(thread, "ClientNetConnect", [&] { return api_.ClientNetConnect(htonl(INADDR_LOOPBACK)); });
  if (expected != -1 && r != expected) Fail("[result] ClientNetConnect to port %d returned %d, not %d", port, r, expected);
  if (r != 0) return;
  ExpectReceiveEnds("a new ClientNetConnect", -1);  // the new connection wakes calls on the old one
  ClientConnectionEnds();
  if (to_server && servers_[server].running) {
    client_ = ClientState::kServer;
    client_on_server_ = true;
    client_admitted_ = Admit();
    WaitForAccepts();
  } else {
    client_ = client_target_ == kToSilent ? ClientState::kSilent : ClientState::kUnknown;
  }
}

// Sends one request through the client exports and reads the reply whole.
void Runner::ClientRoundTrip(std::uint32_t size_class, std::uint32_t thread) {
  if (client_ != ClientState::kServer || !client_admitted_ || receive_) return;
  std::uint32_t length = FrameLength(size_class % kShort, random_);
  std::string frame = RequestFrame("c", client_sequence_++, length);
  PacketItem item;
  std::memcpy(&item, frame.data(), kHeader);
  std::string payload = frame.substr(kHeader);
  item.payload = reinterpret_cast<const std::uint8_t*>(payload.data());
  std::memcpy(&frame[0], &item, kHeader);  // the frame carries the pointer's bytes as they are
  std::string reply(length, '\0');
  int outcome = CallOn(thread, "ClientSendPacket and ClientRecivePacket", [&]() -> int {
    if (api_.ClientSendPacket(&item) != 0) return -1;
    std::size_t held = 0;
    while (held < length) {
      int n = api_.ClientRecivePacket(&reply[held], static_cast<std::int32_t>(length - held));
      if (n <= 0) return -2;
      held += static_cast<std::size_t>(n);
    }
    return 0;
  });
  if (!callback_) {  // the server closes the connection instead of answering
    if (outcome == 0) Fail("[reply] the client got a reply while no callback was registered");
    client_ = ClientState::kDead;
    ClientConnectionEnds();
    return;
  }
  if (outcome == -1) Fail("[result] ClientSendPacket of a %u-byte frame to a serving server returned 1", length);
  if (outcome != 0) Fail("[reply] ClientRecivePacket failed before the whole %u-byte reply came", length);
  if (reply != frame::InvertedAfterLengthField(frame)) Fail("[reply carries foreign bytes] the client's reply differs from its request's; tags in it: %s", TagsIn(reply).c_str());
}

void Runner::ClientReceiveBlocked() {
  if (receive_ || (client_ != ClientState::kServer && client_ != ClientState::kSilent)) return;
  receive_on_silent_ = client_ == ClientState::kSilent;
  receive_.reset(new HostCall("ClientRecivePacket", [this] {
    return api_.ClientRecivePacket(receive_buffer_.data(), static_cast<std::int32_t>(receive_buffer_.size()));
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (receive_->done) Fail("[result] ClientRecivePacket on a connection with nothing to read returned %d", receive_->result.load());
  Note("a host thread waits in ClientRecivePacket (%s)", receive_on_silent_ ? "on a listener that never answers" : "on a server");
}

void Runner::SilentAnswer(std::uint32_t size) {
  if (!receive_ || !receive_on_silent_ || silent_ < 0) return;
  for (;;) {  // the client's newest connection is the last one waiting
    if (!WaitFor(silent_, POLLIN, silent_accepted_.empty() ? In(kReplySeconds) : Clock::now())) break;
    int fd = accept4(silent_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && lowered_) return;  // no descriptor for the fuzzer's side
    if (fd < 0) break;
    silent_accepted_.push_back(fd);
  }
  if (silent_accepted_.empty()) Fail("[peer] the client's connection never reached the listener");
  std::string bytes = RequestFrame("s", 0, std::max<std::uint32_t>(size, 4));
  if (!SendAll(silent_accepted_.back(), bytes.data(), bytes.size(), In(kReplySeconds))) Fail("[peer] the listener could not answer");
  if (!receive_->WaitDone(In(kReplySeconds))) Fail("[hang] ClientRecivePacket did not return %zu bytes that came", bytes.size());
  int r = receive_->result;
  receive_.reset();
  if (r <= 0 || static_cast<std::size_t>(r) > bytes.size() || std::memcmp(receive_buffer_.data(), bytes.data(), static_cast<size_t>(r)) != 0)
    Fail("[reply] ClientRecivePacket returned %d for %zu bytes sent to it", r, bytes.size());
}

void Runner::ClientExit(std::uint32_t thread) {
  int expected = client_ == ClientState::kNone ? 1 : 0;
  int r = CallOn(thread, "ClientBasicNetExit", [&] { return api_.ClientBasicNetExit(); });
  if (r != expected) Fail("[result] ClientBasicNetExit returned %d, not %d", r, expected);
  ExpectReceiveEnds("ClientBasicNetExit", -1);
  ClientConnectionEnds();
  client_ = ClientState::kNone;
}

void Runner::ClientBadCalls() {
  char buffer[16];
  int r1 = api_.ClientRecivePacket(nullptr, 16), r2 = api_.ClientRecivePacket(buffer, 0);
  PacketItem item = {};
  item.packet_size = kHeader + 5;  // not 110 + payload_size
  int r3 = api_.ClientSendPacket(&item);
  if (r1 != -1 || r2 != -1 || r3 != 1)
    Fail("[result] refused calls: ClientRecivePacket(null) %d, ClientRecivePacket(len 0) %d, ClientSendPacket(sizes "
         "disagree) %d; not -1, -1, 1", r1, r2, r3);
}

// ---------------------------------------------------------------- forks

// A fork at the step's moment, from the step's host thread; the child's own sequence must
// pass its checks, and the parent's servers, peers, client and blocked receive must be as
// before it.
void Runner::Fork(const Step& s) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    if (lowered_) return;  // no descriptor for the pipe
    Fail("[fuzzer] no pipe for the fork's child: %s", strerror(errno));
  }
  ChildPlan plan = MakeChildPlan(s.a);
  Note("the fork's child: %s", DescribePlan(plan).c_str());
  Peer* busy = nullptr;
  ForkMoment moment = static_cast<ForkMoment>(s.b % kForkMoments);
  bool serving_moment = moment == kDuringAnExchange || (moment == kInACallback && callback_);
  for (std::size_t i = 0; serving_moment && i < peers_.size() && !busy; ++i) {
    Peer& p = peers_[(s.a + i) % peers_.size()];
    if (p.admitted && p.usable && p.rest.empty() && servers_[p.server].running) busy = &p;
  }
  bool round_trip = s.b % kForkMoments == kDuringARoundTrip && client_ == ClientState::kServer && client_admitted_ && !receive_;
  // Without a server to answer, a host thread waits in ClientRecivePacket through the fork
  // (on a listener that never answers, when the client has no connection to wait on).
  if (s.b % kForkMoments == kDuringARoundTrip && !round_trip && !receive_) {
    if (client_ != ClientState::kServer && client_ != ClientState::kSilent && !lowered_) {
      ClientPort(kToSilent, 0);
      ClientConnect(0);
    }
    ClientReceiveBlocked();
  }
  bool in_callback = kForksInCallbacks && moment == kInACallback && busy;
  if (in_callback) {
    g_callback_fork.runner = this;
    g_callback_fork.plan = plan;
    g_callback_fork.report[0] = report[0];
    g_callback_fork.report[1] = report[1];
    g_callback_fork.child = 0;
    g_callback_fork.armed = true;
  }
  std::unique_ptr<HostCall> traffic;
  if (busy || round_trip) {
    // A round trip of the largest frame takes milliseconds: the fork lands inside it.
    std::uint32_t size_class = round_trip || random_.Percent(50) ? kLargest : kSmall;
    auto pause = std::chrono::microseconds(random_.Below(round_trip ? 1000 : 3000));
    traffic.reset(new HostCall("the traffic during the fork", [this, busy, size_class] {
      if (busy) Exchange(*busy, size_class, kWhole);
      else ClientRoundTrip(size_class, 0);
      return 0;
    }));
    std::this_thread::sleep_for(pause);
  }
  int child = -1;
  if (in_callback) {
    // The callback forks at the peer's frame, whose exchange then ends as any other.
    if (!traffic->WaitDone(In(kReplySeconds))) Fail("[hang] the exchange whose callback forks did not end within %d s", kReplySeconds);
    if (g_callback_fork.armed.exchange(false)) {  // the frame never reached the callback
      close(report[0]);
      close(report[1]);
      CheckUndisturbed();
      return;
    }
    child = g_callback_fork.child;
  } else {
    child = CallOn(s.c, "fork", [&] {
      pid_t p = fork();
      if (p == 0) {
        close(report[0]);
        ForkChild(plan, report[1]);
      }
      return static_cast<int>(p);
    });
  }
  close(report[1]);
  if (child < 0) Fail("[fuzzer] fork failed: %s", strerror(errno));
  long accepts = 0, unload_errors = 0;
  std::string outcome = WaitForForkChild(child, report[0], &accepts, &unload_errors);
  close(report[0]);
  if (!outcome.empty()) Fail("[in the fork's child] %s", outcome.c_str());
  if (traffic && !traffic->WaitDone(In(kReplySeconds)))
    Fail("[hang] %s during the fork did not end within %d s", busy ? "a peer's exchange" : "the client's round trip", kReplySeconds);
  log_.Exclude(accepts, unload_errors);
  CheckUndisturbed();
}

// Its lines: "S <action>" as each begins, "F <failure>", and at its end "A <connections it
// served> <errors its unload logged>" then "D".
std::string Runner::WaitForForkChild(pid_t child, int report, long* accepts, long* unload_errors) {
  std::string text, step = "its start", fault;
  bool finished = false, hung = false;
  auto deadline = In(kForkChildSeconds);
  char buffer[4096];
  for (;;) {
    if (!WaitFor(report, POLLIN, deadline)) {
      hung = true;
      kill(child, SIGKILL);
      break;
    }
    ssize_t n = read(report, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  for (auto exit_deadline = In(kEndSeconds); waitpid(child, &status, WNOHANG) == 0;) {
    if (Clock::now() > exit_deadline) {
      hung = true;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    if (line[0] == 'S') step = line.substr(2);
    else if (line[0] == 'F') fault = line.substr(2);
    else if (line[0] == 'A') sscanf(line.c_str() + 2, "%ld %ld", accepts, unload_errors);
    else if (line[0] == 'D') finished = true;
  }
  if (!fault.empty()) return fault + " (in its " + step + ")";
  if (hung) return "[hang] it did not end within " + std::to_string(kForkChildSeconds) + " s, in its " + step;
  if (WIFSIGNALED(status)) return std::string("[crash] ") + strsignal(WTERMSIG(status)) + " in its " + step;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !finished)
    return "[exit] status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " in its " + step;
  return "";
}

// The end of a fork's child without the exit's handlers. ThreadSanitizer's, which _exit
// runs too, would report the parent's finished threads as leaked; a race it found in the
// child is in the errors already.
[[noreturn]] void QuickExit() {
  if (!kThreadsAfterFork) syscall(SYS_exit_group, 0);
  _exit(0);
}

// The child of a fork: its own copy of the library, with the parent's state at the fork
// and none of its other threads. It touches none of the parent's sockets.
void Runner::ForkChild(const ChildPlan& plan, int report, const std::function<void()>& actions_done) {
  close(g_report);
  g_report = report;
  alarm(kForkChildSeconds + kEndSeconds);  // should the parent be gone
  if (lowered_) setrlimit(RLIMIT_NOFILE, &original_limit_);
  LogCursor log;
  log.SkipToEnd();
  auto step = [](const char* name) {
    std::string line = std::string("S ") + name + "\n";
    ssize_t ignored = write(g_report, line.data(), line.size());
    (void)ignored;
  };
  auto call = [](const char* name, const std::function<int()>& body) {
    if (!kThreadsAfterFork) return body();
    HostCall host(name, body);
    if (!host.WaitDone(In(kForkCallSeconds))) Fail("[hang] %s did not return within %d s", name, kForkCallSeconds);
    return host.result.load();
  };
  // What the parent held at the fork: a server that ran in this load, and its client.
  bool parent_serves = servers_[0].call || servers_[1].call;
  bool client_open = client_ != ClientState::kNone;
  bool stopped_here = false;  // by the child's own stop
  std::unique_ptr<HostCall> server, receive;
  int server_peer = -1, listener = -1, listener_port = 0, client_peer = -1;
  long served = 0;
  std::uint32_t sequence = 0;
  std::vector<char> received(4096);
  auto receive_ends = [&](const char* after) {
    if (!receive) return;
    if (!receive->WaitDone(In(kEndSeconds))) Fail("[hang] its blocked ClientRecivePacket still waits %d s after %s", kEndSeconds, after);
    if (receive->result != -1) Fail("[result] its blocked ClientRecivePacket returned %d after %s, not -1", receive->result.load(), after);
    receive.reset();
  };
  auto peer_ends = [](int* fd, const char* whose, const char* after) {
    if (*fd < 0) return;
    if (!EndsBy(*fd, In(kEndSeconds))) Fail("[end] its %s still connected %d s after %s", whose, kEndSeconds, after);
    close(*fd);
    *fd = -1;
  };
  for (ChildAction action : plan.actions) {
    step(kChildActionNames[action]);
    switch (action) {
      case kChildServe: {
        if (parent_serves || server) break;  // what a table shared with the parent's loops serves is not defined
        CallbackParam record = {TransformingCallback, 7};
        int port = FreePort();
        if (api_.ServerRegistCallbackParam(&record) != 0 || api_.ServerSetListenPort(port) != 0)
          Fail("[result] the callback or the listen port %d refused", port);
        server.reset(new HostCall("ServerStartUp", [this] { return api_.ServerStartUp(); }));
        auto deadline = In(kForkCallSeconds);
        while (!server->done && !Listening(port)) {
          if (Clock::now() > deadline) Fail("[hang] ServerStartUp neither listened on %d nor returned in %d s", port, kForkCallSeconds);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (server->done) {  // a stopped server does not start again in the same load
          server->WaitDone(deadline);
          bool stopped = stopped_ || stopped_here;
          if (server->result != (stopped ? 0 : 1) || !stopped)
            Fail("[result] ServerStartUp returned %d at once%s", server->result.load(), stopped ? " after a stop, not 0" : "");
          server.reset();
          break;
        }
        server_peer = ConnectTo(port);
        if (server_peer < 0) Fail("[peer] connecting to its server on port %d failed: %s", port, strerror(errno));
        std::string request = RequestFrame("f", sequence++, kHeader + 1 + random_.Below(3000)), reply;
        bool ended = false;
        if (SendAll(server_peer, request.data(), request.size(), In(kForkCallSeconds)))
          reply = ReceiveUpTo(server_peer, request.size(), In(kForkCallSeconds), &ended);
        if (reply != frame::InvertedAfterLengthField(request))
          Fail("[reply] its server answered %zu of %zu bytes, not the request transformed", reply.size(), request.size());
        ++served;
        break;
      }
      case kChildConnect: {
        if (listener < 0) listener = BoundSocket(true, &listener_port);
        if (listener < 0) Fail("[fuzzer] no listener");
        if (api_.ClientSetConnectPort(listener_port) != 0) Fail("[result] ClientSetConnectPort(%d) refused", listener_port);
        int r = call("ClientNetConnect", [this] { return api_.ClientNetConnect(htonl(INADDR_LOOPBACK)); });
        if (r != 0) Fail("[result] ClientNetConnect to a listener of its own returned %d, not 0", r);
        receive_ends("a new ClientNetConnect");
        if (client_peer >= 0) close(client_peer);
        client_peer = WaitFor(listener, POLLIN, In(kForkCallSeconds)) ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (client_peer < 0) Fail("[peer] its ClientNetConnect reached no one");
        client_open = true;
        break;
      }
      case kChildSendReceive: {
        if (client_peer < 0 || receive) break;
        std::string frame = RequestFrame("fc", sequence++, kHeader + 1 + random_.Below(3000));
        PacketItem item;
        std::memcpy(&item, frame.data(), kHeader);
        std::string payload = frame.substr(kHeader);
        item.payload = reinterpret_cast<const std::uint8_t*>(payload.data());
        std::memcpy(&frame[0], &item, kHeader);
        int r = call("ClientSendPacket", [&] { return api_.ClientSendPacket(&item); });
        bool ended = false;
        if (r != 0) Fail("[result] ClientSendPacket returned %d, not 0", r);
        if (ReceiveUpTo(client_peer, frame.size(), In(kForkCallSeconds), &ended) != frame)
          Fail("[reply] its peer did not receive the %zu-byte frame it sent", frame.size());
        std::string answer = RequestFrame("fa", sequence++, 4 + random_.Below(2000));
        if (!SendAll(client_peer, answer.data(), answer.size(), In(kForkCallSeconds))) Fail("[peer] its peer could not answer");
        std::string got;
        while (got.size() < answer.size()) {
          int n = call("ClientRecivePacket", [&] {
            return api_.ClientRecivePacket(received.data(), static_cast<std::int32_t>(std::min(received.size(), answer.size() - got.size())));
          });
          if (n <= 0) Fail("[result] ClientRecivePacket returned %d with %zu of %zu bytes come", n, got.size(), answer.size());
          got.append(received.data(), static_cast<std::size_t>(n));
        }
        if (got != answer) Fail("[reply] ClientRecivePacket gave other bytes than its peer sent");
        break;
      }
      case kChildReceiveBlocked:
        if (client_peer < 0 || receive) break;
        receive.reset(new HostCall("ClientRecivePacket", [this, &received] {
          return api_.ClientRecivePacket(received.data(), static_cast<std::int32_t>(received.size()));
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (receive->done) Fail("[result] ClientRecivePacket with nothing to read returned %d", receive->result.load());
        break;
      case kChildStop: {
        if (!server) break;
        int r = call("ServerBasicNetExit", [this] { return api_.ServerBasicNetExit(); });
        if (r != 0) Fail("[result] ServerBasicNetExit of its running server returned %d, not 0", r);
        if (!server->WaitDone(In(kEndSeconds))) Fail("[hang] its ServerStartUp did not return within %d s of the stop", kEndSeconds);
        if (server->result != 0) Fail("[result] its ServerStartUp returned %d after the stop, not 0", server->result.load());
        server.reset();
        stopped_here = true;
        peer_ends(&server_peer, "server's peer", "ServerBasicNetExit");
        break;
      }
      case kChildClientExit: {
        // An inherited connection: the child closes only its copy (the parent's goes on).
        int expected = client_open ? 0 : 1;
        int r = call("ClientBasicNetExit", [this] { return api_.ClientBasicNetExit(); });
        if (r != expected) Fail("[result] ClientBasicNetExit returned %d, not %d", r, expected);
        receive_ends("ClientBasicNetExit");
        peer_ends(&client_peer, "client's peer", "ClientBasicNetExit");
        client_open = false;
        break;
      }
      case kChildActions: break;
    }
  }
  if (actions_done) actions_done();
  step(kChildEndNames[plan.end]);
  char line[64];
  auto finish = [&] {
    int n = snprintf(line, sizeof line, "A %ld %ld\nD\n", served, log.UnloadErrors());
    ssize_t ignored = write(g_report, line, static_cast<size_t>(n));
    (void)ignored;
  };
  if (plan.end == kChildQuickExit) {
    finish();
    QuickExit();
  }
  if (plan.end == kChildExit) {  // the exit runs the library's unload
    finish();
    exit(0);
  }
  // The unload stops what this process runs in the library, and only that.
  call("the unload", [this] {
    library_.reset();
    return 0;
  });
  if (server) {
    if (!server->WaitDone(In(kEndSeconds))) Fail("[hang] its ServerStartUp still inside %d s after its unload", kEndSeconds);
    if (server->result != 0) Fail("[result] its ServerStartUp returned %d at its unload, not 0", server->result.load());
  }
  peer_ends(&server_peer, "server's peer", "its unload");
  receive_ends("its unload");
  peer_ends(&client_peer, "client's peer", "its unload");
  if (long errors = log.UnloadErrors()) Fail("[unload found a thread inside] its unload logged %ld error(s)", errors);
  finish();
  QuickExit();
}

// The child of a fork in a peer's callback, on its only thread, the copy of the connection
// thread: it returns into its copy of the library, which must end that thread without a
// reply and without touching what the fork made anew. With threads after the fork a host
// thread of the child runs the plan, and the callback returns once its actions are done:
// the plan's end (an unload, exit or _exit) then races that thread's return and end, which
// the unload must wait for. (Once the first thread has ended, /proc/self shows no
// descriptors, which the actions look at.) Without, the child's end is that thread's exit.
void ForkInTheCallback() {
  pid_t p = fork();
  if (p != 0) {
    g_callback_fork.child = p;
    return;
  }
  g_callback_fork.runner->ReturnIntoTheLibrary(g_callback_fork.plan, g_callback_fork.report[1]);
}

void EndTheChildAtExit() { g_callback_fork.runner->EndAtTheLastThreadsExit(); }

void Runner::ReturnIntoTheLibrary(const ChildPlan& plan, int report) {
  close(g_callback_fork.report[0]);
  if (!kThreadsAfterFork) {
    close(g_report);
    g_report = report;
    alarm(kForkChildSeconds + kEndSeconds);
    ssize_t ignored = write(g_report, "S return from the callback\n", 27);
    (void)ignored;
    atexit(EndTheChildAtExit);
    return;
  }
  static std::atomic<bool> acted{false};
  std::thread([this, plan, report] { ForkChild(plan, report, [] { acted = true; }); }).detach();
  auto deadline = In(kForkChildSeconds);
  while (!acted) {
    if (Clock::now() > deadline) Fail("[hang] its plan's actions did not end within %d s", kForkChildSeconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// At the exit of the child's last thread, past its routine (exit's handlers run in turn,
// this one before the leak check's, which in a child forked from a process with threads
// takes their memory for leaks): the unload must count that thread as ended.
void Runner::EndAtTheLastThreadsExit() {
  LogCursor log;
  log.SkipToEnd();
  library_.reset();
  if (long errors = log.UnloadErrors()) Fail("[unload found a thread inside] its unload logged %ld error(s)", errors);
  ssize_t ignored = write(g_report, "A 0 0\nD\n", 8);
  (void)ignored;
  QuickExit();
}

// After a fork's child has ended: the parent's servers still listen, its blocked receive
// still waits, and a peer of each server and its client are answered as before.
void Runner::CheckUndisturbed() {
  Note("after the fork's child: the parent's servers, peers, client and blocked receive as before");
  for (const Server& server : servers_)
    if (server.running && !Listening(server.port))
      Fail("[fork disturbed the parent] its server no longer listens on port %d", server.port);
  if (receive_ && receive_->done)
    Fail("[fork disturbed the parent] its blocked ClientRecivePacket returned %d", receive_->result.load());
  bool checked[2] = {false, false};
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    Peer& p = peers_[i];
    if (checked[p.server] || !p.admitted || !p.usable || !p.rest.empty() || !servers_[p.server].running) continue;
    checked[p.server] = true;
    Exchange(p, kSmall, kWhole);
  }
  if (client_ == ClientState::kServer && client_admitted_) ClientRoundTrip(kSmall, 0);
}

// ---------------------------------------------------------------- cancels

// The target the step names, else the first of the others the state offers.
void Runner::Cancel(std::uint32_t target) {
  if (!kCancels) return;
  for (std::uint32_t i = 0; i < kCancelTargets; ++i)
    if (CancelIn(static_cast<CancelTarget>((target + i) % kCancelTargets))) return;
}

void Runner::EndByCancel(HostCall& call, const char* what) {
  if (call.done) Fail("[result] %s returned %d while nothing could end it", what, call.result.load());
  std::string outcome = call.Cancel(In(kEndSeconds));
  if (!outcome.empty()) Fail("[cancel] a host thread cancelled in %s: %s within %d s", what, outcome.c_str(), kEndSeconds);
  ++cancels_;
  Note("a host thread cancelled in %s", what);
}

// After each cancel the library serves the next call of the same kind as before.
bool Runner::CancelIn(CancelTarget target) {
  switch (target) {
    case kInReceive: {
      if (!receive_) return false;
      EndByCancel(*receive_, "ClientRecivePacket");
      receive_.reset();
      if (!receive_on_silent_) {
        ClientRoundTrip(kSmall, 0);
      } else if (client_ == ClientState::kSilent) {
        ClientReceiveBlocked();
        SilentAnswer(1 + random_.Below(1000));
      }
      return true;
    }
    case kInServerStartUp: {
      Server* cancelled = servers_[0].running ? &servers_[0] : servers_[1].running ? &servers_[1] : nullptr;
      if (!cancelled) return false;
      EndByCancel(*cancelled->call, "ServerStartUp");
      cancelled->call.reset();
      cancelled->running = false;
      StopServer(0, true);
      auto deadline = In(kEndSeconds);
      while (Listening(cancelled->port)) {
        if (Clock::now() > deadline)
          Fail("[end] port %d still listens %d s after its ServerStartUp was cancelled and the server stopped", cancelled->port, kEndSeconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
    }
    case kInConnect: {
      if (lowered_) return false;
      int port = 0, full = BoundSocket(false, &port);
      if (full < 0 || listen(full, 0) != 0) Fail("[fuzzer] no listener for a full queue");
      int queued = ConnectTo(port);  // fills the queue: later connects get no answer
      if (queued < 0) Fail("[fuzzer] the full queue's first connection failed: %s", strerror(errno));
      int before = api_.ClientGetConnectPort();
      if (api_.ClientSetConnectPort(port) != 0) Fail("[result] ClientSetConnectPort(%d) refused", port);
      HostCall connect("ClientNetConnect", [this] { return api_.ClientNetConnect(htonl(INADDR_LOOPBACK)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EndByCancel(connect, "ClientNetConnect");
      close(queued);
      close(full);
      if (api_.ClientSetConnectPort(before) != 0 || api_.ClientGetConnectPort() != before)
        Fail("[result] ClientSetConnectPort(%d) after the cancel refused or left the port %d", before, api_.ClientGetConnectPort());
      // The connect never got through: the client's earlier connection is as it was.
      if (!receive_ && client_ == ClientState::kServer && client_admitted_) ClientRoundTrip(kSmall, 0);
      return true;
    }
    case kInSend: {
      if (client_ != ClientState::kSilent) return false;
      std::string frame = RequestFrame("c", client_sequence_++, kMaxFrame);
      PacketItem item;
      std::memcpy(&item, frame.data(), kHeader);
      item.payload = reinterpret_cast<const std::uint8_t*>(frame.data() + kHeader);
      // Frames until the listener's buffers are full and a send waits.
      HostCall send("ClientSendPacket", [this, &item] {
        for (;;)
          if (api_.ClientSendPacket(&item) != 0) return 1;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EndByCancel(send, "ClientSendPacket");
      client_ = ClientState::kUnknown;  // part of a frame went out
      ClientExit(0);
      return true;
    }
    case kCancelTargets: break;
  }
  return false;
}

void Runner::CloseListeners() {
  for (int fd : silent_accepted_) close(fd);
  silent_accepted_.clear();
  for (int* fd : {&silent_, &closed_, &taken_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void Runner::Unload() {
  std::string inside;
  for (const Server& s : servers_)
    if (s.call) inside += "ServerStartUp ";
  if (receive_) inside += "ClientRecivePacket ";
  Note("unload with host threads inside: %s%s", inside.empty() ? "none" : inside.c_str(),
       lowered_first_start_ ? "; this load's first ServerStartUp ran under the lowered descriptor limit" : "");
  {  // the unload waits at most 5 s for each kind of thread inside: far less than this
    HostCall unload("dlclose", [this] {
      library_.reset();
      return 0;
    });
    if (!unload.WaitDone(In(kReplySeconds + kEndSeconds)))
      Fail("[hang] the unload did not return within %d s", kReplySeconds + kEndSeconds);
  }
  // Every host call of the fuzzer has returned or been cancelled by now, and every
  // connection thread ends at the stop: the unload waits for nobody.
  if (long errors = log_.UnloadErrors())
    Fail("[unload found a thread inside%s] the unload logged %ld error(s) under net_protocol::UnloadQuenlink",
         cancels_ > 0 ? " after a cancel" : "", errors);
  Restore();
  for (Server& server : servers_) {
    if (!server.call) continue;
    if (!server.call->WaitDone(In(kEndSeconds)))
      Fail("[hang] ServerStartUp still inside %d s after the unload", kEndSeconds);
    if (server.call->result != 0) Fail("[result] ServerStartUp returned %d at the unload, not 0", server.call->result.load());
    server.call.reset();
    server.running = false;
  }
  ExpectReceiveEnds("the unload", -1);
  EndEveryPeer("the unload");
  CloseListeners();
  auto deadline = In(kEndSeconds);
  // Fewer threads than at the load is no leak: under qemu-user the emulator's own threads
  // come and go after the fork that made this child.
  while (OpenDescriptors() != fds_before_load_ || Threads() > threads_before_load_) {
    if (Clock::now() > deadline)
      Fail("[leak] after the unload %ld descriptors and %ld threads, before the load %ld and %ld; open: %s",
           OpenDescriptors(), Threads(), fds_before_load_, threads_before_load_, DescriptorTargets().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  client_ = ClientState::kNone;
  // The child runs in an empty folder of its own: a file there came from the library.
  std::vector<std::string> stray = FolderEntries(".");
  if (!stray.empty()) {
    std::string names;
    for (const std::string& name : stray) names += " \"" + Printable(name) + "\"";
    Fail("[stray file] after the unload the host's working folder holds%s", names.c_str());
  }
}

// ---------------------------------------------------------------- the parent

struct Outcome {
  bool failed = false;
  std::string signature, detail;
  int step = -1;  // the step it failed in; the sequence's length for its final unload
  std::vector<std::string> notes;
};

std::string Slurp(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return text;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  fclose(f);
  return text;
}

// The sanitizer's own summary of what it found, or "".
std::string SanitizerFinding(const std::string& errors) {
  static const char* const markers[] = {"ERROR: AddressSanitizer: ", "ERROR: LeakSanitizer: ", "ERROR: ThreadSanitizer: ", "WARNING: ThreadSanitizer: ",
                                        "runtime error: "};
  for (const char* marker : markers) {
    std::size_t at = errors.find(marker);
    if (at == std::string::npos) continue;
    std::string line = errors.substr(at, errors.find('\n', at) - at);
    for (const char* tail : {" on address", " on unknown address", " (pid=", " within address", " at 0x"})
      line = line.substr(0, line.find(tail));
    return line.substr(0, 140);
  }
  return "";
}

std::string Excerpt(const std::string& text, int lines) {
  std::string out;
  std::size_t at = 0;
  for (int i = 0; i < lines && at < text.size(); ++i) {
    std::size_t end = text.find('\n', at);
    out += "    " + text.substr(at, end - at) + "\n";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::string g_scratch;  // the parent's scratch folder for the children's stderr
// A sanitizer's report whole: a race's second access and the threads' origins come last.
constexpr int kReportLines = 72;

Outcome RunSequence(std::uint64_t seed, const std::vector<Step>& steps) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    Outcome o;
    o.failed = true;
    o.signature = "fuzzer: no pipe";
    return o;
  }
  std::string errors_path = g_scratch + "/stderr";
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    g_report = report[1];
    if (chdir((g_scratch + "/cwd").c_str()) != 0) Fail("[fuzzer] no working folder: %s", strerror(errno));
    int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errors >= 0) {
      dup2(errors, 2);
      close(errors);
    }
    // A sanitizer starts its own background thread with the first thread after the fork:
    // before the counts, not inside them.
    std::thread([] {}).join();
    g_fd_dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_task_dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_tcp = open("/proc/self/net/tcp", O_RDONLY | O_CLOEXEC);
    g_log = open(host::LogFilePath().c_str(), O_RDONLY | O_CLOEXEC);
    Runner runner(seed);
    runner.Run(steps);
    char done[] = "D\n";
    ssize_t ignored = write(g_report, done, 2);
    (void)ignored;
    exit(0);
  }
  close(report[1]);
  Outcome o;
  std::string text, fault;
  auto deadline = In(kChildSeconds);
  bool hung = false, finished = false;
  char buffer[4096];
  for (;;) {
    if (!WaitFor(report[0], POLLIN, deadline)) {
      hung = true;
      kill(child, SIGKILL);
      break;
    }
    ssize_t n = read(report[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    if (line[0] == 'S') {
      o.step = line.substr(2) == "end" ? static_cast<int>(steps.size()) : atoi(line.c_str() + 2);
      o.notes.clear();
    } else if (line[0] == 'N') {
      o.notes.push_back(line.substr(2));
    } else if (line[0] == 'F') {
      fault = line.substr(2);
    } else if (line[0] == 'D') {
      finished = true;
    }
  }
  std::string errors = Slurp(errors_path);
  for (const std::string& name : FolderEntries(g_scratch + "/cwd")) unlink((g_scratch + "/cwd/" + name).c_str());
  std::string sanitizer = SanitizerFinding(errors);
  std::string where = o.step >= 0 && o.step < static_cast<int>(steps.size()) ? KindName(steps[static_cast<std::size_t>(o.step)].kind) : "the final Unload";
  std::string context;
  for (const std::string& note : o.notes)
    if (note.compare(0, 6, "unload") == 0) context = " (" + note + ")";
  if (!fault.empty()) {
    // The class, and the message's start with its numbers left out, so one fault is one entry.
    o.signature = fault.substr(0, fault.find(']') + 1);
    std::string text = fault.substr(o.signature.size());
    for (std::size_t i = 0, kept = 0; i < text.size() && kept < 48; ++i)
      if (!isdigit(static_cast<unsigned char>(text[i])) && (text[i] != ' ' || o.signature.back() != ' ')) {
        o.signature += text[i];
        ++kept;
      }
    o.detail = fault;
    if (!sanitizer.empty()) {  // a fork's child's report, or one that came before the failed check
      std::size_t report = errors.find(sanitizer.substr(0, 24));
      o.detail += "\n" + Excerpt(errors.substr(report == std::string::npos ? 0 : errors.rfind('\n', report) + 1), kReportLines);
    }
  } else if (!sanitizer.empty()) {
    o.signature = sanitizer + " in " + where + context;
    std::size_t report = errors.find(sanitizer.substr(0, 24));
    o.detail = Excerpt(errors.substr(report == std::string::npos ? 0 : errors.rfind('\n', report) + 1), kReportLines);
  } else if (hung) {
    o.signature = "[hang] the sequence did not end within " + std::to_string(kChildSeconds) + " s, in " + where;
  } else if (WIFSIGNALED(status)) {
    o.signature = std::string("[crash] ") + strsignal(WTERMSIG(status)) + " in " + where + context;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !finished) {
    o.signature = "[exit] status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " in " + where;
  } else {
    return o;
  }
  if (o.detail.empty()) o.detail = Excerpt(errors, 10);
  o.failed = true;
  return o;
}

void PrintFailure(std::uint64_t seed, int length, const std::vector<Step>& steps, const Outcome& o) {
  printf("FAILED seed %llu at step %d: %s\n", static_cast<unsigned long long>(seed), o.step, o.signature.c_str());
  printf("  %s\n", o.detail.c_str());
  for (const std::string& note : o.notes) printf("  note: %s\n", note.c_str());
  int last = std::min<int>(o.step, static_cast<int>(steps.size()) - 1);
  for (int i = 0; i <= last; ++i) printf("  %c %2d %s\n", i == o.step ? '>' : ' ', i, Describe(steps[static_cast<std::size_t>(i)]).c_str());
  if (o.step >= static_cast<int>(steps.size())) printf("  > %2d the final Unload\n", o.step);
  printf("  replay: quenlink_export_fuzz --seed %llu --length %d --steps %d\n", static_cast<unsigned long long>(seed),
         length, std::min<int>(o.step + 1, static_cast<int>(steps.size())));
  fflush(stdout);
}

struct Options {
  std::uint64_t first = 1, last = 0;
  double seconds = 0;
  int length = 40;
  int steps = -1;  // replay: only the first N steps
  bool verbose = false;
  int repeat = 1;  // runs of each seed: a fault that needs a race may show in one of them
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--verbose") {
      o->verbose = true;
      continue;
    }
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) return false;
    ++i;
    if (a == "--seeds") {
      if (sscanf(v, "%llu:%llu", reinterpret_cast<unsigned long long*>(&o->first), reinterpret_cast<unsigned long long*>(&o->last)) != 2) return false;
    } else if (a == "--seed") {
      o->first = o->last = strtoull(v, nullptr, 10);
    } else if (a == "--first") {
      o->first = strtoull(v, nullptr, 10);
    } else if (a == "--seconds") {
      o->seconds = atof(v);
    } else if (a == "--length") {
      o->length = atoi(v);
    } else if (a == "--repeat") {
      o->repeat = std::max(1, atoi(v));
    } else if (a == "--steps") {
      o->steps = atoi(v);
    } else {
      return false;
    }
  }
  return o->length > 0 && (o->seconds > 0 || o->last >= o->first);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: %s [--seeds FIRST:LAST | --seconds S [--first N]] [--length STEPS] [--repeat N] [--verbose]\n"
            "       %s --seed N [--steps N] [--length STEPS] [--repeat N]\n",
            argv[0], argv[0]);
    return 2;
  }
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quenlink-export-fuzz-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) {
    perror("mkdtemp");
    return 2;
  }
  g_scratch = name.data();
  mkdir((g_scratch + "/cwd").c_str(), 0700);
  // The library's log in the scratch folder: its counts are of this fuzzer's lines alone, with
  // another fuzzer of the same build running beside it. Kept after a failure.
  setenv(kLogFolderVariable, (g_scratch + "/log").c_str(), 1);
  std::string log_path = host::LogFilePath();
  mkdir((g_scratch + "/log").c_str(), 0700);
  if (FILE* log = fopen(log_path.c_str(), "w")) fclose(log);  // each child opens it before the first load
  auto start = Clock::now();
  long runs = 0, steps_run = 0, failures = 0;
  struct Found {
    std::uint64_t seed;
    double seconds;
    long count;
  };
  std::map<std::string, Found> found;
  for (std::uint64_t seed = options.first, round = 0;; round = (round + 1) % options.repeat, seed += round == 0) {
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (options.seconds > 0 ? elapsed >= options.seconds : seed > options.last) break;
    std::vector<Step> steps = Generate(seed, options.length);
    if (options.steps >= 0 && options.steps < static_cast<int>(steps.size())) steps.resize(static_cast<std::size_t>(options.steps));
    auto run_start = Clock::now();
    Outcome o = RunSequence(seed, steps);
    if (options.verbose)
      printf("seed %llu: %s, %.2f s\n", static_cast<unsigned long long>(seed), o.failed ? "failed" : "passed",
             std::chrono::duration<double>(Clock::now() - run_start).count());
    ++runs;
    steps_run += o.failed ? o.step + 1 : static_cast<long>(steps.size());
    if (!o.failed) continue;
    ++failures;
    auto it = found.find(o.signature);
    if (it != found.end()) {
      ++it->second.count;
      printf("failed seed %llu: %s (seen before)\n", static_cast<unsigned long long>(seed), o.signature.c_str());
      continue;
    }
    found[o.signature] = {seed, std::chrono::duration<double>(Clock::now() - start).count(), 1};
    PrintFailure(seed, options.length, steps, o);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  printf("runs %ld, steps %ld, failed runs %ld, distinct failures %zu, %.1f s\n", runs, steps_run, failures, found.size(), elapsed);
  for (const auto& [signature, f] : found)
    printf("| %s | %llu | %.1f | %ld |\n", signature.c_str(), static_cast<unsigned long long>(f.seed), f.seconds, f.count);
  unlink((g_scratch + "/stderr").c_str());
  rmdir((g_scratch + "/cwd").c_str());
  if (failures != 0) {
    printf("log: %s\n", log_path.c_str());
    return 1;
  }
  unlink(log_path.c_str());
  rmdir((g_scratch + "/log").c_str());
  rmdir(g_scratch.c_str());
  return 0;
}
