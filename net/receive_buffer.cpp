// SPDX-License-Identifier: Apache-2.0
#include "net/receive_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "net/frame.h"

namespace net {
namespace {

// The buffer starts on a cache line. It costs nothing; in interleaved rounds no offset
// measured slower (bench/results/network-findings.md).
constexpr std::align_val_t kAlignment{64};

}  // namespace

void ReceiveBuffer::AlignedDelete::operator()(std::uint8_t* bytes) const { ::operator delete[](bytes, kAlignment); }

// Zeroed once: the allocator hands on what an earlier connection's buffer held.
ReceiveBuffer::ReceiveBuffer() : bytes_(new (kAlignment, std::nothrow) std::uint8_t[kMaxFrame]()) {}

void ReceiveBuffer::FrameReceived(std::uint32_t held) {
  if (used_ > held) std::memset(bytes_.get() + held, 0, used_ - held);
  used_ = held;
}

// Bytes the callback wrote past its own reply are not looked for: clearing them would
// mean clearing the whole buffer for every frame.
void ReceiveBuffer::ReplyLeft(std::uint32_t size) { used_ = std::max(used_, size); }

}  // namespace net
