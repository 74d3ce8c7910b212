// SPDX-License-Identifier: Apache-2.0
// The packet frame on the wire: a 110-byte header, then the payload; the frame's total
// length, unsigned little-endian, in its first four bytes.
#pragma once

#include <cstdint>

#include "platform/socket_api.h"
#include "quenlink.h"

namespace net {

constexpr std::uint32_t kHeaderSize = QUENLINK_HEADER_SIZE;
constexpr std::uint32_t kMaxFrame = QUENLINK_MAX_FRAME;  // also the server's receive buffer
constexpr std::uint32_t kLengthFieldSize = 4;

// The length field at the start of a frame.
std::uint32_t ReadLengthField(const std::uint8_t* frame);

// True when packet_size is the header plus payload_size, so the frame holds exactly the
// item's bytes and its payload.
bool SizesAgree(const PacketItem& item);

// Sends every byte of the buffers in order, going on after a partial send.
// SOCKET_ERROR once the socket fails; the buffers are used up as they go.
int SendAll(SOCKET s, WSABUF* buffers, DWORD count);

// The item's request frame, its 110 bytes unchanged and then the payload, in one send:
// a frame of up to 2 KiB copied into one piece, a larger one gathered from the item and
// the payload without a copy.
int SendFrame(SOCKET s, const PacketItem& item);

}  // namespace net
