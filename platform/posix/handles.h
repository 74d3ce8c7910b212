// SPDX-License-Identifier: Apache-2.0
// Descriptors and directory streams, each held for as long as its holder lives.
#pragma once

#include "platform/port_only.h"

#include <dirent.h>
#include <unistd.h>

#include "common/scoped_handle.h"

namespace platform {

struct FileDescriptorTraits {
  using Handle = int;
  static Handle Invalid() { return -1; }
  static void Close(Handle fd) { close(fd); }
};
using FileDescriptor = ScopedHandle<FileDescriptorTraits>;

struct DirectoryTraits {
  using Handle = DIR*;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle directory) { closedir(directory); }
};
using Directory = ScopedHandle<DirectoryTraits>;

}  // namespace platform
