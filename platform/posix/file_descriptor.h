// A descriptor held for as long as its holder lives.
#pragma once

#include <unistd.h>

#include "common/scoped_handle.h"

namespace platform {

struct FileDescriptorTraits {
  using Handle = int;
  static Handle Invalid() { return -1; }
  static void Close(Handle fd) { close(fd); }
};
using FileDescriptor = ScopedHandle<FileDescriptorTraits>;

}  // namespace platform
