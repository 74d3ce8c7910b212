// SPDX-License-Identifier: Apache-2.0
// Tivolan in a few lines: list the disks, give a disk an empty GPT, create a basic data
// partition on it and print its volume path. GetDiskList fills a std::map, so this host is
// C++; the other exports are C. Destroys what the disk holds: give it a loop device over an
// image file of your own. Linux, as root.
//   c++ -std=c++17 disk.cpp $(pkg-config --cflags --libs tivolan) -o disk
//   ./disk /dev/loopN
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <tivolan.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: disk BLOCK-DEVICE (its contents are lost)\n");
    return 2;
  }
  DiskMap disks;
  if (!GetDiskList(&disks)) return 1;
  std::printf("%zu disk(s) with a serial number\n", disks.size());
  for (const auto& disk : disks) std::printf("  %s: %s\n", disk.first.c_str(), disk.second.c_str());

  int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat device = {};
  if (fd < 0 || fstat(fd, &device) != 0 || !S_ISBLK(device.st_mode)) {
    std::perror(argv[1]);
    return 1;
  }
  int initialized = InitializeDisk(TivolanHandleFromFd(fd), TIVOLAN_PARTITION_STYLE_GPT);
  close(fd);
  if (!initialized) return 1;
  std::printf("%s holds an empty GPT\n", argv[1]);

  // A disk without a serial number is named by its device number: major * 2^20 + minor.
  std::string name = "\\\\?\\PhysicalDrive" +
                     std::to_string((static_cast<unsigned long>(major(device.st_rdev)) << 20) + minor(device.st_rdev));
  char volume_path[260] = {};
  int32_t status = VDSCreatePartition(name.c_str(), 1 << 20, 8 << 20, TIVOLAN_PARTITION_STYLE_GPT,
                                      TIVOLAN_GPT_TYPE_BASIC_DATA, 0, volume_path, sizeof(volume_path));
  if (status != S_OK) {
    std::fprintf(stderr, "VDSCreatePartition on %s: 0x%08X\n", name.c_str(), static_cast<unsigned>(status));
    return 1;
  }
  std::printf("8 MiB basic data partition at 1 MiB on %s: %s\n", name.c_str(), volume_path);
  return 0;
}
