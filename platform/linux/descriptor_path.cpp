// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/descriptor_path.h"

#include <unistd.h>

namespace platform {

// Probes for the per-thread folder on the first call only; later calls reuse that answer and just
// append the number.
std::string DescriptorPath(int fd) {
  static const bool has_thread_self = access("/proc/thread-self/fd", F_OK) == 0;
  return std::string(has_thread_self ? "/proc/thread-self/fd/" : "/proc/self/fd/") + std::to_string(fd);
}

}  // namespace platform
