// SPDX-License-Identifier: Apache-2.0
// A path that leads back to one of this process's descriptors.
#pragma once

#include "platform/port_only.h"

#include <string>

namespace platform {

// /proc/self names no descriptor once the process's first thread has ended (a child forked
// on another thread, a main thread gone by pthread_exit); the calling thread's own entry
// still does, so the path serves on the calling thread only. Where /proc/thread-self is
// missing (kernels before 3.17, emulators that leave it out), /proc/self is all there is.
std::string DescriptorPath(int fd);

}  // namespace platform
