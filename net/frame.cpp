// SPDX-License-Identifier: Apache-2.0
#include "net/frame.h"

#include <cstring>

#include "net/sockets.h"

namespace net {

std::uint32_t ReadLengthField(const std::uint8_t* frame) {
  return static_cast<std::uint32_t>(frame[0]) | static_cast<std::uint32_t>(frame[1]) << 8 |
         static_cast<std::uint32_t>(frame[2]) << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
}

bool SizesAgree(const PacketItem& item) {
  return static_cast<std::uint64_t>(item.packet_size) ==
         static_cast<std::uint64_t>(kHeaderSize) + item.payload_size;
}

int SendAll(SOCKET s, WSABUF* buffers, DWORD count) {
  while (count > 0 && buffers->len == 0) ++buffers, --count;
  while (count > 0) {
    DWORD sent = 0;
    if (Sockets().WSASend(s, buffers, count, &sent, 0) == SOCKET_ERROR) return SOCKET_ERROR;
    if (sent == 0) return SOCKET_ERROR;  // a blocking socket that moves nothing has failed
    for (; count > 0 && sent >= buffers->len; ++buffers, --count) sent -= buffers->len;
    if (count > 0) {
      buffers->buf += sent;
      buffers->len -= sent;
    }
  }
  return 0;
}

// A small frame is put together in one piece first: the copy costs less than the gather
// of two buffers over sending one (bench/results/findings.md).
constexpr std::uint32_t kCopiedFrameLimit = 2048;

int SendFrame(SOCKET s, const PacketItem& item) {
  if (item.payload_size != 0 && item.payload_size <= kCopiedFrameLimit - kHeaderSize) {
    char frame[kCopiedFrameLimit];
    std::memcpy(frame, &item, kHeaderSize);
    std::memcpy(frame + kHeaderSize, item.payload, item.payload_size);
    WSABUF whole = {kHeaderSize + item.payload_size, frame};
    return SendAll(s, &whole, 1);
  }
  WSABUF pieces[2] = {
      {kHeaderSize, reinterpret_cast<char*>(const_cast<PacketItem*>(&item))},
      {item.payload_size, const_cast<char*>(reinterpret_cast<const char*>(item.payload))},
  };
  return SendAll(s, pieces, item.payload_size == 0 ? 1 : 2);
}

}  // namespace net
