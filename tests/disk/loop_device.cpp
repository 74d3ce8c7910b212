#include "tests/disk/loop_device.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace disk_test {

bool IsRoot() { return geteuid() == 0; }

std::string Capture(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
  }
  return output;
}

LoopDevice::LoopDevice(uint64_t size_bytes) : image_(folder_.path() + "/disk.img") {
  int fd = open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) return;
  bool sized = ftruncate(fd, static_cast<off_t>(size_bytes)) == 0;
  close(fd);
  if (!sized) return;
  std::string device = Capture("losetup -f --show -P '" + image_ + "' 2>/dev/null");
  while (!device.empty() && device.back() == '\n') device.pop_back();
  if (device.rfind("/dev/loop", 0) == 0) path_ = device;
}

LoopDevice::~LoopDevice() {
  if (attached()) Capture("losetup -d '" + path_ + "' 2>/dev/null");
  std::remove(image_.c_str());
}

std::string LoopDevice::kernel_name() const { return path_.substr(path_.rfind('/') + 1); }

std::string LoopDevice::PartitionPath(int number) const { return path_ + "p" + std::to_string(number); }

MountFolder::MountFolder() : path_(folder_.path() + "/mnt") { mkdir(path_.c_str(), 0755); }

MountFolder::~MountFolder() {
  while (IsMounted() && umount2(path_.c_str(), 0) == 0) {
  }
  if (IsMounted()) umount2(path_.c_str(), MNT_DETACH);
  rmdir(path_.c_str());
}

bool MountFolder::IsMounted() const {
  struct statx info;
  return statx(AT_FDCWD, path_.c_str(), 0, STATX_TYPE, &info) == 0 && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

}  // namespace disk_test
