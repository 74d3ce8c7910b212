// SPDX-License-Identifier: Apache-2.0
// What the hardening tests and the soak share: the network library loaded as a host loads
// it, its server running ServerStartUp on a host thread of its own, the callback whose
// transform every reply is checked against, and a few peer moves a hostile peer makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tests/common/test_support.h"
#include "tests/net/net_test_support.h"
#include "host/quenlink_api.h"

namespace hardening {

extern const std::string kProcess;  // "basic_net_server::ServerPacketProcess:"

// The server's callback: inverts every byte after the length field up to the declared
// length and keeps the length, so a reply shows it went through the callback.
int InvertingCallback(std::uint8_t* buffer);
// What InvertingCallback makes of a request frame.
std::string Inverted(const std::string& request);

// The network library from beside the executable, unloaded on destruction.
class HostLibrary {
 public:
  HostLibrary();
  bool loaded() const { return library_ != nullptr; }
  const std::string& error() const { return error_; }
  const QuenlinkApi& api() const { return api_; }
  void Unload();

 private:
  std::unique_ptr<DynamicLibrary> library_;
  QuenlinkApi api_;
  std::string error_;
};

// ServerStartUp on a thread of its own, on a port picked free; a port somebody else takes
// before the server binds it (10048) is given up for another.
class ServerThread {
 public:
  explicit ServerThread(const QuenlinkApi& api) : api_(api) {}
  ~ServerThread() { Stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Registers the callback and starts; true once the server listens.
  bool Start(PacketCallback callback);
  int port() const { return port_; }
  // ServerBasicNetExit, then waits for ServerStartUp; true when it returned 0.
  bool Stop();

 private:
  bool WaitUntilListening(const test_support::LogWatch& watch);

  const QuenlinkApi& api_;
  std::thread thread_;
  std::atomic<int> result_{-1};
  int port_ = 0;
};

// Waits (up to 20 seconds) until `count` new log entries satisfy the predicate.
bool WaitForMatching(const test_support::LogWatch& watch, const std::function<bool(const std::string&)>& match,
                     int count);
bool StartsWith(const std::string& text, const std::string& prefix);

using net_test::LengthField;
using net_test::LengthOf;
std::string RandomBytes(std::mt19937& random, std::size_t count);

// Sends the request and reads the reply of the same length; true when it is Inverted(request).
bool Served(net_test::RawSocket& peer, const std::string& request);
// A new connection of a well-behaved peer, answered correctly for a small and a large frame.
bool NewPeerServed(int port);
// A connection whose receive buffer is kept small, so replies to it back up at once.
net_test::RawSocket ConnectWithSmallReceiveBuffer(int port);
// Ends the sending direction: the server's next read sees the peer's close.
void CloseSending(net_test::RawSocket& peer);
// Everything the peer receives until the connection ends.
std::string ReceiveUntilEnd(net_test::RawSocket& peer);

}  // namespace hardening
