// SPDX-License-Identifier: Apache-2.0
// Request frames as the sample hosts and the benchmark send them, and reading a reply
// frame whole by its length field, whatever one read of the connection brings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quenlink.h"

namespace frame {

// A request: a PacketItem pointing at its own payload, header and payload filled with a
// pattern that follows the sequence number, so a reply can be checked byte for byte.
class Request {
 public:
  Request(uint32_t payload_size, uint32_t sequence);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const PacketItem& item() const { return item_; }
  uint32_t size() const { return item_.packet_size; }
  // The frame as it travels: the item's 110 bytes, then the payload.
  std::vector<uint8_t> WireBytes() const;

 private:
  std::vector<uint8_t> payload_;
  PacketItem item_;
};

// Room for one whole frame of the largest size, starting on a 64-byte boundary, or `offset`
// (0..63) bytes past one (the benchmarks' alignment findings move it; no offset measured
// slower there).
class FrameBuffer {
 public:
  explicit FrameBuffer(size_t offset = 0) : storage_(QUENLINK_MAX_FRAME + 2 * kAlignment) {
    uintptr_t address = reinterpret_cast<uintptr_t>(storage_.data());
    data_ = storage_.data() + (kAlignment - address % kAlignment) % kAlignment + offset % kAlignment;
  }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return QUENLINK_MAX_FRAME; }

 private:
  static const size_t kAlignment = 64;
  std::vector<uint8_t> storage_;
  uint8_t* data_;
};

enum class ReplyKind { kEcho, kInverted, kWrong };

// Whether the reply is the request echoed, the request with every byte of its hosts'
// header and of its payload inverted (what the sample server's transform does), or neither.
ReplyKind CheckReply(const Request& request, const uint8_t* reply, size_t length);

// The sample server's transform, in place on a request in the server's buffer: inverts
// every byte of the hosts' header (header_data) and of the payload; the lengths stay. A
// frame whose length field and payload_size disagree is left as it is.
void InvertHeaderDataAndPayload(uint8_t* frame);

// The tests' transform: every byte after the length field inverted, up to the declared
// length and never past the largest frame. Unlike the sample server's it changes any
// frame, also a hostile or cut-short one whose fields disagree, so every reply shows the
// callback ran.
void InvertAfterLengthField(uint8_t* frame);
// What InvertAfterLengthField makes of a whole frame.
std::string InvertedAfterLengthField(std::string frame);

// A little-endian 32-bit field, as the frame's fields are stored; the frame's length field.
uint32_t ReadLe32(const uint8_t* bytes);
uint32_t DeclaredLength(const uint8_t* frame);

// Reads until `buffer` holds one whole frame. `read_once(destination, room)` makes one
// read and returns its byte count, 0 or less when the connection closed or failed.
// Returns the frame's length, or 0 with `error` set.
template <typename ReadOnce>
size_t ReadFrame(ReadOnce read_once, uint8_t* buffer, size_t capacity, std::string* error) {
  size_t held = 0;
  for (;;) {
    long count = read_once(buffer + held, capacity - held);
    if (count <= 0) {
      *error = "the connection closed or failed before the reply was whole";
      return 0;
    }
    held += static_cast<size_t>(count);
    if (held < 4) continue;
    size_t declared = DeclaredLength(buffer);
    if (held == declared) return held;
    if (held > declared || declared > capacity) {
      *error = "the reply's length field (" + std::to_string(declared) + ") does not match the " +
               std::to_string(held) + " bytes received";
      return 0;
    }
  }
}

}  // namespace frame
