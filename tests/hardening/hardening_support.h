// SPDX-License-Identifier: Apache-2.0
// What the hardening tests and the soak share: the network library loaded as a host loads
// it, its server running ServerStartUp on a host thread of its own, the callback whose
// transform every reply is checked against, and a few peer moves a hostile peer makes.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "host/frame.h"
#include "host/quenlink_api.h"
#include "tests/common/test_support.h"
#include "tests/net/net_test_support.h"

namespace hardening {

// The server's callback: frame::InvertAfterLengthField, so a reply shows it went through
// the callback; frame::InvertedAfterLengthField is what it makes of a request.
int InvertAfterLengthFieldCallback(std::uint8_t* buffer);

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

// ServerStartUp on a thread of its own, on a free port (net_test::ServeOnFreePort).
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
  const QuenlinkApi& api_;
  std::future<int> startup_;
  int result_ = -1;
  int port_ = 0;
};

// Waits (up to 20 seconds) until `count` new log entries satisfy the predicate.
bool WaitForMatching(const test_support::LogWatch& watch, const std::function<bool(const std::string&)>& match,
                     int count);
bool StartsWith(const std::string& text, const std::string& prefix);

using net_test::LengthField;
using net_test::LengthOf;
std::string RandomBytes(std::mt19937& random, std::size_t count);

// Sends the request and reads the reply of the same length; true when it is the request
// through InvertAfterLengthFieldCallback.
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
