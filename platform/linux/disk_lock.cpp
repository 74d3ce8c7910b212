// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/disk_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "platform/linux/kernel_partitions.h"
#include "platform/linux/present_disks.h"
#include "platform/linux/storage_control.h"

namespace platform {
namespace {

constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kLongestPoll = std::chrono::milliseconds(20);
constexpr unsigned kLoopMajor = 7;

constexpr int kMaxStackedLoops = 8;  // deeper than anyone stacks; also ends a cycle

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What the loop driver tells of a loop device: the device and inode of the file it reads, or
// that it reads a block device, or nothing (no node answers).
enum class LoopAnswer { kFile, kNoFile, kUnknown };

// The same, asked through the node of the device sysfs_folder describes.
LoopAnswer DriverBackingFile(int at, const std::string& sysfs_folder, struct stat* file) {
  std::string address;
  unsigned major_number = 0, minor_number = 0;
  if (!ReadSysfsTextAt(at, sysfs_folder + "/dev", &address) ||
      std::sscanf(address.c_str(), "%u:%u", &major_number, &minor_number) != 2)
    return LoopAnswer::kUnknown;
  std::string node = CanonicalDeviceNode(makedev(major_number, minor_number));
  FileDescriptor fd(node.empty() ? -1 : open(node.c_str(), O_RDONLY | O_CLOEXEC));
  loop_info64 info{};
  if (!fd.valid() || ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return LoopAnswer::kUnknown;
  if (info.lo_rdevice != 0) return LoopAnswer::kNoFile;
  *file = {};
  file->st_mode = S_IFREG;
  file->st_dev = FromKernelDeviceNumber(info.lo_device);
  file->st_ino = info.lo_inode;
  return LoopAnswer::kFile;
}

// The file a loop device reads (sysfs_folder is the device's folder, relative to the open
// folder at: ReadSysfsTextAt), known by the device and inode the driver tells. sysfs names it
// by the path it was attached through, which may lead elsewhere since (moved, deleted, a
// folder mounted over, another mount namespace): path is that text only while it leads to
// that very file, else empty. Only where no node answers is the path trusted.
bool LoopBackingFile(int at, const std::string& sysfs_folder, std::string* path, struct stat* file) {
  if (!ReadSysfsTextAt(at, sysfs_folder + "/loop/backing_file", path)) return false;
  struct stat named;
  bool leads_to_file = !EndsWith(*path, " (deleted)") && stat(path->c_str(), &named) == 0 && S_ISREG(named.st_mode);
  LoopAnswer answer = DriverBackingFile(at, sysfs_folder, file);
  if (answer == LoopAnswer::kNoFile || (answer == LoopAnswer::kUnknown && !leads_to_file)) return false;
  if (answer == LoopAnswer::kUnknown) *file = named;
  else if (!leads_to_file || !SameFile(named, *file)) path->clear();
  return true;
}

// Loop devices have no device below them: sysfs keeps them all in this folder, where a name
// leads to its attributes without the link that /sys/block holds for each.
constexpr char kVirtualBlockFolder[] = "/sys/devices/virtual/block";

// What the loop driver tells of loop device number (named "loop<number>") through its node
// /dev/<name>: one open and one request, where the sysfs backing file costs a read of its
// own and a walk of the path it names.
LoopAnswer AskLoopDriver(const std::string& name, unsigned long number, struct stat* file, dev_t* device) {
  FileDescriptor fd(open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat opened;
  if (!fd.valid() || fstat(fd.get(), &opened) != 0 || !S_ISBLK(opened.st_mode) || major(opened.st_rdev) != kLoopMajor)
    return LoopAnswer::kUnknown;
  loop_info64 info{};
  if (ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return errno == ENXIO ? LoopAnswer::kNoFile : LoopAnswer::kUnknown;
  if (info.lo_number != number) return LoopAnswer::kUnknown;  // a node of another loop device by this name
  *file = {};
  file->st_dev = FromKernelDeviceNumber(info.lo_device);
  file->st_ino = info.lo_inode;
  *device = opened.st_rdev;
  return info.lo_rdevice == 0 ? LoopAnswer::kFile : LoopAnswer::kNoFile;  // over a block device
}

// The loop devices attached to the file, by device number. Only one with a size shows bytes
// of the file, and /proc/partitions lists exactly those (no loop device with nothing attached):
// each is asked of the loop driver, by device and inode (a deleted file's too), and one whose
// node does not answer, of sysfs.
std::vector<dev_t> LoopsOf(const struct stat& file) {
  std::vector<dev_t> loops;
  std::string backing;
  for (const auto& [name, number] : SizedBlockDevices()) {
    if (name.size() <= 4 || name.size() > 14 || name.compare(0, 4, "loop") != 0 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos)
      continue;  // no loop device, or a partition of one
    struct stat backing_file;
    dev_t device = number;
    LoopAnswer answer = AskLoopDriver(name, std::stoul(name.substr(4)), &backing_file, &device);
    if (answer == LoopAnswer::kNoFile) continue;
    if (answer == LoopAnswer::kUnknown && !LoopBackingFile(AT_FDCWD, kVirtualBlockFolder + ("/" + name), &backing,
                                                           &backing_file))
      continue;
    if (SameFile(backing_file, file)) loops.push_back(device);
  }
  std::sort(loops.begin(), loops.end());
  return loops;
}

std::string SysfsFolderOf(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The bytes of its file a loop device reads: [begin, end), to the file's end without a size limit.
struct FileRange {
  uint64_t begin = 0;
  uint64_t end = UINT64_MAX;
};

FileRange LoopRange(dev_t loop) {
  std::string offset, size_limit;
  FileRange range;
  std::string folder = SysfsFolderOf(loop) + "/loop/";
  if (!ReadSysfsText(folder + "offset", &offset) || !ReadSysfsText(folder + "sizelimit", &size_limit)) return range;
  range.begin = std::strtoull(offset.c_str(), nullptr, 10);
  uint64_t limit = std::strtoull(size_limit.c_str(), nullptr, 10);
  if (limit != 0) range.end = range.begin + limit;
  return range;
}

// Loop devices of one file over bytes that never meet are two disks.
void KeepLoopsOverlapping(dev_t loop, std::vector<dev_t>* loops) {
  FileRange range = LoopRange(loop);
  loops->erase(std::remove_if(loops->begin(), loops->end(),
                              [&](dev_t other) {
                                FileRange theirs = LoopRange(other);
                                return theirs.end <= range.begin || range.end <= theirs.begin;
                              }),
               loops->end());
}

}  // namespace

DiskOrigin OriginOf(dev_t disk) {
  DiskOrigin origin;
  origin.block_device = disk;
  for (int depth = 0; depth < kMaxStackedLoops && major(origin.block_device) == kLoopMajor; ++depth) {
    std::string node = CanonicalDeviceNode(origin.block_device);
    FileDescriptor fd(node.empty() ? -1 : open(node.c_str(), O_RDONLY | O_CLOEXEC));
    loop_info64 info{};
    if (!fd.valid() || ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) break;  // detached: the loop itself
    origin.offset += info.lo_offset;
    if (info.lo_rdevice == 0) {  // over a file
      origin.file_device = FromKernelDeviceNumber(info.lo_device);
      origin.file_inode = info.lo_inode;
      origin.block_device = 0;
      break;
    }
    origin.block_device = FromKernelDeviceNumber(info.lo_rdevice);
  }
  return origin;
}

bool IsUnderAStackedLoop(const DiskDoors& doors, dev_t disk) {
  std::vector<dev_t> doors_of_bytes = doors.loops, stack;
  if (doors.other_device != 0) doors_of_bytes.push_back(doors.other_device);
  if (disk != 0) doors_of_bytes.push_back(disk);
  dev_t upper = disk;
  for (int depth = 0; depth < kMaxStackedLoops && upper != 0; ++depth) {
    dev_t below = LoopBackingDevice(upper);
    if (below == 0) break;
    stack.push_back(upper);
    doors_of_bytes.push_back(below);
    std::string node = CanonicalDeviceNode(below);
    std::vector<dev_t> theirs = node.empty() ? std::vector<dev_t>() : DoorsOf(node).loops;
    doors_of_bytes.insert(doors_of_bytes.end(), theirs.begin(), theirs.end());
    upper = below;
  }
  return BacksALoopDevice(doors_of_bytes, stack);
}

// flock has no timeout, and a library may not arm signals for one: poll instead, often
// at first, since most holders let go within milliseconds.
int WaitForExclusiveLock(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kDiskLockWait;
  auto poll = kFirstPoll;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return EBUSY;
    std::this_thread::sleep_for(poll);
    poll = std::min(poll * 2, kLongestPoll);
  }
}

DiskDoors DoorsOf(const std::string& path) {
  DiskDoors doors;
  struct stat opened, file;
  if (stat(path.c_str(), &opened) != 0) return doors;
  std::string backing;
  if (S_ISREG(opened.st_mode)) {
    doors.image = path;
    doors.loops = LoopsOf(opened);
  } else if (S_ISBLK(opened.st_mode) && major(opened.st_rdev) == kLoopMajor &&
             LoopBackingFile(AT_FDCWD, SysfsFolderOf(opened.st_rdev), &backing, &file)) {
    doors.image = backing;
    doors.loops = LoopsOf(file);
    KeepLoopsOverlapping(opened.st_rdev, &doors.loops);
  }
  if (S_ISBLK(opened.st_mode) && std::find(doors.loops.begin(), doors.loops.end(), opened.st_rdev) == doors.loops.end()) {
    doors = DiskDoors{};  // no loop device, or one that shows no bytes (detached, or empty)
    doors.other_device = opened.st_rdev;
  }
  return doors;
}

int DiskWriteLock::Acquire(const std::string& path) {
  doors_ = DoorsOf(path);
  std::vector<std::string> nodes;  // the lock order: the file, then the nodes by device number
  if (!doors_.image.empty()) nodes.push_back(doors_.image);
  for (dev_t device : doors_.loops) nodes.push_back(CanonicalDeviceNode(device));
  if (doors_.other_device != 0 || nodes.empty()) {
    std::string node = CanonicalDeviceNode(doors_.other_device);
    nodes.push_back(node.empty() ? path : node);
  }
  std::vector<FileDescriptor> held;
  for (const std::string& node : nodes) {
    FileDescriptor fd(open(node.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    int error = WaitForExclusiveLock(fd.get());
    if (error != 0) return error;
    held.push_back(std::move(fd));
  }
  // Each loop device caches what was read or written through it; its file holds the disk.
  std::size_t first_loop = doors_.image.empty() ? 0 : 1;
  for (std::size_t at = 0; at < doors_.loops.size(); ++at) ioctl(held[first_loop + at].get(), BLKFLSBUF, 0);
  held_ = std::move(held);
  return 0;
}

}  // namespace platform
