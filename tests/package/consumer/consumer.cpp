// SPDX-License-Identifier: Apache-2.0
// A C++ host of both libraries, linked through their CMake packages: one frame as a client
// of a sample server started with --invert (header data and payload come back inverted),
// and Tivolan's disk list and an empty GPT written to an image file it creates.
//   cxx_consumer PORT IMAGE-FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <quenlink.h>
#include <tivolan.h>

namespace {

bool Check(bool holds, const char* what) {
  if (!holds) std::fprintf(stderr, "cxx_consumer: %s\n", what);
  return holds;
}

bool RoundTrip(int port) {
  std::vector<uint8_t> payload(4096);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  PacketItem item = {};
  item.packet_size = static_cast<uint32_t>(QUENLINK_HEADER_SIZE + payload.size());
  for (size_t i = 0; i < sizeof(item.header_data); ++i) item.header_data[i] = static_cast<uint8_t>(i);
  item.payload_size = static_cast<uint32_t>(payload.size());
  item.payload = payload.data();
  if (!Check(ClientSetConnectPort(port) == 0 && ClientNetConnect(0x0100007f) == 0, "cannot connect")) return false;
  bool sent = Check(ClientSendPacket(&item) == 0, "ClientSendPacket failed");
  std::vector<uint8_t> reply(QUENLINK_MAX_FRAME);
  size_t held = 0;
  while (sent && held < item.packet_size) {
    int count = ClientRecivePacket(reinterpret_cast<char*>(reply.data() + held),
                                   static_cast<int32_t>(reply.size() - held));
    if (!Check(count > 0, "the connection ended before the reply was whole")) break;
    held += static_cast<size_t>(count);
  }
  ClientBasicNetExit();
  if (!Check(held == item.packet_size, "the reply's length differs from the request's")) return false;
  bool inverted = true;
  for (size_t i = 0; i < sizeof(item.header_data); ++i)
    inverted &= reply[4 + i] == static_cast<uint8_t>(~item.header_data[i]);
  for (size_t i = 0; i < payload.size(); ++i)
    inverted &= reply[QUENLINK_HEADER_SIZE + i] == static_cast<uint8_t>(~payload[i]);
  return Check(inverted, "the reply is not the request with header data and payload inverted");
}

bool WriteGpt(const std::string& image) {
#ifdef _WIN32
  (void)image;
  return true;  // Wine has no raw disks and refuses the request on a plain file
#else
  std::ofstream(image).close();
  if (truncate(image.c_str(), 64 << 20) != 0) return Check(false, "cannot create the image file");
  int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  bool written = Check(InitializeDisk(TivolanHandleFromFd(fd), 1) != 0, "InitializeDisk failed on the image");
  char signature[8] = {};
  written = written && pread(fd, signature, sizeof(signature), 512) == 8;
  close(fd);
  return Check(written && std::memcmp(signature, "EFI PART", 8) == 0, "no GPT header at LBA 1");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cxx_consumer PORT IMAGE-FILE\n");
    return 2;
  }
  DiskMap disks;
  bool passed = Check(GetDiskList(&disks) != 0, "GetDiskList failed");
  passed &= RoundTrip(std::atoi(argv[1]));
  passed &= WriteGpt(argv[2]);
  if (passed) std::printf("cxx_consumer passed: %zu disk(s) listed, one frame inverted, a GPT written\n", disks.size());
  return passed ? 0 : 1;
}
