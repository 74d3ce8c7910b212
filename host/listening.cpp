// SPDX-License-Identifier: Apache-2.0
#include "host/listening.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

namespace host {

// Answers from the system's own tables whether this process listens on a port, and finds a free
// port by binding to port 0. Both platform branches offer the same two functions. Windows names
// the owning process in each table row; on Linux the rows carry socket inodes, which are matched
// against this process's open descriptors. Only IPv4 sockets are looked at.
Listening ProcessListensOn(int port) {
  DWORD size = 0;
  // This call has no buffer and serves only to learn the size needed.
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  std::vector<unsigned char> table(size + 4096);  // room for sockets opened in between
  size = static_cast<DWORD>(table.size());
  if (GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR)
    return Listening::kUnknown;
  const MIB_TCPTABLE_OWNER_PID* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    // Wine gives every row the owner 0 (no process on Windows listens as 0).
    bool own = row.dwOwningPid == GetCurrentProcessId() || row.dwOwningPid == 0;
    // The port sits in the low 16 bits in network byte order, hence the cast before ntohs.
    if (own && ntohs(static_cast<u_short>(row.dwLocalPort)) == port)
      return Listening::kYes;
  }
  return Listening::kNo;
}

// The socket is bound but never listens, and is closed before the return, so the port is not
// reserved.
int FreePort() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  int length = sizeof(address);
  int port = 0;
  if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (s != INVALID_SOCKET) closesocket(s);
  // Pairs with the successful WSAStartup above; the calls are counted per process.
  WSACleanup();
  return port;
}

}  // namespace host
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace host {
namespace {

// The inodes of this process's sockets, from /proc/self/fd ("socket:[INODE]").
std::set<unsigned long> OwnSocketInodes() {
  std::set<unsigned long> inodes;
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return inodes;
  while (dirent* entry = readdir(folder)) {
    // readlink adds no terminator; the zero fill and the byte held back below supply it.
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
    unsigned long inode = 0;
    // Files and pipes do not match the pattern and are passed over.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(folder);
  return inodes;
}

}  // namespace

Listening ProcessListensOn(int port) {
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (!table) return Listening::kUnknown;
  // Taken before the table is read, so a socket opened after this point gives kNo until the next
  // call.
  std::set<unsigned long> own = OwnSocketInodes();
  char line[512];
  Listening found = Listening::kNo;
  std::fgets(line, sizeof(line), table);  // the column names
  while (found == Listening::kNo && std::fgets(line, sizeof(line), table)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    unsigned local_port = 0, state = 0;
    unsigned long inode = 0;
    // Suppressed fields do not count, so a full row yields 3. Ports are hexadecimal:
    // "00000000:2F59" is port 12121.
    if (std::sscanf(line, "%*s %*x:%x %*s %x %*s %*s %*s %*s %*s %lu", &local_port, &state, &inode) != 3) continue;
    if (state == 0x0A && static_cast<int>(local_port) == port && own.count(inode)) found = Listening::kYes;  // LISTEN
  }
  std::fclose(table);
  return found;
}

int FreePort() {
  // Close-on-exec keeps a program started meanwhile from inheriting the socket and holding the
  // port.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof(address);
  int port = 0;
  // getsockname reads back the port the system chose; if either call fails, port stays 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

}  // namespace host
#endif
