// SPDX-License-Identifier: Apache-2.0
#include "host/frame.h"

#include <cstring>

namespace frame {
namespace {

// Builds request frames whose bytes follow from a sequence number, and sorts replies into echoed,
// inverted or wrong by comparing them with the request. The in-place inverters change a frame from
// either the header data or the end of the length field onwards. Only the first kind leaves the
// payload size readable, which the reply check needs.
const size_t kPayloadSizeOffset = offsetof(PacketItem, payload_size);
const size_t kHeaderDataOffset = offsetof(PacketItem, header_data);
const int kSame = 1, kInverse = 2;

// How `got` relates to `sent`: kSame, kInverse (every byte inverted), both when empty.
int Relation(const uint8_t* got, const uint8_t* sent, size_t length) {
  int relation = length == 0 || std::memcmp(got, sent, length) == 0 ? kSame : 0;
  for (size_t i = 0; i < length; ++i)
    if (got[i] != static_cast<uint8_t>(~sent[i])) return relation;
  return relation | kInverse;
}

void Invert(uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}

uint8_t PayloadByte(size_t index, uint32_t sequence) {
  return static_cast<uint8_t>(index * 31 + sequence);
}

}  // namespace

Request::Request(uint32_t payload_size, uint32_t sequence) : payload_(payload_size), item_() {
  for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = PayloadByte(i, sequence);
  item_.packet_size = QUENLINK_HEADER_SIZE + payload_size;
  for (size_t i = 0; i < sizeof(item_.header_data); ++i)
    item_.header_data[i] = static_cast<uint8_t>(sequence + i);
  item_.payload_size = payload_size;
  item_.payload = payload_.data();
}

std::vector<uint8_t> Request::WireBytes() const {
  std::vector<uint8_t> bytes(size());
  std::memcpy(bytes.data(), &item_, QUENLINK_HEADER_SIZE);
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!payload_.empty()) std::memcpy(bytes.data() + QUENLINK_HEADER_SIZE, payload_.data(), payload_.size());
  return bytes;
}

ReplyKind CheckReply(const Request& request, const uint8_t* reply, size_t length) {
  const auto* sent = reinterpret_cast<const uint8_t*>(&request.item());
  // The length is compared first, which keeps the later comparisons inside the reply.
  if (length != request.size() || std::memcmp(reply, sent, 4) != 0 ||
      std::memcmp(reply + kPayloadSizeOffset, sent + kPayloadSizeOffset, QUENLINK_HEADER_SIZE - kPayloadSizeOffset))
    return ReplyKind::kWrong;
  // Both parts must agree: inverted header data (2) with an empty payload (3) gives 2, inverted;
  // unchanged header data (1) with an inverted payload (2) gives 0, wrong.
  int relation = Relation(reply + kHeaderDataOffset, sent + kHeaderDataOffset, sizeof(PacketItem::header_data)) &
                 Relation(reply + QUENLINK_HEADER_SIZE, request.item().payload, request.item().payload_size);
  if (relation & kSame) return ReplyKind::kEcho;
  return relation & kInverse ? ReplyKind::kInverted : ReplyKind::kWrong;
}

void InvertHeaderDataAndPayload(uint8_t* frame) {
  // The sum below is taken in 64 bits, so a payload size near 2^32 cannot wrap round to match a
  // small declared length; a frame whose sizes disagree stays unchanged.
  uint32_t payload_size = ReadLe32(frame + kPayloadSizeOffset);
  // The server's buffer holds at most the largest frame; never touch bytes beyond it.
  if (DeclaredLength(frame) != QUENLINK_HEADER_SIZE + static_cast<uint64_t>(payload_size)) return;
  Invert(frame + kHeaderDataOffset, sizeof(PacketItem::header_data));
  Invert(frame + QUENLINK_HEADER_SIZE, payload_size);
}

void InvertAfterLengthField(uint8_t* frame) {
  uint32_t declared = DeclaredLength(frame);
  // A declared length of 4 or less changes nothing.
  for (uint32_t i = 4; i < declared && i < QUENLINK_MAX_FRAME; ++i) frame[i] = static_cast<uint8_t>(~frame[i]);
}

std::string InvertedAfterLengthField(std::string frame) {
  for (size_t i = 4; i < frame.size(); ++i) frame[i] = static_cast<char>(~frame[i]);
  return frame;
}

uint32_t ReadLe32(const uint8_t* bytes) {
  // Each byte is widened before its shift, since a high byte of 0x80 or more would overflow a
  // signed int. Bytes 10 01 00 00 give 0x110, 272.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint32_t DeclaredLength(const uint8_t* frame) { return ReadLe32(frame); }

}  // namespace frame
