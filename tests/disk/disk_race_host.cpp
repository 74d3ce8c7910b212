// SPDX-License-Identifier: Apache-2.0
// A second host for the race tests: loads the disk library from its own folder, says
// "ready", waits for one byte on stdin, then creates one partition and prints the status
// and the volume path: disk_race_host DISK-NAME OFFSET SIZE STYLE TYPE.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/dynamic_library.h"
#include "tivolan.h"

namespace {

std::string OwnFolder() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string text(path, length > 0 ? static_cast<std::size_t>(length) : 0);
  return text.substr(0, text.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: disk_race_host DISK-NAME OFFSET SIZE STYLE TYPE\n");
    return 2;
  }
  // Kept loaded to the end: LeakSanitizer's exit check trips over the thread-local blocks
  // of a library unloaded before it.
  static DynamicLibrary* const library = new DynamicLibrary(OwnFolder() + "libtivolan.so");
  auto create = library->Get<decltype(&VDSCreatePartition)>("VDSCreatePartition");
  if (!create) {
    std::fprintf(stderr, "cannot load libtivolan.so beside this program\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char go = 0;
  if (read(STDIN_FILENO, &go, 1) != 1) return 1;
  char path[260] = "";
  int32_t status = create(argv[1], std::strtoull(argv[2], nullptr, 0), std::strtoull(argv[3], nullptr, 0),
                          std::atoi(argv[4]), std::atoi(argv[5]), 0, path, sizeof(path));
  std::printf("%d %s\n", status, path);
  std::fflush(stdout);
  return 0;
}
