// SPDX-License-Identifier: Apache-2.0
#include "tests/net/net_test_support.h"

#include <cstring>
#include <memory>
#include <cstdio>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

#include <gtest/gtest.h>

#include "host/frame.h"
#include "net/sockets.h"
#include "tests/common/log_texts.h"

namespace net_test {
namespace {

// Gives network tests raw loopback peers, patterned frames, log counts, substitute socket calls
// and ways to start, unload or fork around the library. The peers are opened, read, written and
// closed through Os(), so calls replaced for the server do not alter them. A typical test starts a
// server on a free port, connects a RawSocket, sends a frame's Wire() bytes and compares the
// reply. The substitute calls forward to the system's table and leave what they saw in global
// atomics, which a test must set back itself before counting.
const platform::NetApi& Os() { return platform::OsNetApi(); }

}  // namespace

WinsockStart::WinsockStart() {
  WSADATA data;
  Os().WSAStartup(MAKEWORD(2, 2), &data);
}

WinsockStart::~WinsockStart() { Os().WSACleanup(); }

// An invalid socket is accepted and left without a timeout, so the result of a failed call can be
// wrapped directly and checked with valid().
RawSocket::RawSocket(SOCKET s) : socket_(s) {
  DWORD timeout = 20000;
  if (valid())
    Os().setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                    sizeof(timeout));
}

// The source is emptied because both destructors run, and only one of them may close the socket.
RawSocket::RawSocket(RawSocket&& other) noexcept : socket_(other.socket_) { other.socket_ = INVALID_SOCKET; }

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed first, since overwriting it would lose the only handle to
    // it. The self-check above keeps this from closing the very socket being moved.
    Close();
    socket_ = other.socket_;
    other.socket_ = INVALID_SOCKET;
  }
  return *this;
}

RawSocket::~RawSocket() { Close(); }

int RawSocket::Port() const {
  // Zeroed so that a failed getsockname yields port 0. After Listen(0) this is how a test learns
  // which port the system picked.
  sockaddr_in address = {};
#ifdef _WIN32
  int length = sizeof(address);
#else
  socklen_t length = sizeof(address);
#endif
  getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool RawSocket::SendBytes(const std::string& bytes) {
  // WSABUF wants a non-const pointer, but a send only reads the bytes.
  WSABUF piece = {static_cast<ULONG>(bytes.size()), const_cast<char*>(bytes.data())};
  while (piece.len > 0) {
    DWORD sent = 0;
    if (Os().WSASend(socket_, &piece, 1, &sent, 0) == SOCKET_ERROR) return false;
    // One call may take only part of the data, so the piece shrinks from the front: of 2500 bytes
    // with 1000 taken, 1500 remain, starting at offset 1000. Empty input returns true without any
    // call.
    piece.buf += sent;
    piece.len -= sent;
  }
  return true;
}

std::string RawSocket::ReceiveExactly(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t held = 0;
  while (held < count) {
    int received = Os().recv(socket_, &bytes[held], static_cast<int>(count - held), 0);
    // Zero is the peer's orderly close and a negative value a failure or timeout; both end the
    // loop. The resize then cuts off the unfilled zeros, so 4 bytes received of 10 asked give a
    // string of 4.
    if (received <= 0) break;
    held += static_cast<std::size_t>(received);
  }
  bytes.resize(held);
  return bytes;
}

bool RawSocket::PeerEnded() {
  char byte;
  int received = Os().recv(socket_, &byte, 1, 0);
  // A timeout means the connection is merely silent, so it does not count as ended. An arriving
  // byte also gives false, and that byte is consumed.
  return received == 0 || (received < 0 && Os().WSAGetLastError() != WSAETIMEDOUT);
}

RawSocket RawSocket::Accept() { return RawSocket(Os().accept(socket_, nullptr, nullptr)); }

void RawSocket::Reset() {
  linger abortive = {};
  abortive.l_onoff = 1;
  // Lingering switched on with a time of zero makes the close drop unsent data and send a reset
  // instead of the orderly ending. It has to be set before Close(), which gives the socket up.
  abortive.l_linger = 0;
  Os().setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof(abortive));
  Close();
}

void RawSocket::Close() {
  if (valid()) Os().closesocket(socket_);
  // Marking the socket invalid makes a repeated Close() harmless, which the destructor relies on
  // after an explicit Close(), Reset() or Release().
  socket_ = INVALID_SOCKET;
}

SOCKET RawSocket::Release() {
  SOCKET s = socket_;
  socket_ = INVALID_SOCKET;
  return s;
}

RawSocket Listen(int port) {
  RawSocket listening(Os().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address = net::Ipv4Address(htonl(INADDR_ANY), port);
  // On failure the caller gets an invalid RawSocket, not an error code. If bind fails, listen is
  // not tried.
  if (Os().bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      Os().listen(listening.get(), 32) != 0)
    listening.Close();
  return listening;
}

RawSocket ConnectTo(int port) {
  RawSocket connected(Os().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address = net::Ipv4Address(Loopback(), port);
  if (Os().connect(connected.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    connected.Close();
  return connected;
}

int StartOnFreePort(const host::StartServer& start, std::future<int>* startup) {
  // Must exist before the server starts, or the success line could be logged before anyone follows
  // the log. It also has to outlive the request, whose callback holds it by reference.
  test_support::LogFollower follower{test_support::LogWatch()};
  host::ServeRequest request;
  request.start = start;
  request.port_to_try = [](int) { return FreePort(); };
  // The log line, not the socket table: under Wine the table gives every socket the owner
  // 0, so another program's listener would count; and a watch a test begins once the
  // server listens must not see the line.
  request.listening = [&follower](int) {
    for (const std::string& entry : follower.Poll())
      if (entry == log_texts::Info(log_texts::scope::kInitServerSocket, log_texts::kInitServerSocketSuccessful))
        return host::Listening::kYes;
    return host::Listening::kNo;
  };
  std::string error;
  int port = host::ServeOnFirstFreePort(request, startup, &error);
  if (port == 0) std::fprintf(stderr, "%s\n", error.c_str());
  return port;
}

int ServeOnFreePort(const QuenlinkApi& api, std::future<int>* startup, test_support::HostThread* host) {
  return StartOnFreePort(
      [&api, host](int free_port) {
        api.ServerSetListenPort(free_port);
        if (host) return host->Run([&api] { return api.ServerStartUp(); });
        // The async policy is explicit because a deferred call would not run until someone asked
        // for its result. The task refers to the caller's api, which must therefore stay alive
        // until the startup has finished.
        return std::async(std::launch::async, [&api] { return api.ServerStartUp(); });
      },
      startup);
}

int Echo(std::uint8_t*) { return 0; }

void RunThenUnloadLeavingNothing(const std::function<void(QuenlinkApi&)>& run) {
  WinsockStart start;
  // Counted after the test's own Windows Sockets start and before the load, so the start belongs
  // to the baseline and whatever the library leaves behind shows as a difference.
  long handles = OpenHandleCount();
  auto library = std::make_unique<DynamicLibrary>(QuenlinkPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  ASSERT_NO_FATAL_FAILURE(run(api));
  // Begun after the run, so that only entries written by the unload are counted. From the reset
  // on, the pointers in api lead into unloaded code and must not be called.
  test_support::LogWatch watch;
  library.reset();
  EXPECT_EQ(CountPrefixed(watch.NewEntries(), "ERROR net_protocol::UnloadQuenlink:"), 0) << "the unload waited";
  EXPECT_EQ(OpenHandleCount(), handles) << "descriptors after the unload";
}

#ifndef _WIN32
std::string WaitForEnd(int child, int seconds) {
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // The blocking wait reaps the killed child, which would otherwise stay behind as a zombie.
      waitpid(child, &status, 0);
      return "did not end in " + std::to_string(seconds) + " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exited " + std::to_string(WEXITSTATUS(status));
}

std::string InChild(const std::function<void()>& body, int seconds) {
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    body();
    // Failures recorded in the child exist only in its copy of memory, so the exit status carries
    // them to the parent. Using _exit skips exit handlers and static destructors inherited from
    // the parent. A failure the test had before the fork is inherited too and gives 1.
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  return WaitForEnd(child, seconds);
}
#endif

std::string QuenlinkPath() {
  return test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("quenlink"));
}

QuenlinkApi ExportsOf(const DynamicLibrary& library) {
  QuenlinkApi api;
  std::string error;
  if (!LoadQuenlinkApi(library, &api, &error)) std::fprintf(stderr, "%s\n", error.c_str());
  return api;
}

std::uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

long OpenHandleCount() {
  test_support::HandleCounts counts = test_support::CountOwnHandles();
  return counts.read ? counts.total : -1;
}

PacketItem Frame::Item() const {
  PacketItem item = header;
  // The item borrows the frame's payload, so it is valid only while the frame lives and its
  // payload is unchanged. An empty payload gives a null pointer.
  item.payload = payload.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(payload.data());
  return item;
}

std::string Frame::Wire() const {
  PacketItem item = Item();
  // The header is copied as it lies in memory, including the payload pointer's own bytes. Two
  // frames with equal contents can therefore differ here, so a reply should be compared with the
  // Wire() of the frame that was sent.
  return std::string(reinterpret_cast<const char*>(&item), sizeof(item)) + payload;
}

Frame MakeFrame(std::size_t payload_size, char tag) {
  Frame frame;
  frame.payload.resize(payload_size);
  // With tag 'a' (97) the letters begin T, A, H: 97 % 26 is 19, 104 % 26 is 0, 111 % 26 is 7. As 7
  // and 26 share no factor, the pattern repeats only after 26 bytes, which exposes shifted or lost
  // bytes.
  for (std::size_t i = 0; i < payload_size; ++i)
    frame.payload[i] = static_cast<char>('A' + (i * 7 + tag) % 26);
  frame.header.packet_size = static_cast<std::uint32_t>(QUENLINK_HEADER_SIZE + payload_size);
  for (std::size_t i = 0; i < sizeof(frame.header.header_data); ++i)
    frame.header.header_data[i] = static_cast<std::uint8_t>(tag + i);
  frame.header.payload_size = static_cast<std::uint32_t>(payload_size);
  frame.header.payload = nullptr;
  return frame;
}

bool WaitForEntry(const test_support::LogWatch& watch, const std::string& entry, int count) {
  return test_support::WaitForEntries(
      watch, [&](const std::string& line) { return line == entry; }, count, "equal to \"" + entry + "\"");
}

bool WaitForPrefixed(const test_support::LogWatch& watch, const std::string& prefix, int count) {
  return test_support::WaitForEntries(
      watch, [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; }, count,
      "starting with \"" + prefix + "\"");
}

int CountEntries(const std::vector<std::string>& entries, const std::string& entry) {
  int count = 0;
  for (const std::string& line : entries) count += line == entry;
  return count;
}

int CountPrefixed(const std::vector<std::string>& entries, const std::string& prefix) {
  int count = 0;
  // A line shorter than the prefix compares unequal, and an empty prefix matches every line.
  for (const std::string& line : entries) count += line.compare(0, prefix.size(), prefix) == 0;
  return count;
}

std::atomic<int> g_startups{0}, g_cleanups{0};

namespace {

int CountedStartup(WORD version, WSADATA* data) {
  // Counted before the call, so a start that fails is counted as well.
  ++g_startups;
  return platform::OsNetApi().WSAStartup(version, data);
}

int CountedCleanup() {
  ++g_cleanups;
  return platform::OsNetApi().WSACleanup();
}

}  // namespace

platform::NetApi CountingStartsNetApi() {
  // A copy, so the system's own table stays unchanged and a test can replace further entries in
  // the result.
  platform::NetApi api = platform::OsNetApi();
  api.WSAStartup = CountedStartup;
  api.WSACleanup = CountedCleanup;
  return api;
}

std::string LengthField(std::uint32_t length) {
  std::string bytes(4, '\0');
  // Lowest byte first, whatever the machine's own order: 300 (0x12C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(length >> (8 * i));
  return bytes;
}

std::uint32_t LengthOf(const std::string& bytes) {
  return frame::DeclaredLength(reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

std::atomic<DWORD> g_receive_timeout_asked{0};

int ShortReceiveTimeout(SOCKET s, int level, int name, const char* value, int length) {
  // Only a receive timeout of DWORD size is replaced; other options pass through unchanged. The
  // value asked for is stored before the call, so it is recorded even if setting the option fails.
  if (level == SOL_SOCKET && name == SO_RCVTIMEO && length == sizeof(DWORD)) {
    g_receive_timeout_asked = *reinterpret_cast<const DWORD*>(value);
    DWORD short_timeout = 200;
    return platform::OsNetApi().setsockopt(s, level, name, reinterpret_cast<const char*>(&short_timeout),
                                           sizeof(short_timeout));
  }
  return platform::OsNetApi().setsockopt(s, level, name, value, length);
}

}  // namespace net_test
