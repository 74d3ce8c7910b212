// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/present_disks.h"

#include <dirent.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/posix/handles.h"

namespace platform {

// The file names a device as the kernel does ("cciss/c0d0"), sysfs with '!' for '/'.
std::map<std::string, dev_t> SizedBlockDevices() {
  std::map<std::string, dev_t> devices;
  std::ifstream in("/proc/partitions");
  std::string line;
  while (std::getline(in, line)) {
    // "major minor #blocks name", read by hand: sscanf took more than the rest of a listing.
    const char* at = line.c_str();
    char* end = nullptr;
    unsigned long major_number = std::strtoul(at, &end, 10);
    bool read = end != at;
    unsigned long minor_number = std::strtoul(at = end, &end, 10);
    read = read && end != at;
    std::strtoull(at = end, &end, 10);
    read = read && end != at;
    while (*end == ' ' || *end == '\t') ++end;
    std::string kernel_name(end, std::strcspn(end, " \t"));
    if (!read || kernel_name.empty()) continue;  // the heading, the blank line
    std::replace(kernel_name.begin(), kernel_name.end(), '/', '!');
    // A partition below 1 KiB shows 0 blocks; whole disks of size 0 are not listed at all.
    devices[kernel_name] = makedev(major_number, minor_number);
  }
  return devices;
}

int ListPresentDisks(std::vector<PresentDisk>* disks) {
  std::map<std::string, dev_t> sized = SizedBlockDevices();
  Directory dir(opendir("/sys/block"));
  if (!dir.valid()) return errno;
  while (const dirent* entry = readdir(dir.get())) {
    auto found = sized.find(entry->d_name);
    if (entry->d_name[0] != '.' && found != sized.end()) disks->push_back(PresentDisk{found->first, found->second});
  }
  std::sort(disks->begin(), disks->end(),
            [](const PresentDisk& a, const PresentDisk& b) { return a.kernel_name < b.kernel_name; });
  return 0;
}

std::string DiskDeviceNode(std::string kernel_name) {
  std::replace(kernel_name.begin(), kernel_name.end(), '!', '/');
  return "/dev/" + kernel_name;
}

}  // namespace platform
