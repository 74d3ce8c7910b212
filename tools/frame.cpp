#include "tools/frame.h"

#include <cstring>

namespace frame {
namespace {

const size_t kPayloadSizeOffset = offsetof(PacketItem, payload_size);

uint32_t ReadLe32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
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
  if (!payload_.empty()) std::memcpy(bytes.data() + QUENLINK_HEADER_SIZE, payload_.data(), payload_.size());
  return bytes;
}

ReplyKind CheckReply(const Request& request, const uint8_t* reply, size_t length) {
  if (length != request.size() || std::memcmp(reply, &request.item(), QUENLINK_HEADER_SIZE) != 0)
    return ReplyKind::kWrong;
  const uint8_t* payload = reply + QUENLINK_HEADER_SIZE;
  const uint8_t* sent = request.item().payload;
  size_t payload_size = request.item().payload_size;
  if (payload_size == 0 || std::memcmp(payload, sent, payload_size) == 0) return ReplyKind::kEcho;
  for (size_t i = 0; i < payload_size; ++i)
    if (payload[i] != static_cast<uint8_t>(~sent[i])) return ReplyKind::kWrong;
  return ReplyKind::kInverted;
}

void InvertPayload(uint8_t* frame) {
  uint32_t payload_size = ReadLe32(frame + kPayloadSizeOffset);
  // The server's buffer holds at most the largest frame; never touch bytes beyond it.
  if (DeclaredLength(frame) != QUENLINK_HEADER_SIZE + static_cast<uint64_t>(payload_size)) return;
  uint8_t* payload = frame + QUENLINK_HEADER_SIZE;
  for (uint32_t i = 0; i < payload_size; ++i) payload[i] = static_cast<uint8_t>(~payload[i]);
}

uint32_t DeclaredLength(const uint8_t* frame) { return ReadLe32(frame); }

}  // namespace frame
