// SPDX-License-Identifier: Apache-2.0
#include "net/sockets.h"

namespace net {

void LogSocketError(const char* scope, const char* format) {
  int error = Sockets().WSAGetLastError();
  LogError(scope, format, error);
  Sockets().WSASetLastError(error);
}

void LogKeepingSocketError(const char* scope, const char* message) {
  int error = Sockets().WSAGetLastError();
  // Passing the message as an argument to "%s" keeps any percent sign in it from being read as a
  // conversion.
  LogError(scope, "%s", message);
  Sockets().WSASetLastError(error);
}

sockaddr_in Ipv4Address(std::uint32_t address, std::int32_t port) {
  sockaddr_in result = {};
  result.sin_family = AF_INET;
  // The mask wraps a port outside 16 bits instead of rejecting it: 70000 becomes 4464.
  result.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
  result.sin_addr.s_addr = address;
  return result;
}

int StartWinsock() {
  WSADATA data;
  return Sockets().WSAStartup(MAKEWORD(2, 2), &data);
}

SOCKET OpenTcpSocket(const char* scope, int family) {
  int rc = StartWinsock();
  if (rc != 0) {
    // WSAStartup returns its error directly, and a failed start needs no WSACleanup.
    LogError(scope, "Unable to load Winsock rc:%d", rc);
    return INVALID_SOCKET;
  }
  SOCKET s = Sockets().socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    // Logged before WSACleanup, which could replace the error number that socket left.
    LogSocketError(scope, "socket failed with error:%d");
    Sockets().WSACleanup();
  }
  return s;
}

}  // namespace net
