// SPDX-License-Identifier: Apache-2.0
#include "tests/hardening/hardening_support.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>

#include "net/sockets.h"
#include "host/frame.h"
#include "host/host_support.h"

namespace hardening {
namespace {

// Runs the library's server on its own thread and plays raw socket peers against it, judging
// replies by the bytes that come back. ServerThread calls through the table HostLibrary filled, so
// the server has to stop before the library unloads. The peer helpers share no state beyond the
// socket passed to them.
const platform::NetApi& Os() { return platform::OsNetApi(); }

}  // namespace

int InvertAfterLengthFieldCallback(std::uint8_t* buffer) {
  frame::InvertAfterLengthField(buffer);
  return 0;
}

HostLibrary::HostLibrary() {
  library_ = host::LoadProjectLibrary("quenlink", &error_);
  // Releasing the library when its API fails to load keeps loaded() true only with a filled api_.
  if (library_ && !LoadQuenlinkApi(*library_, &api_, &error_)) library_.reset();
}

void HostLibrary::Unload() { library_.reset(); }

bool ServerThread::Start(PacketCallback callback) {
  CallbackParam record = {callback, 0};
  api_.ServerRegistCallbackParam(&record);
  port_ = net_test::ServeOnFreePort(api_, &startup_);
  return port_ != 0;
}

bool ServerThread::Stop() {
  if (startup_.valid()) {
    // The zero wait only polls: a server that has already returned is not told to exit.
    if (startup_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) api_.ServerBasicNetExit();
    // get() leaves startup_ invalid, so a second Stop, such as the destructor's, just repeats the
    // stored result.
    result_ = startup_.get();
  }
  return result_ == 0;
}

bool WaitForMatching(const test_support::LogWatch& watch, const std::function<bool(const std::string&)>& match,
                     int count) {
  return test_support::WaitForEntries(watch, match, count, "that the test's predicate matches");
}

// A text shorter than the prefix compares unequal rather than throwing.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string RandomBytes(std::mt19937& random, std::size_t count) {
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

bool Served(net_test::RawSocket& peer, const std::string& request) {
  return peer.SendBytes(request) && peer.ReceiveExactly(request.size()) == frame::InvertedAfterLengthField(request);
}

bool NewPeerServed(int port) {
  net_test::RawSocket peer = net_test::ConnectTo(port);
  return peer.valid() && Served(peer, net_test::MakeFrame(20, 'n').Wire()) &&
         Served(peer, net_test::MakeFrame(QUENLINK_MAX_PAYLOAD, 'N').Wire());
}

net_test::RawSocket ConnectWithSmallReceiveBuffer(int port) {
  net_test::RawSocket peer(Os().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  int size = 4096;
  // Set before connect, because the handshake already advertises a receive window.
  Os().setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
  sockaddr_in address = net::Ipv4Address(net_test::Loopback(), port);
  if (Os().connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) peer.Close();
  return peer;
}

// Receiving stays open, so ReceiveUntilEnd can still follow.
void CloseSending(net_test::RawSocket& peer) { ::shutdown(peer.get(), SHUT_WR); }

std::string ReceiveUntilEnd(net_test::RawSocket& peer) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    int received = Os().recv(peer.get(), buffer, sizeof(buffer), 0);
    // Zero is an orderly close and a negative value an error such as a reset; both return what
    // arrived before.
    if (received <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(received));
  }
}

}  // namespace hardening
