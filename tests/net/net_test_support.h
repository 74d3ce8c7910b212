// SPDX-License-Identifier: Apache-2.0
// Helpers of the network tests: the test's own raw sockets on loopback (through the
// operating system's calls), frames, seams and log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/dynamic_library.h"
#include "host/listening.h"
#include "host/quenlink_api.h"
#include "host/serving.h"
#include "platform/socket_api.h"
#include "quenlink.h"
#include "tests/common/handles.h"
#include "tests/common/scoped_install.h"
#include "tests/common/test_support.h"

namespace net_test {

// One Windows Sockets start for the test's raw sockets, ended on destruction.
class WinsockStart {
 public:
  WinsockStart();
  ~WinsockStart();
  WinsockStart(const WinsockStart&) = delete;
  WinsockStart& operator=(const WinsockStart&) = delete;
};

// A socket of the test, closed on destruction. Receives give up after 20 seconds, so a
// fault makes a test fail instead of hang.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(SOCKET s);
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  ~RawSocket();

  SOCKET get() const { return socket_; }
  bool valid() const { return socket_ != INVALID_SOCKET; }
  int Port() const;  // the local port

  bool SendBytes(const std::string& bytes);
  // Up to count bytes; fewer when the peer closed or the receive failed.
  std::string ReceiveExactly(std::size_t count);
  // True when the next receive reports the connection ended (closed, reset or shut down).
  bool PeerEnded();
  RawSocket Accept();
  // Closes with an abortive close, so the peer sees a reset.
  void Reset();
  void Close();
  SOCKET Release();  // gives the socket up without closing it

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

RawSocket Listen(int port);  // on every local address; port 0 picks a free one
RawSocket ConnectTo(int port);
using host::FreePort;
// Starts a server on a free port (host::ServeOnFirstFreePort): `start(port)` sets the port
// and runs ServerStartUp on a thread of its own. The port once "InitServerSocket
// successful" is logged, or 0 (the reason on stderr).
int StartOnFreePort(const host::StartServer& start, std::future<int>* startup);
std::uint32_t Loopback();  // 127.0.0.1 in network byte order
// Handles (Windows) or descriptors (Linux) the process holds open, from the system's handle
// table (test_support::CountOwnHandles); -1 when it cannot be read.
long OpenHandleCount();

// A request item with a patterned header and payload, and the bytes its frame must be.
struct Frame {
  PacketItem header;  // payload pointer filled in by Item()
  std::string payload;
  PacketItem Item() const;
  std::string Wire() const;  // the frame of Item()
};
Frame MakeFrame(std::size_t payload_size, char tag = 'a');
std::string LengthField(std::uint32_t length);     // a frame's length field, little-endian
std::uint32_t LengthOf(const std::string& frame);  // the length field the frame starts with

// A setsockopt for the seam that records the receive timeout asked for in
// g_receive_timeout_asked and sets 200 ms instead, so a timeout comes quickly.
extern std::atomic<DWORD> g_receive_timeout_asked;
int ShortReceiveTimeout(SOCKET s, int level, int name, const char* value, int length);

// Waits (up to 20 seconds) until the log holds `count` new entries equal to `entry`.
bool WaitForEntry(const test_support::LogWatch& watch, const std::string& entry, int count = 1);
// The same for entries that start with the prefix (an error line whose number varies).
bool WaitForPrefixed(const test_support::LogWatch& watch, const std::string& prefix, int count = 1);
int CountEntries(const std::vector<std::string>& entries, const std::string& entry);
// Entries that start with the prefix (an error line whose number varies by platform).
int CountPrefixed(const std::vector<std::string>& entries, const std::string& prefix);

// The built network library beside the test executable.
std::string QuenlinkPath();
// The exports, looked up as a host does (the hosts' own table); a missing export is named
// on stderr and leaves it and the rest of the table null.
QuenlinkApi ExportsOf(const DynamicLibrary& library);

// The callback that leaves each frame as it came, so the reply is its echo.
int Echo(std::uint8_t* frame);

// Loads a fresh copy of the library, runs run on it and unloads it: the unload must log no
// thread still inside and leave the process's descriptors (handles) as they were.
void RunThenUnloadLeavingNothing(const std::function<void(QuenlinkApi&)>& run);

#ifndef _WIN32
// How a process ended: "exited N", "killed by signal N", or "did not end in S s" (then killed).
std::string WaitForEnd(int child, int seconds);
// Runs body in a forked child: "exited 0" when it ran to its end without a failure, else how
// it ended (WaitForEnd).
std::string InChild(const std::function<void()>& body, int seconds = 120);
#endif

// Runs the library's ServerStartUp on a free port (StartOnFreePort): on a thread of its own,
// or on the host thread given, which outlives the library.
int ServeOnFreePort(const QuenlinkApi& api, std::future<int>* startup, test_support::HostThread* host = nullptr);

// The operating system's table with WSAStartup and WSACleanup counted in these two.
extern std::atomic<int> g_startups, g_cleanups;
platform::NetApi CountingStartsNetApi();

}  // namespace net_test
