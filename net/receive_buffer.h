// SPDX-License-Identifier: Apache-2.0
// A connection's receive buffer: one request frame at a time, and the reply the host's
// callback leaves in its place.
#pragma once

#include <cstdint>
#include <memory>

namespace net {

// Whatever the callback may read past the bytes a frame brought is zeros: the buffer
// starts zeroed, and before each frame goes to the callback the bytes that an earlier
// frame or reply of this buffer left behind it are cleared, no more.
class ReceiveBuffer {
 public:
  ReceiveBuffer();  // valid() tells whether the memory was there
  bool valid() const { return bytes_ != nullptr; }
  std::uint8_t* data() { return bytes_.get(); }

  // A frame of `held` bytes has arrived: clears what lies past it from earlier use.
  void FrameReceived(std::uint32_t held);
  // The callback has left a reply of `size` bytes (at most the buffer's size).
  void ReplyLeft(std::uint32_t size);

 private:
  struct AlignedDelete {
    void operator()(std::uint8_t* bytes) const;
  };
  std::unique_ptr<std::uint8_t[], AlignedDelete> bytes_;
  std::uint32_t used_ = 0;  // bytes from the start that may be other than zero
};

}  // namespace net
