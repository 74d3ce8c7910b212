// SPDX-License-Identifier: Apache-2.0
// How the network core reaches the platform's socket calls, and the helpers that every
// endpoint uses around them.
#pragma once

#include <cstdint>

#include "common/scoped_handle.h"
#include "log/log.h"
#include "platform/socket_api.h"
#include "quenlink.h"

namespace net {

// The table in use: the operating system's unless a test installed its own.
inline const platform::NetApi& Sockets() { return platform::Seam<platform::NetApi>::Current(); }

// Owners of a socket and of an event, closed through the table in use.
struct SocketTraits {
  using Handle = SOCKET;
  static SOCKET Invalid() { return INVALID_SOCKET; }
  static void Close(SOCKET s) { Sockets().closesocket(s); }
};
using ScopedSocket = ScopedHandle<SocketTraits>;

struct EventTraits {
  using Handle = WSAEVENT;
  static WSAEVENT Invalid() { return WSA_INVALID_EVENT; }
  static void Close(WSAEVENT event) { Sockets().WSACloseEvent(event); }
};
using ScopedEvent = ScopedHandle<EventTraits>;

// Logs the format with the thread's current Windows Sockets error number as its one "%d",
// and leaves that number current for the lines that follow (writing a line may change it).
void LogSocketError(const char* scope, const char* format);
// Logs a message without numbers, leaving the current error number as it was.
void LogKeepingSocketError(const char* scope, const char* message);

// An IPv4 TCP address: the address as given (network byte order) and the low 16 bits of
// the port in network byte order.
sockaddr_in Ipv4Address(std::uint32_t address, std::int32_t port);

// One Windows Sockets start (version 2.2); 0 or the start's error number.
int StartWinsock();

// One Windows Sockets start and a TCP socket of the address family. On
// failure it logs under scope (the start's error number, or the socket's), ends the start
// it made and gives INVALID_SOCKET; the caller of a socket ends the start with WSACleanup.
SOCKET OpenTcpSocket(const char* scope, int family);

// The ports both endpoints take.
inline bool PortAllowed(std::int32_t port) { return port >= QUENLINK_MIN_PORT && port <= QUENLINK_MAX_PORT; }

}  // namespace net
