// SPDX-License-Identifier: Apache-2.0
// A randomised model test of the disk library on loop devices it attaches itself (root only).
//
// Each run makes fresh sparse images of 512- and 4096-byte sectors, attaches them, and runs a
// sequence of steps drawn from one seed: InitializeDisk (through the disk's node, a second node
// made with mknod, a partition's node, a read-only handle), VDSCreatePartition (edge and invalid
// offsets, sizes, styles, types, boot indicators, buffer sizes, names),
// VDSGetVolumeUniqueIdByVolumePathName, VDSAddAccessPath (folders, links, long paths, lone
// surrogates, mount points), GetDiskList, holding a partition open, making a file system,
// unmounting, holding the disk's lock, two operations at once, a worker process killed mid-call
// (then the next locked call must set the kernel's list right), and InitializeDisk through one
// door of an image while another is mounted (a second loop device, one over the disk's node,
// two of a deleted image, the halves of one image; at 512- and at 4096-byte sectors), or through
// any but the loop device stacked over the disk's node (attached for the step: it holds the
// disk). Operations run on the main thread, on threads of their own and in two worker processes
// (this program with --worker).
// After every step the library's answers are judged against the disks themselves (sfdisk --dump
// and --verify, sgdisk --verify, /sys/block, blkid, /proc/self/mountinfo) and against what the
// model knows of each disk: a status untrue to the disk, a lost partition, an unsound table, an
// id shared by two volumes, or a mount of the wrong volume fails the run, which then prints its
// seed and its steps.
//
// The guardian process owns the images, loop devices and folders of a run; the run itself is a
// child, so whatever becomes of it, the guardian unmounts, detaches and deletes everything.
//
//   disk_model [--seed N] [--runs N] [--steps N] [--seconds S] [--report FILE] [--stop-on-failure]
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/dynamic_library.h"
#include "tests/common/test_support.h"
#include "tests/disk/disk_test_support.h"
#include "tivolan.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t kDiskBytes = 64 * MiB;

// The statuses by the host header's names.
constexpr int32_t kOk = S_OK;
constexpr int32_t kUnexpected = E_UNEXPECTED;
constexpr int32_t kInvalidArg = E_INVALIDARG;
constexpr int32_t kInsufficientBuffer = TIVOLAN_E_INSUFFICIENT_BUFFER;
constexpr int32_t kNotFound = VDS_E_OBJECT_NOT_FOUND;
constexpr int32_t kRangeTaken = VDS_E_INVALID_PARTITION_LAYOUT;
constexpr int32_t kNotSupported = VDS_E_NOT_SUPPORTED;
constexpr int32_t kPathNotFound = VDS_E_PATH_NOT_FOUND;
constexpr int32_t kNoFileSystem = VDS_E_INCOMPATIBLE_FILE_SYSTEM;
constexpr int32_t kDirNotEmpty = static_cast<int32_t>(0x80070091);

const char* const kMsrType = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
const char* const kBasicDataType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

std::string Hex(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(static_cast<uint32_t>(value)));
  return text;
}

std::string Quote(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\x%02X", c);
      out += esc;
    }
  }
  return out;
}

std::string ToHexString(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "h";  // never empty, so fields split on blanks
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string FromHexString(const std::string& text) {
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::string U16Bytes(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

std::u16string U16FromBytes(const std::string& bytes) {
  std::u16string out(bytes.size() / 2, u'\0');
  std::memcpy(&out[0], bytes.data(), out.size() * 2);
  return out;
}

std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Output(const std::string& command) { return disk_test::RunCommand(command).output; }

std::string DiskNameOf(dev_t rdev) {
  return "\\\\?\\PhysicalDrive" + std::to_string((static_cast<uint64_t>(major(rdev)) << 20) | minor(rdev));
}

// ---------------------------------------------------------------------------------------------
// What the disk holds, read with sfdisk --dump; offsets and sizes in bytes.

struct Partition {
  int number = 0;
  uint64_t start = 0, size = 0;
  std::string type;  // MBR: hex byte ("7", "f"); GPT: type GUID
  bool bootable = false;
  std::string uuid;  // GPT
  bool operator==(const Partition& o) const {
    return number == o.number && start == o.start && size == o.size && type == o.type && bootable == o.bootable &&
           uuid == o.uuid;
  }
};

struct Table {
  std::string label;  // "dos", "gpt", or "" without a table
  std::string id;     // signature "0x1234abcd" or disk GUID
  uint64_t first_lba = 0, last_lba = 0;
  std::vector<Partition> partitions;

  const Partition* At(uint64_t start) const {
    for (const Partition& p : partitions)
      if (p.start == start) return &p;
    return nullptr;
  }
  bool operator==(const Table& o) const {
    return label == o.label && id == o.id && partitions == o.partitions;
  }
  std::string Describe() const {
    std::ostringstream out;
    out << (label.empty() ? "no table" : label) << " " << id;
    for (const Partition& p : partitions)
      out << " [p" << p.number << " " << p.start / 512 << "+" << p.size / 512 << " t=" << p.type << (p.bootable ? " boot" : "")
          << "]";
    return out.str();
  }
};

bool IsExtendedType(const std::string& type) { return type == "5" || type == "f" || type == "85"; }

std::string Field(const std::string& line, const std::string& name) {
  std::size_t at = line.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  while (at < line.size() && line[at] == ' ') ++at;
  return line.substr(at, line.find(',', at) - at);
}

Table ReadTable(const std::string& device, unsigned sector) {
  Table table;
  disk_test::CommandResult dump = disk_test::RunCommand("sfdisk --dump " + device);
  if (dump.exit_code != 0) return table;
  std::istringstream lines(dump.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("label: ", 0) == 0) table.label = line.substr(7);
    if (line.rfind("label-id: ", 0) == 0) table.id = line.substr(10);
    if (line.rfind("first-lba: ", 0) == 0) table.first_lba = std::stoull(line.substr(11));
    if (line.rfind("last-lba: ", 0) == 0) table.last_lba = std::stoull(line.substr(10));
    if (line.rfind(device + "p", 0) != 0) continue;
    Partition p;
    p.number = std::atoi(line.c_str() + device.size() + 1);
    p.start = std::stoull(Field(line, "start")) * sector;
    p.size = std::stoull(Field(line, "size")) * sector;
    p.type = Field(line, "type");
    p.uuid = Field(line, "uuid");
    p.bootable = line.find("bootable") != std::string::npos;
    table.partitions.push_back(p);
  }
  std::sort(table.partitions.begin(), table.partitions.end(),
            [](const Partition& a, const Partition& b) { return a.start < b.start; });
  return table;
}

// The kernel's partitions of a disk: number -> (start, size) in bytes.
std::map<int, std::pair<uint64_t, uint64_t>> KernelPartitions(const std::string& kernel_name) {
  std::map<int, std::pair<uint64_t, uint64_t>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/sys/block/" + kernel_name, error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kernel_name + "p", 0) != 0) continue;
    std::string folder = entry.path().string() + "/";
    uint64_t start = std::stoull("0" + test_support::ReadFile(folder + "start"));
    uint64_t size = std::stoull("0" + test_support::ReadFile(folder + "size"));
    found[std::atoi(name.c_str() + kernel_name.size() + 1)] = {start * 512, size * 512};
  }
  return found;
}

// Where a partition's bytes lie, whichever door shows it: "file device:inode:offset:size",
// the offset in the file at the bottom of its loop devices (one over a block device followed
// down); "" when unknown. Two doors of one disk show one partition at one such place.
std::string BytesOfPartition(const std::string& number) {
  std::string folder = "/sys/dev/block/" + number + "/";
  std::error_code error;
  fs::path resolved = fs::canonical(folder, error);
  if (error || test_support::ReadFile(folder + "partition").empty()) return "";
  uint64_t offset = std::stoull("0" + test_support::ReadFile(folder + "start")) * 512;
  uint64_t size = std::stoull("0" + test_support::ReadFile(folder + "size")) * 512;
  std::string disk = "/dev/" + resolved.parent_path().filename().string();
  for (int depth = 0; depth < 8; ++depth) {
    int fd = open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    loop_info64 info{};
    bool loop = fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    if (fd >= 0) close(fd);
    if (!loop) return "";
    offset += info.lo_offset;
    std::string backing = reinterpret_cast<const char*>(info.lo_file_name);
    struct stat below {};
    if (info.lo_rdevice == 0 || stat(backing.c_str(), &below) != 0 || !S_ISBLK(below.st_mode))
      return std::to_string(info.lo_device) + ":" + std::to_string(info.lo_inode) + ":" + std::to_string(offset) + ":" +
             std::to_string(size);
    disk = backing;  // a loop device over a block device: its bytes are that device's
  }
  return "";
}

// A few bytes' digest of a region of the image (FNV-1a), to see whether anything wrote there.
uint64_t Digest(const std::string& image, uint64_t offset, uint64_t length) {
  uint64_t hash = 1469598103934665603ull;
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<unsigned char> buffer(64 * 1024);
  for (uint64_t done = 0; done < length;) {
    ssize_t n = pread(fd, buffer.data(), std::min<uint64_t>(buffer.size(), length - done), offset + done);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) hash = (hash ^ buffer[i]) * 1099511628211ull;
    done += n;
  }
  close(fd);
  return hash;
}

// ---------------------------------------------------------------------------------------------
// Operations and where they run.

enum class Kind { kInit, kCreate, kUniqueId, kAccess, kList };
enum class Node { kDisk, kSecondNode, kPartition, kReadOnly };

struct Op {
  Kind kind = Kind::kList;
  int disk = -1;
  // InitializeDisk
  Node node = Node::kDisk;
  std::string open_path;
  int32_t style = 0;
  // VDSCreatePartition
  std::string disk_name;
  uint64_t offset = 0, size = 0;
  int32_t type = 0, boot = 0, buffer_size = 260;
  // VDSGetVolumeUniqueIdByVolumePathName, VDSAddAccessPath
  std::string volume_path;
  std::u16string access_path;
  std::string access_kind;

  std::string Describe() const {
    std::ostringstream out;
    switch (kind) {
      case Kind::kInit:
        out << "InitializeDisk(disk " << disk << " via " << open_path << ", style " << style << ")";
        break;
      case Kind::kCreate:
        out << "VDSCreatePartition(" << Quote(disk_name) << ", offset " << offset << ", size " << size << ", style " << style
            << ", type " << Hex(type) << ", boot " << Hex(boot) << ", buffer " << buffer_size << ")";
        break;
      case Kind::kUniqueId:
        out << "VDSGetVolumeUniqueIdByVolumePathName(" << Quote(volume_path) << ")";
        break;
      case Kind::kAccess: {
        std::string ascii;
        for (char16_t c : access_path) ascii += c < 0x80 ? static_cast<char>(c) : '?';
        out << "VDSAddAccessPath(" << Quote(volume_path) << ", " << access_kind << " " << ascii.size() << " units: "
            << Quote(ascii) << ")";
        break;
      }
      case Kind::kList:
        out << "GetDiskList";
        break;
    }
    return out.str();
  }

  std::string Serialize() const {
    std::ostringstream out;
    out << static_cast<int>(kind) << ' ' << static_cast<int>(node) << ' ' << ToHexString(open_path) << ' ' << style << ' '
        << ToHexString(disk_name) << ' ' << offset << ' ' << size << ' ' << type << ' ' << boot << ' ' << buffer_size
        << ' ' << ToHexString(volume_path) << ' ' << ToHexString(U16Bytes(access_path));
    return out.str();
  }
  static Op Parse(const std::string& line) {
    std::istringstream in(line);
    Op op;
    int kind = 0, node = 0;
    std::string open_path, disk_name, volume_path, access_path;
    in >> kind >> node >> open_path >> op.style >> disk_name >> op.offset >> op.size >> op.type >> op.boot >>
        op.buffer_size >> volume_path >> access_path;
    op.kind = static_cast<Kind>(kind);
    op.node = static_cast<Node>(node);
    op.open_path = FromHexString(open_path);
    op.disk_name = FromHexString(disk_name);
    op.volume_path = FromHexString(volume_path);
    op.access_path = U16FromBytes(FromHexString(access_path));
    return op;
  }
};

struct Outcome {
  int64_t status = 0;
  std::string path;             // VDSCreatePartition: the buffer's text
  bool wrote_past = false;      // a byte after the given buffer size changed
  bool buffer_touched = false;  // the buffer changed at all
  std::string unique_id;        // bytes
  bool id_touched = false;      // the id buffers changed
  std::vector<std::string> disk_list;  // GetDiskList: the disk names it holds (sentinel excluded)
  bool sentinel_kept = true;
  std::string error;  // the operation could not be carried out (a worker died, a guard refused)

  std::string Serialize() const {
    std::ostringstream out;
    out << status << ' ' << ToHexString(path) << ' ' << wrote_past << ' ' << buffer_touched << ' ' << ToHexString(unique_id)
        << ' ' << id_touched << ' ' << sentinel_kept << ' ' << ToHexString(error) << ' ' << disk_list.size();
    for (const std::string& name : disk_list) out << ' ' << ToHexString(name);
    return out.str();
  }
  static Outcome Parse(const std::string& line) {
    std::istringstream in(line);
    Outcome o;
    std::string path, id, error;
    std::size_t count = 0;
    if (!(in >> o.status >> path >> o.wrote_past >> o.buffer_touched >> id >> o.id_touched >> o.sentinel_kept >> error >>
          count)) {
      o.error = "unreadable answer from a worker: " + line;
      return o;
    }
    o.path = FromHexString(path);
    o.unique_id = FromHexString(id);
    o.error = FromHexString(error);
    for (std::size_t i = 0; i < count; ++i) {
      std::string name;
      in >> name;
      o.disk_list.push_back(FromHexString(name));
    }
    return o;
  }
};

// What a run may touch: its own loop devices (by kernel name) and their partitions. Every
// device a step opens for the library is checked against it after opening, in the process
// that opens it, and every disk name handed to the library is one of its own or one that
// cannot name a disk.
struct Guard {
  std::set<std::string> kernel_names;  // loopN
  std::set<std::string> disk_names;    // \\?\PhysicalDriveN of those

  bool OwnsDevice(int fd) const {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    if (S_ISREG(info.st_mode)) return false;  // only devices are handed over here
    if (!S_ISBLK(info.st_mode)) return false;
    char link[4096];
    std::string sys = "/sys/dev/block/" + std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    ssize_t n = readlink(sys.c_str(), link, sizeof(link) - 1);
    if (n <= 0) return false;
    fs::path target(std::string(link, n));
    if (kernel_names.count(target.filename().string()) || kernel_names.count(target.parent_path().filename().string()))
      return true;
    return StackedOverOwned(sys);
  }
  // A loop device the run stacks over one of its disks for a door step (attached and
  // detached within it) writes only that disk.
  bool StackedOverOwned(const std::string& sys) const {
    std::string backing = test_support::ReadFile(sys + "/loop/backing_file");
    if (!backing.empty() && backing.back() == '\n') backing.pop_back();
    struct stat node;
    if (backing.empty() || stat(backing.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) return false;
    std::string below = "/sys/dev/block/" + std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
    char link[4096];
    ssize_t n = readlink(below.c_str(), link, sizeof(link) - 1);
    return n > 0 && kernel_names.count(fs::path(std::string(link, n)).filename().string());
  }
  bool SafeDiskName(const std::string& name) const {
    if (disk_names.count(name)) return true;
    const std::string prefix = "\\\\?\\PhysicalDrive";
    if (name.rfind(prefix, 0) != 0) return true;
    std::string rest = name.substr(prefix.size());
    // A decimal number without a leading zero could be anyone's disk.
    bool number = !rest.empty() && rest.size() < 12 && rest[0] != '0' &&
                  std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    return !number;
  }
};

struct Library {
  explicit Library(const std::string& path) : library(path) {
    initialize_disk = library.Get<decltype(&InitializeDisk)>("InitializeDisk");
    get_disk_list = library.Get<decltype(&GetDiskList)>("GetDiskList");
    create = library.Get<decltype(&VDSCreatePartition)>("VDSCreatePartition");
    unique_id = library.Get<decltype(&VDSGetVolumeUniqueIdByVolumePathName)>("VDSGetVolumeUniqueIdByVolumePathName");
    add_access_path = library.Get<decltype(&VDSAddAccessPath)>("VDSAddAccessPath");
  }
  bool ok() const { return initialize_disk && get_disk_list && create && unique_id && add_access_path; }

  DynamicLibrary library;
  decltype(&InitializeDisk) initialize_disk = nullptr;
  decltype(&GetDiskList) get_disk_list = nullptr;
  decltype(&VDSCreatePartition) create = nullptr;
  decltype(&VDSGetVolumeUniqueIdByVolumePathName) unique_id = nullptr;
  decltype(&VDSAddAccessPath) add_access_path = nullptr;
};

std::string LibraryPath() { return test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("tivolan")); }

Outcome Execute(Library& lib, const Guard& guard, const Op& op) {
  Outcome out;
  switch (op.kind) {
    case Kind::kInit: {
      int fd = open(op.open_path.c_str(), (op.node == Node::kReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
      if (fd < 0) {
        out.error = "cannot open " + op.open_path + ": " + std::strerror(errno);
        return out;
      }
      if (!guard.OwnsDevice(fd)) {
        close(fd);
        out.error = "guard: " + op.open_path + " is not a device of this run";
        return out;
      }
      out.status = lib.initialize_disk(TivolanHandleFromFd(fd), op.style);
      close(fd);
      return out;
    }
    case Kind::kCreate: {
      if (!guard.SafeDiskName(op.disk_name)) {
        out.error = "guard: " + op.disk_name + " could name a disk of another";
        return out;
      }
      const std::size_t slack = 64;
      std::vector<char> buffer(std::max<int32_t>(op.buffer_size, 0) + slack, 'U');
      out.status = lib.create(op.disk_name.c_str(), op.offset, op.size, op.style, op.type, op.boot, buffer.data(),
                              op.buffer_size);
      std::size_t given = std::max<int32_t>(op.buffer_size, 0);
      out.wrote_past = std::any_of(buffer.begin() + given, buffer.end(), [](char c) { return c != 'U'; });
      out.buffer_touched = std::any_of(buffer.begin(), buffer.end(), [](char c) { return c != 'U'; });
      std::size_t end = std::find(buffer.begin(), buffer.begin() + given, '\0') - buffer.begin();
      if (out.buffer_touched) out.path = end < given ? std::string(buffer.data(), end) : std::string(buffer.data(), given);
      return out;
    }
    case Kind::kUniqueId: {
      std::vector<uint8_t> id(TIVOLAN_MAX_UNIQUE_ID_SIZE + 64, 0xA5);
      uint32_t size = 0xDEADBEEF;
      out.status = lib.unique_id(op.volume_path.c_str(), &size, id.data());
      out.id_touched = size != 0xDEADBEEF || std::any_of(id.begin(), id.end(), [](uint8_t b) { return b != 0xA5; });
      out.wrote_past = std::any_of(id.begin() + TIVOLAN_MAX_UNIQUE_ID_SIZE, id.end(), [](uint8_t b) { return b != 0xA5; });
      if (out.status >= 0 && size <= TIVOLAN_MAX_UNIQUE_ID_SIZE) out.unique_id.assign(id.begin(), id.begin() + size);
      return out;
    }
    case Kind::kAccess:
      out.status = lib.add_access_path(op.volume_path.c_str(), op.access_path.c_str());
      return out;
    case Kind::kList: {
      DiskMap map;
      map["\x01model sentinel"] = "kept";
      out.status = lib.get_disk_list(&map);
      out.sentinel_kept = map.count("\x01model sentinel") && map["\x01model sentinel"] == "kept";
      for (const auto& entry : map)
        if (entry.first != "\x01model sentinel") out.disk_list.push_back(entry.second);
      return out;
    }
  }
  return out;
}

// Descriptors held open on partitions, by key, in whichever process holds them.
class Holds {
 public:
  bool Hold(const std::string& path, const Guard& guard) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (!guard.OwnsDevice(fd)) {
      close(fd);
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.emplace(path, fd);
    return true;
  }
  void Release(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fds_.find(path);
    if (it == fds_.end()) return;
    close(it->second);
    fds_.erase(it);
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : fds_) close(entry.second);
    fds_.clear();
  }

 private:
  std::mutex mutex_;
  std::multimap<std::string, int> fds_;
};

// The worker process: the library loaded as a host loads it, one command a line on stdin,
// one answer a line on stdout.
int WorkerMain(const Guard& guard) {
  Library lib(LibraryPath());
  if (!lib.ok()) {
    std::printf("cannot load %s\n", LibraryPath().c_str());
    return 1;
  }
  Holds holds;
  std::printf("ready\n");
  std::fflush(stdout);
  char line[65536];
  while (std::fgets(line, sizeof(line), stdin)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("hold ", 0) == 0) {
      std::printf("%d\n", holds.Hold(FromHexString(text.substr(5)), guard) ? 1 : 0);
    } else if (text.rfind("release ", 0) == 0) {
      holds.Release(FromHexString(text.substr(8)));
      std::printf("1\n");
    } else {
      std::printf("%s\n", Execute(lib, guard, Op::Parse(text)).Serialize().c_str());
    }
    std::fflush(stdout);
  }
  holds.ReleaseAll();
  // As the run's own process does: LeakSanitizer's exit check cannot stop the world in a
  // process started this way, and the harness's exit holds nothing worth checking.
  std::fflush(stdout);
  _exit(0);
}

class Worker {
 public:
  explicit Worker(const std::vector<std::string>& guard_names) : child_(Arguments(guard_names)) {
    ready_ = child_.started() && child_.ReadLine() == "ready";
  }
  bool ready() const { return ready_; }
  void Kill() { kill(child_.pid(), SIGKILL); }
  std::string Ask(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return child_.Write(line + "\n") ? child_.ReadLine() : "";
  }

 private:
  static std::vector<std::string> Arguments(const std::vector<std::string>& guard_names) {
    std::vector<std::string> args = {test_support::JoinPath(test_support::ExecutableDir(), "disk_model"), "--worker"};
    args.insert(args.end(), guard_names.begin(), guard_names.end());
    return args;
  }
  disk_test::PipedChild child_;
  bool ready_ = false;
  std::mutex mutex_;
};

// ---------------------------------------------------------------------------------------------
// The model of one run.

struct Disk {
  std::string image, device, kernel_name, name, second_node;
  unsigned sector = 512;
  dev_t rdev = 0;
  Table table;                                  // as last verified
  std::map<uint64_t, std::string> volume_paths;  // partition start -> the path the library gave
};

struct Mount {
  std::string folder;
  int disk;
  uint64_t start;
};

struct Failure {
  std::string kind, detail;
};

// Another way into the bytes of an image: a loop device over it (with an offset and a size
// limit), over a disk's own node, or over an image deleted since. Doors whose ranges of one
// image overlap are one disk; doors of two halves are two.
struct Door {
  std::string device, kernel_name, what;
  uint64_t offset = 0, size = 0;  // in the image
};
struct DoorGroup {
  std::string image;  // readable by the run's process (a deleted one through its descriptor)
  uint64_t image_size = 0;
  int disk = -1;  // the model's disk whose image this is, or -1
  unsigned sector = 512;  // of every door
  std::vector<Door> doors;
};
bool Overlap(const Door& a, const Door& b) { return a.offset < b.offset + b.size && b.offset < a.offset + a.size; }

const char* const kWhere[] = {"main thread", "a thread", "worker 1", "worker 2"};

class Run {
 public:
  Run(uint64_t seed, const std::string& root, std::vector<Disk> disks, std::vector<DoorGroup> doors,
      std::function<bool(const std::string&)> tolerated)
      : seed_(seed), random_(seed), root_(root), disks_(std::move(disks)), door_groups_(std::move(doors)),
        lib_(LibraryPath()), tolerated_(tolerated) {
    for (const Disk& d : disks_) {
      guard_.kernel_names.insert(d.kernel_name);
      guard_.disk_names.insert(d.name);
    }
    for (const DoorGroup& g : door_groups_)
      for (const Door& door : g.doors) guard_.kernel_names.insert(door.kernel_name);
  }

  // The failures of the run (empty when every step held); `steps` receives the step list.
  std::vector<Failure> Execute(int step_count, double seconds, std::FILE* step_sink) {
    step_sink_ = step_sink;
    if (!lib_.ok()) return {{"precondition", "cannot load " + LibraryPath()}};
    guard_args_.assign(guard_.kernel_names.begin(), guard_.kernel_names.end());
    guard_args_.insert(guard_args_.end(), guard_.disk_names.begin(), guard_.disk_names.end());
    for (auto& w : workers_) {
      w = std::make_unique<Worker>(guard_args_);
      if (!w->ready()) return {{"precondition", "a worker process did not start"}};
    }
    for (std::size_t i = 0; i < disks_.size(); ++i) disks_[i].table = ReadTable(disks_[i].device, disks_[i].sector);
    auto started = std::chrono::steady_clock::now();
    for (int step = 0; step < step_count || seconds > 0; ++step) {
      if (seconds > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > seconds) break;
      if (seconds <= 0 && step >= step_count) break;
      judging_disk_ = -1;
      OneStep();
      ++steps_done_;
      judging_disk_ = -1;
      std::set<int> tainted;
      tainted.swap(tainted_);
      for (int d : tainted) ResetDisk(d);
      if (!failures_.empty()) break;
    }
    Cleanup();
    return failures_;
  }
  int steps_done() const { return steps_done_; }

 private:
  // --- random choices
  uint64_t Uniform(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random_); }
  bool Chance(int percent) { return static_cast<int>(Uniform(100)) < percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Uniform(items.size())];
  }

  void Log(const std::string& text) {
    if (!step_sink_) return;
    std::fprintf(step_sink_, "S %s\n", ToHexString(text).c_str());
    std::fflush(step_sink_);
  }
  // A failure of a tolerated kind is noted and the run goes on; the model follows the disk.
  void Fail(const std::string& kind, const std::string& detail) {
    if (tolerated_(kind) && !pair_middle_) {
      Log("noted " + kind + ": " + detail);
      if (judging_disk_ >= 0 && !IsInvariantKind(kind)) tainted_.insert(judging_disk_);
      if (step_sink_) std::fprintf(step_sink_, "T %s %s\n", ToHexString(kind).c_str(), ToHexString(detail).c_str());
      return;
    }
    failures_.push_back({kind, detail});
  }

  // --- the steps
  void OneStep() {
    int roll = static_cast<int>(Uniform(100));
    if (roll < 8) return Single(MakeInit(RandomDisk()));
    if (roll < 48) return Single(MakeCreate(RandomDisk()));
    if (roll < 56) return Single(MakeUniqueId());
    if (roll < 65) return AccessStep();
    if (roll < 67) return Single(MakeList());
    if (roll < 73) return HoldStep();
    if (roll < 79) return FileSystemStep();
    if (roll < 82) return UnmountStep();
    if (roll < 85) return LockStep();
    if (roll < 89) return ProvisionStep();
    if (roll < 93) return PairStep();
    if (roll < 97) return KillStep();
    return DoorStep();
  }

  // What a host does to set up several disks: each gets a new table of one style and the
  // same first partition, one right after the other.
  void ProvisionStep() {
    int a = RandomDisk(), b = (a + 1 + static_cast<int>(Uniform(disks_.size() - 1))) % static_cast<int>(disks_.size());
    int32_t style = static_cast<int32_t>(Uniform(2));
    uint64_t size = (1 + Uniform(8)) * MiB;
    Log("provision disks " + std::to_string(a) + " and " + std::to_string(b));
    for (int d : {a, b}) {
      Op init;
      init.kind = Kind::kInit;
      init.disk = d;
      init.style = style;
      init.open_path = disks_[d].device;
      Single(init);
      if (!failures_.empty() || !tainted_.empty()) return;
    }
    for (int d : {a, b}) {
      Op create;
      create.kind = Kind::kCreate;
      create.disk = d;
      create.disk_name = disks_[d].name;
      create.style = style;
      create.offset = MiB;
      create.size = size;
      create.type = style == 0 ? 7 : 3;
      Single(create);
      if (!failures_.empty() || !tainted_.empty()) return;
    }
    // and, half the time, a file system on each new volume, mounted by its path
    if (Chance(50)) return;
    for (int d : {a, b}) {
      auto path = disks_[d].volume_paths.find(MiB);
      const Partition* p = disks_[d].table.At(MiB);
      if (path == disks_[d].volume_paths.end() || path->second.empty() || !p) continue;
      MakeFileSystem(d, *p);
      std::string volume_path = path->second;
      AccessStep(&volume_path);
      if (!failures_.empty() || !tainted_.empty()) return;
    }
  }

  // Kinds that only compare what the disks hold: the model still follows the disks after them.
  // (An initialisation through another door under a mount changes the disk: its kinds say "mount".)
  static bool IsInvariantKind(const std::string& kind) {
    return kind == "disk signature shared" || kind == "unique id shared" || kind == "volume path shared" ||
           kind == "wrong unique id" || kind == "argument cut to a byte" || kind.find("mounted") != std::string::npos ||
           kind == "mount of the wrong volume";
  }

  // After a tolerated fault the disk is set back to no table: its holds let go, its mounts
  // undone, the kernel's partitions deleted (BLKPG), the image's first and last MiB zeroed.
  void ResetDisk(int d) {
    Disk& disk = disks_[d];
    for (auto it = holds_.begin(); it != holds_.end();) {
      if (it->second.first != d) {
        ++it;
        continue;
      }
      if (it->second.second >= 2) workers_[it->second.second - 2]->Ask("release " + ToHexString(it->first));
      else local_holds_.Release(it->first);
      it = holds_.erase(it);
    }
    for (auto it = mounts_.begin(); it != mounts_.end();) {
      if (it->disk == d && umount2(it->folder.c_str(), 0) == 0) it = mounts_.erase(it);
      else ++it;
    }
    disk_test::RunCommand("partx -d " + disk.device);
    // Through the device itself, so what the kernel caches of it is what the next read sees.
    int fd = open(disk.device.c_str(), O_WRONLY | O_CLOEXEC);
    std::vector<char> zeros(MiB, 0);
    bool zeroed = fd >= 0 && guard_.OwnsDevice(fd) && pwrite(fd, zeros.data(), MiB, 0) == static_cast<ssize_t>(MiB) &&
                  pwrite(fd, zeros.data(), MiB, kDiskBytes - MiB) == static_cast<ssize_t>(MiB) && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    Log("reset " + disk.device + " to no table" + (zeroed ? "" : " (could not zero the image)"));
    for (const auto& v : disk.volume_paths)
      if (!v.second.empty()) gone_paths_.push_back(v.second);
    disk.volume_paths.clear();
    ForgetFileSystems(d);
    disk.table = ReadTable(disk.device, disk.sector);
    if (!KernelPartitions(disk.kernel_name).empty() || !disk.table.label.empty())
      Fail("harness", "cannot set " + disk.device + " back to no table");
  }

  void ForgetFileSystems(int d) {
    for (auto it = made_file_systems_.begin(); it != made_file_systems_.end();)
      it = std::get<0>(*it) == d ? made_file_systems_.erase(it) : std::next(it);
  }

  int RandomDisk() { return static_cast<int>(Uniform(disks_.size())); }

  Op MakeInit(int d) {
    Disk& disk = disks_[d];
    Op op;
    op.kind = Kind::kInit;
    op.disk = d;
    static const std::vector<int32_t> invalid = {2, -1, 7};
    op.style = Chance(90) ? static_cast<int32_t>(Uniform(2)) : Pick(invalid);
    int how = static_cast<int>(Uniform(100));
    std::vector<int> numbers;
    for (const auto& k : KernelPartitions(disk.kernel_name)) numbers.push_back(k.first);
    if (how < 65) {
      op.node = Node::kDisk;
    } else if (how < 82) {
      op.node = Node::kSecondNode;
    } else if (how < 92 && !numbers.empty()) {
      op.node = Node::kPartition;
    } else {
      op.node = Node::kReadOnly;
    }
    op.open_path = op.node == Node::kSecondNode ? disk.second_node
                   : op.node == Node::kPartition ? disk.device + "p" + std::to_string(Pick(numbers))
                                                 : disk.device;
    return op;
  }

  Op MakeCreate(int d) {
    Disk& disk = disks_[d];
    Op op;
    op.kind = Kind::kCreate;
    op.disk = d;
    op.disk_name = disk.name;
    if (Chance(5)) {
      std::string lower = disk.name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
      const std::vector<std::string> wrong = {lower, disk.name + " ", "\\\\?\\PhysicalDrive-1", "",
                                              "\\\\?\\PhysicalDrive" + std::string(300, 'x')};
      op.disk_name = Pick(wrong);
    }
    const Table& t = disk.table;
    int32_t disk_style = t.label == "gpt" ? 1 : 0;
    op.style = Chance(88) ? disk_style : Chance(60) ? 1 - disk_style : Pick(std::vector<int32_t>{2, -1});
    const uint64_t sector = disk.sector;
    uint64_t first = t.label == "gpt" ? t.first_lba * sector : sector;
    uint64_t end = t.label == "gpt" ? (t.last_lba + 1) * sector : kDiskBytes;
    // Offsets: mostly on a 1 MiB grid (so ranges meet, overlap and repeat), and the edges.
    int o = static_cast<int>(Uniform(100));
    if (o < 30) {
      // where hosts put partitions: the first MiB boundary, and a few fixed places after it
      op.offset = Pick(std::vector<uint64_t>{1, 1, 1, 9, 17, 33}) * MiB;
    } else if (o < 70) {
      op.offset = (1 + Uniform(60)) * MiB;
    } else if (o < 78) {
      // an existing partition's start, or inside one
      if (!t.partitions.empty()) {
        const Partition& p = Pick(t.partitions);
        op.offset = Chance(60) ? p.start : p.start + p.size / 2 / sector * sector;
      } else {
        op.offset = MiB;
      }
    } else {
      const std::vector<uint64_t> edges = {0, sector, first - sector, first, end - MiB, end, kDiskBytes,
                                           kDiskBytes + MiB, 1ull << 40, ~0ull - 511, 2 * MiB + 100};
      op.offset = Pick(edges);
    }
    int s = static_cast<int>(Uniform(100));
    if (s < 75) {
      op.size = (1 + Uniform(12)) * MiB;
    } else if (s < 80 && !t.partitions.empty()) {
      const Partition* same = t.At(op.offset);
      op.size = same ? same->size : MiB;
    } else {
      const std::vector<uint64_t> edges = {0, sector, end > op.offset ? end - op.offset : MiB, kDiskBytes, 1ull << 63,
                                           ~0ull, MiB + 100};
      op.size = Pick(edges);
    }
    if (op.style == 1) {
      static const std::vector<int32_t> types = {3, 3, 3, 3, 2, 0, 4, -1};
      op.type = Pick(types);
    } else {
      static const std::vector<int32_t> types = {7, 7, 7, 7, 0x83, 0x83, 0x83, 0x0C, 0x0C, 0x0F, 0x0F, 5, 0x85, 0xEE, 0x107, 0, 0x82};
      op.type = Pick(types);
      static const std::vector<int32_t> boots = {0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x100};
      op.boot = Pick(boots);
    }
    static const std::vector<int32_t> buffers = {0, -1, 10};
    op.buffer_size = Chance(92) ? 260 : Pick(buffers);
    return op;
  }

  std::vector<std::pair<int, uint64_t>> LiveVolumes() const {
    std::vector<std::pair<int, uint64_t>> live;
    for (std::size_t d = 0; d < disks_.size(); ++d)
      for (const auto& v : disks_[d].volume_paths)
        if (!v.second.empty()) live.emplace_back(static_cast<int>(d), v.first);
    return live;
  }

  // A volume path: one the library gave for a live volume, or one that names none.
  std::string RandomVolumePath(int* disk, uint64_t* start) {
    auto live = LiveVolumes();
    *disk = -1;
    if (!live.empty() && Chance(75)) {
      auto pick = Pick(live);
      *disk = pick.first;
      *start = pick.second;
      return disks_[pick.first].volume_paths[pick.second];
    }
    std::string base = "\\\\?\\Volume{01234567-89AB-CDEF-0123-456789ABCDEF}\\";
    if (!live.empty()) {
      auto pick = Pick(live);
      base = disks_[pick.first].volume_paths[pick.second];
    } else if (!gone_paths_.empty()) {
      base = Pick(gone_paths_);
    }
    if (!gone_paths_.empty() && Chance(30)) return Pick(gone_paths_);
    int how = static_cast<int>(Uniform(5));
    if (how == 0) {
      std::transform(base.begin(), base.end(), base.begin(), [](char c) { return std::tolower(c); });
      if (std::none_of(base.begin(), base.end(), [](char c) { return c >= 'a' && c <= 'f'; })) base += "x";
      return base;
    }
    if (how == 1) return base.substr(0, base.size() - 1);
    if (how == 2) return "";
    if (how == 3) return base + std::string(300, 'A');
    return "\\\\?\\Volume{" + std::string("FEDCBA98-7654-3210-FEDC-BA9876543210") + "}\\";
  }

  Op MakeUniqueId() {
    Op op;
    op.kind = Kind::kUniqueId;
    uint64_t start = 0;
    op.volume_path = RandomVolumePath(&op.disk, &start);
    return op;
  }

  Op MakeList() {
    Op op;
    op.kind = Kind::kList;
    return op;
  }

  // --- running operations
  std::future<Outcome> Launch(int where, const Op& op) {
    if (where >= 2) {
      Worker* worker = workers_[where - 2].get();
      return std::async(std::launch::async, [worker, op] {
        std::string answer = worker->Ask(op.Serialize());
        if (answer.empty()) {
          Outcome o;
          o.error = "the worker process ended";
          return o;
        }
        return Outcome::Parse(answer);
      });
    }
    if (where == 1) return std::async(std::launch::async, [this, op] { return ::Execute(lib_, guard_, op); });
    std::promise<Outcome> done;
    done.set_value(::Execute(lib_, guard_, op));
    return done.get_future();
  }

  std::string Show(const Outcome& o) const {
    std::string text = "-> " + Hex(o.status);
    if (!o.path.empty()) text += " " + Quote(o.path);
    if (!o.error.empty()) text += " [" + o.error + "]";
    return text;
  }

  // What is known of the disk just before an operation: its table and the regions an
  // initialisation must not touch when refused.
  struct Before {
    Table table;
    std::vector<uint64_t> digests;
  };
  Before Capture(int d) {
    Before b;
    b.table = ReadTable(disks_[d].device, disks_[d].sector);
    b.digests = Digests(d, b.table);
    return b;
  }
  // The table areas (up to the first partition, from the last one's end) and the head of
  // each partition that is not mounted: a mounted file system writes to its own device.
  std::vector<uint64_t> Digests(int d, const Table& t) {
    const Disk& disk = disks_[d];
    uint64_t head = MiB, tail = kDiskBytes - MiB;
    for (const Partition& p : t.partitions) {
      head = std::min(head, p.start);
      tail = std::max(tail, std::min(kDiskBytes, p.start + p.size));
    }
    std::vector<uint64_t> out = {Digest(disk.image, 0, head), Digest(disk.image, tail, kDiskBytes - tail)};
    for (const Partition& p : t.partitions) {
      bool mounted = std::any_of(mounts_.begin(), mounts_.end(), [&](const Mount& m) { return m.disk == d && m.start == p.start; });
      uint64_t length = std::min<uint64_t>(p.size, MiB);
      for (const Partition& q : t.partitions)
        if (q.start > p.start) length = std::min(length, q.start - p.start);  // a logical one inside
      out.push_back(mounted ? 0 : Digest(disk.image, p.start, length));
    }
    return out;
  }

  void Single(const Op& op) {
    if (op.disk >= 0 && tainted_.count(op.disk)) return;  // set back before it is used again
    int where = static_cast<int>(Uniform(4));
    Before before;
    if (op.disk >= 0) before = Capture(op.disk);
    Outcome out = Launch(where, op).get();
    Log(op.Describe() + " on " + kWhere[where] + " " + Show(out));
    if (!out.error.empty()) return Fail(out.error.rfind("guard", 0) == 0 ? "guard" : "harness", out.error);
    Judge(op, out, before);
  }

  // Two operations at once: on two disks, each is judged alone; on one disk, the outcome
  // must be that of one of the two orders.
  void PairStep() {
    int a = RandomDisk(), b = Chance(50) ? a : RandomDisk();
    Op first = Chance(35) ? MakeInit(a) : MakeCreate(a);
    Op second = Chance(75) ? MakeCreate(b) : MakeInit(b);
    if (first.kind == Kind::kInit && second.kind == Kind::kInit && a == b) second = MakeCreate(b);
    int w1 = static_cast<int>(Uniform(4)), w2 = static_cast<int>((w1 + 1 + Uniform(3)) % 4);
    if (w1 == 0) w1 = 1;  // the main thread cannot run beside another
    if (w2 == 0) w2 = 1;
    Before before_a = Capture(a), before_b = a == b ? before_a : Capture(b);
    std::future<Outcome> fa = Launch(w1, first), fb = Launch(w2, second);
    Outcome oa = fa.get(), ob = fb.get();
    Log("at once: " + first.Describe() + " on " + kWhere[w1] + " " + Show(oa) + " | " + second.Describe() + " on " +
        kWhere[w2] + " " + Show(ob));
    for (const Outcome* o : {&oa, &ob})
      if (!o->error.empty()) return Fail(o->error.rfind("guard", 0) == 0 ? "guard" : "harness", o->error);
    if (a != b) {
      // Judged one after the other: the second sees the first's model updates.
      Judge(first, oa, before_a);
      if (failures_.empty()) Judge(second, ob, before_b);
      return;
    }
    // One disk: try first-then-second, then the reverse, each from the same start.
    Table after = ReadTable(disks_[a].device, disks_[a].sector);
    std::map<uint64_t, std::string> paths = disks_[a].volume_paths;
    std::vector<std::string> gone = gone_paths_;
    auto owners = path_owner_;
    std::vector<Failure> kept;
    for (int order = 0; order < 2; ++order) {
      const Op& x = order ? second : first;
      const Op& y = order ? first : second;
      const Outcome& ox = order ? ob : oa;
      const Outcome& oy = order ? oa : ob;
      disks_[a].volume_paths = paths;
      gone_paths_ = gone;
      path_owner_ = owners;
      failures_.clear();
      Before mid;
      mid.table = Predict(x, ox, before_a.table, after);
      mid.digests = before_a.digests;
      pair_middle_ = in_pair_ = true;
      JudgeCreateOrInit(x, ox, before_a, &mid.table);
      if (failures_.empty()) JudgeCreateOrInit(y, oy, mid, &after);
      pair_middle_ = in_pair_ = false;
      if (failures_.empty()) {
        CheckDisk(a);
        CheckAll();
        return;
      }
      // Of two orders that both fail, the one whose failure blames an operation for its own
      // effect says more than the one that finds the table unlike the other's result.
      auto vague = [](const std::vector<Failure>& f) {
        return !f.empty() && (f[0].kind == "partition lost" || f[0].kind == "init success untrue" || f[0].kind == "success untrue");
      };
      if (order == 0 || (vague(kept) && !vague(failures_))) kept = failures_;
    }
    // Neither order explains it: the first failure of the given order, now as a finding.
    failures_.clear();
    pair_middle_ = false;
    disks_[a].volume_paths = paths;
    gone_paths_ = gone;
    path_owner_ = owners;
    if (!kept.empty()) Fail(kept[0].kind, "(two at once) " + kept[0].detail);
    if (failures_.empty()) {
      CheckDisk(a);
      CheckAll();
    }
  }

  // The table an operation leaves, judged by its status: a success adds its partition (or
  // clears the table), a failure changes nothing. The id of a new table is taken from `after`.
  Table Predict(const Op& op, const Outcome& o, const Table& before, const Table& after) {
    Table t = before;
    if (o.status < 0 && !(op.kind == Kind::kCreate && o.status == kInsufficientBuffer && op.buffer_size > 0)) return t;
    if (op.kind == Kind::kInit && o.status != 0) {
      t.partitions.clear();
      t.label = op.style == 0 ? "dos" : "gpt";
      t.id = after.id;
      t.first_lba = after.first_lba;
      t.last_lba = after.last_lba;
      return t;
    }
    if (op.kind == Kind::kCreate && !before.At(op.offset)) {
      for (const Partition& p : after.partitions)
        if (p.start == op.offset && p.size == op.size) t.partitions.push_back(p);
      // An initialisation after it cleared the table: the partition shows only in the answer.
      if (!after.At(op.offset) && after.partitions.empty()) t.partitions.push_back(Requested(op, o));
      std::sort(t.partitions.begin(), t.partitions.end(),
                [](const Partition& a, const Partition& b) { return a.start < b.start; });
    }
    return t;
  }

  // The partition a create asked for, as the table would show it.
  static Partition Requested(const Op& op, const Outcome& o) {
    Partition p;
    p.start = op.offset;
    p.size = op.size;
    if (op.style == 1) {
      p.type = op.type == 2 ? kMsrType : kBasicDataType;
      p.uuid = GuidOf(o.path);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(op.type));
      p.type = hex;
      p.bootable = op.boot == 0x80;
    }
    return p;
  }

  // --- judging
  void Judge(const Op& op, const Outcome& out, const Before& before) {
    if (op.kind == Kind::kInit || op.kind == Kind::kCreate) {
      Table after = ReadTable(disks_[op.disk].device, disks_[op.disk].sector);
      JudgeCreateOrInit(op, out, before, &after);
      if (failures_.empty()) CheckDisk(op.disk);
    } else if (op.kind == Kind::kUniqueId) {
      JudgeUniqueId(op, out);
    } else if (op.kind == Kind::kList) {
      JudgeList(out);
    }
    if (failures_.empty()) CheckAll();
  }

  void JudgeCreateOrInit(const Op& op, const Outcome& out, const Before& before, const Table* after) {
    judging_disk_ = op.disk;
    if (op.kind == Kind::kInit) JudgeInit(op, out, before, *after);
    else JudgeCreate(op, out, before.table, *after);
  }

  bool MountedOn(int d) const {
    return std::any_of(mounts_.begin(), mounts_.end(), [d](const Mount& m) { return m.disk == d; });
  }
  bool HeldOn(int d) const {
    return std::any_of(holds_.begin(), holds_.end(), [d](const auto& h) { return h.second.first == d; });
  }

  void JudgeInit(const Op& op, const Outcome& out, const Before& before, const Table& after) {
    Disk& disk = disks_[op.disk];
    auto stacked = stacked_over_.find(op.disk);
    bool must_refuse = (op.style != 0 && op.style != 1) || op.node == Node::kReadOnly || op.node == Node::kPartition ||
                       MountedOn(op.disk) || (stacked != stacked_over_.end() && op.open_path != stacked->second);
    std::string what = op.Describe() + " returned " + std::to_string(out.status);
    if (out.status == 0) {
      bool same = after == before.table;
      if (!pair_middle_ && same) same = Digests(op.disk, before.table) == before.digests;
      if (!same) {
        return Fail(op.node == Node::kPartition ? "init on a partition wrote" : "init failed after writing",
                    what + ", but the disk changed: before " + before.table.Describe() + ", after " + after.Describe());
      }
      if (!must_refuse && !HeldOn(op.disk) && !in_pair_) Fail("valid init refused", what + " on a disk free of mounts and holds");
      return;
    }
    if (must_refuse) {
      std::string kind = op.node == Node::kPartition ? "init on a partition wrote"
                         : op.node == Node::kReadOnly ? "init through a read-only handle"
                         : MountedOn(op.disk)          ? "init while mounted"
                         : stacked != stacked_over_.end() ? "init under a stacked loop"
                                                       : "invalid style accepted";
      return Fail(kind, what + ": success where a refusal was due; after " + after.Describe());
    }
    std::string label = op.style == 0 ? "dos" : "gpt";
    if (after.label != label || !after.partitions.empty()) {
      return Fail("init success untrue", what + ", but the disk holds " + after.Describe());
    }
    if (op.style == 1 && after.id == before.table.id) Fail("disk id reused", what + ": the GPT kept its GUID " + after.id);
    for (const auto& v : disk.volume_paths)
      if (!v.second.empty()) gone_paths_.push_back(v.second);
    disk.volume_paths.clear();
    ForgetFileSystems(op.disk);
    disk.table = after;
  }

  // The requested partition as the table would show it.
  bool TypeMatches(const Op& op, const Partition& p) const {
    if (op.style == 1) return p.type == (op.type == 2 ? kMsrType : kBasicDataType);
    char hex[8];
    std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(op.type));
    return p.type == hex && p.bootable == (op.boot == 0x80);
  }

  bool HoldsNoVolume(const Op& op) const {
    return (op.style == 0 && op.type == 0x0F) || (op.style == 1 && op.type == 2);
  }

  // Why a request must be refused with a known status, if one reason alone applies.
  std::vector<std::pair<std::string, std::set<int32_t>>> Refusals(const Op& op, const Table& before) const {
    std::vector<std::pair<std::string, std::set<int32_t>>> reasons;
    const Disk& disk = disks_[op.disk];
    if (!disks_[op.disk].name.empty() && op.disk_name != disk.name)
      reasons.push_back({"unknown disk name", {kUnexpected, kInvalidArg}});
    if (op.style != 0 && op.style != 1) reasons.push_back({"invalid style", {kInvalidArg}});
    if (op.style == 1 && op.type != 2 && op.type != 3) reasons.push_back({"invalid GPT type", {kInvalidArg}});
    if (op.buffer_size <= 0) reasons.push_back({"no buffer", {kInsufficientBuffer}});
    const std::string label = op.style == 0 ? "dos" : op.style == 1 ? "gpt" : "";
    if (before.label.empty()) reasons.push_back({"no table", {}});
    else if (before.label != label && !label.empty()) reasons.push_back({"style of the other table", {}});
    if (op.offset % disk.sector || op.size % disk.sector || op.size == 0) reasons.push_back({"not whole sectors", {}});
    // Arguments the table cannot hold as asked are refused as arguments, before any placement.
    if (op.style == 0 && (op.type > 0xFF || op.boot > 0xFF)) reasons.push_back({"argument beyond a byte", {kInvalidArg}});
    if (op.style == 0 && op.type == 0xEE) reasons.push_back({"protective type", {kInvalidArg}});
    if (op.style == 0 && op.type == 0) reasons.push_back({"MBR type 0", {}});
    uint64_t first = before.label == "gpt" ? before.first_lba * disk.sector : disk.sector;
    uint64_t end = before.label == "gpt" ? (before.last_lba + 1) * disk.sector : kDiskBytes;
    if (op.offset < first || op.size > end || op.offset > end - op.size) reasons.push_back({"outside the usable area", {}});
    for (const Partition& p : before.partitions) {
      if (p.start == op.offset && p.size == op.size) continue;
      bool overlaps = op.offset < p.start + p.size && p.start < op.offset + op.size;
      bool inside = op.offset >= p.start && op.offset + op.size <= p.start + p.size;
      if (overlaps && !(IsExtendedType(p.type) && inside)) reasons.push_back({"range taken", {kRangeTaken}});
      if (overlaps && IsExtendedType(p.type) && inside) reasons.push_back({"inside the extended partition", {}});
    }
    return reasons;
  }

  // A request that nothing stands against: it must succeed.
  bool Plain(const Op& op, const Table& before) const {
    if (in_pair_ || !Refusals(op, before).empty() || op.buffer_size != 260 || op.offset % MiB || op.size % MiB) return false;
    if (before.At(op.offset)) return false;
    if (op.style == 1) return before.partitions.size() < 128;
    int primaries = 0;
    bool extended = false;
    for (const Partition& p : before.partitions) {
      if (p.number <= 4) ++primaries;
      extended |= IsExtendedType(p.type);
    }
    bool data = op.type == 7 || op.type == 0x83 || op.type == 0x0C;
    return primaries < 4 && (op.boot == 0 || op.boot == 0x80) && (data || (op.type == 0x0F && !extended));
  }

  void JudgeCreate(const Op& op, const Outcome& out, const Table& before, const Table& after) {
    Disk& disk = disks_[op.disk];
    std::string what = op.Describe() + " returned " + Hex(out.status) + " " + Quote(out.path);
    if (out.wrote_past) return Fail("wrote past the buffer", what);
    const Partition* existing = before.At(op.offset);
    bool exact = existing && existing->size == op.size;
    std::vector<Partition> added;
    for (const Partition& p : after.partitions)
      if (!before.At(p.start)) added.push_back(p);
    std::vector<Partition> lost;
    for (const Partition& p : before.partitions) {
      const Partition* now = after.At(p.start);
      if (!now || now->size != p.size || now->type != p.type || now->bootable != p.bootable || now->uuid != p.uuid)
        lost.push_back(p);
    }
    if (!lost.empty() || after.label != before.label || after.id != before.id) {
      return Fail("partition lost", what + ": before " + before.Describe() + ", after " + after.Describe());
    }
    bool partial = out.status == kInsufficientBuffer && op.buffer_size > 0;  // the partition is made, its path not given
    if (out.status < 0 && !partial) {
      if (!added.empty()) return Fail("failure with something written", what + ", but the disk now holds " + after.Describe());
      if (out.buffer_touched) return Fail("buffer written on failure", what);
      // The refusal's search for a partition of that range finds the extended one, which has no volume.
      if (exact && IsExtendedType(existing->type) && out.status == kNotFound) return;
      auto reasons = Refusals(op, before);
      if (reasons.size() == 1 && !reasons[0].second.empty() && !reasons[0].second.count(static_cast<int32_t>(out.status)))
        return Fail("wrong status", what + ": " + reasons[0].first + " calls for another status");
      if (Plain(op, before)) Fail("valid request refused", what + " on " + before.Describe());
      return;
    }
    if (out.status >= 0 && op.buffer_size <= 0) return Fail("untrue success", what + " with no buffer to hold a path");
    if (exact && added.empty()) {
      if (out.status < 0) return;
      // Found again: the path it had, or none for a partition without a volume.
      auto known = disk.volume_paths.find(op.offset);
      if (known != disk.volume_paths.end() && !known->second.empty() && known->second != out.path)
        return Fail("existing partition path", what + ", but it was given as " + Quote(known->second));
      if (!out.path.empty()) Give(op.disk, op.offset, out.path);
      return;
    }
    if (added.size() != 1 || added[0].start != op.offset || added[0].size != op.size) {
      return Fail("success untrue", what + ", but the disk holds " + after.Describe() + " (before " + before.Describe() + ")");
    }
    if (!TypeMatches(op, added[0])) {
      bool cut = op.style == 0 && (op.type > 0xFF || op.boot > 0xFF);
      return Fail(cut ? "argument cut to a byte" : "wrong type written",
                  what + ": the table shows type " + added[0].type + (added[0].bootable ? " bootable" : ""));
    }
    if (!Refusals(op, before).empty() && out.status >= 0) {
      bool only_inside = true;
      for (const auto& r : Refusals(op, before)) only_inside &= r.first == "inside the extended partition";
      if (!only_inside) {
        std::string reason = Refusals(op, before)[0].first;
        return Fail(reason == "argument beyond a byte" ? "argument cut to a byte" : "untrue success", what + " though " + reason);
      }
    }
    if (partial) return;
    // The path: none for an extended or MSR partition; a volume GUID path otherwise.
    bool extended_like = op.style == 0 && (op.type == 5 || op.type == 0x85);
    if (HoldsNoVolume(op) && !out.path.empty()) return Fail("path for a partition without a volume", what);
    if (!HoldsNoVolume(op) && !extended_like) {
      std::string guid = GuidOf(out.path);
      if (guid.empty()) return Fail("no volume path", what);
      if (op.style == 1 && guid != added[0].uuid)
        return Fail("path names another partition", what + ": the partition's GUID is " + added[0].uuid);
    }
    Give(op.disk, op.offset, out.path);
  }

  void Give(int d, uint64_t start, const std::string& path) {
    disks_[d].volume_paths[start] = path;
    if (!path.empty()) path_owner_[path] = {d, start};
  }
  // The volume a path names: the one the library last handed it out for.
  bool OwnerOf(const std::string& path, std::pair<int, uint64_t>* owner) {
    auto it = path_owner_.find(path);
    if (it != path_owner_.end()) {
      auto v = disks_[it->second.first].volume_paths.find(it->second.second);
      if (v != disks_[it->second.first].volume_paths.end() && v->second == path) {
        *owner = it->second;
        return true;
      }
    }
    for (const auto& v : LiveVolumes()) {  // the last holder is gone; another may have it too
      if (disks_[v.first].volume_paths[v.second] != path) continue;
      *owner = v;
      return true;
    }
    return false;
  }

  static std::string GuidOf(const std::string& path) {
    const std::string prefix = "\\\\?\\Volume{";
    if (path.size() != prefix.size() + 36 + 2 || path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - 2, 2, "}\\") != 0) {
      return "";
    }
    return path.substr(prefix.size(), 36);
  }

  // The unique id a volume must have: MBR, signature and start; GPT, DMIO:ID: and its GUID.
  std::string ExpectedUniqueId(int d, uint64_t start) const {
    const Table& t = disks_[d].table;
    const Partition* p = t.At(start);
    if (!p) return "";
    std::string id;
    if (t.label == "dos") {
      uint32_t signature = static_cast<uint32_t>(std::stoul(t.id, nullptr, 16));
      for (int i = 0; i < 4; ++i) id += static_cast<char>(signature >> (8 * i));
      for (int i = 0; i < 8; ++i) id += static_cast<char>(start >> (8 * i));
      return id;
    }
    std::string hex;
    for (char c : p->uuid)
      if (c != '-') hex += c;
    if (hex.size() != 32) return "";
    auto byte = [&](int i) { return static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16)); };
    id = "DMIO:ID:";
    for (int i : {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15}) id += byte(i);
    return id;
  }

  std::string HexBytes(const std::string& bytes) const { return ToHexString(bytes).substr(1); }

  void JudgeUniqueId(const Op& op, const Outcome& out) {
    std::string what = op.Describe() + " returned " + Hex(out.status);
    if (out.wrote_past) return Fail("wrote past the buffer", what);
    std::vector<std::pair<int, uint64_t>> owners(1);
    if (!OwnerOf(op.volume_path, &owners[0])) owners.clear();
    if (owners.empty()) {
      if (out.status >= 0) return Fail("id for no volume", what + " " + HexBytes(out.unique_id));
      if (out.id_touched) return Fail("buffer written on failure", what);
      if (out.status != kNotFound && out.status != kInvalidArg) Fail("wrong status", what + ": no volume has that path");
      return;
    }
    if (out.status < 0) return Fail("volume not found", what + " for the volume at " + std::to_string(owners[0].second));
    std::string expected = ExpectedUniqueId(owners[0].first, owners[0].second);
    if (out.unique_id != expected)
      Fail("wrong unique id", what + ": " + HexBytes(out.unique_id) + ", the disk says " + HexBytes(expected));
  }

  void JudgeList(const Outcome& out) {
    if (out.status != 1) return Fail("GetDiskList failed", "returned " + std::to_string(out.status));
    if (!out.sentinel_kept) return Fail("GetDiskList dropped an entry", "the host's own entry is gone");
    for (const std::string& name : out.disk_list)
      if (guard_.disk_names.count(name)) return Fail("GetDiskList listed a disk without serial", name);
  }

  // --- access paths
  std::string NewFolder() {
    std::string path = root_ + "/m" + std::to_string(folder_count_++);
    mkdir(path.c_str(), 0755);
    return path;
  }

  // VDSAddAccessPath with a random volume path and folder, or with the given path on a fresh
  // empty folder.
  void AccessStep(const std::string* given_path = nullptr) {
    Op op;
    op.kind = Kind::kAccess;
    uint64_t start = 0;
    int d = -1;
    op.volume_path = given_path ? *given_path : RandomVolumePath(&d, &start);
    int kind = given_path ? 0 : static_cast<int>(Uniform(100));
    std::string folder;
    int32_t expected = kOk;  // for a found volume with a file system
    bool must_refuse = false;
    if (kind < 45) {
      op.access_kind = "empty folder";
      folder = NewFolder();
    } else if (kind < 52) {
      op.access_kind = "folder with a file";
      folder = NewFolder();
      test_support::WriteFile(folder + "/file", "x");
      expected = kDirNotEmpty;
    } else if (kind < 58 && !mounts_.empty()) {
      op.access_kind = "mount point";
      folder = Pick(mounts_).folder;
      expected = kDirNotEmpty;
    } else if (kind < 63) {
      op.access_kind = "missing folder";
      folder = root_ + "/missing" + std::to_string(folder_count_++);
      expected = kPathNotFound;
    } else if (kind < 67) {
      op.access_kind = "relative";
      folder = "relative/m";
      expected = kInvalidArg;
    } else if (kind < 71) {
      op.access_kind = "drive letter";
      folder = "Q:\\";
      expected = kNotSupported;
    } else if (kind < 80) {
      op.access_kind = "link to an empty folder";
      std::string target = NewFolder();
      folder = root_ + "/link" + std::to_string(folder_count_++);
      if (symlink(target.c_str(), folder.c_str()) != 0) return Fail("precondition", "cannot make a link");
      must_refuse = true;
    } else if (kind < 90) {
      op.access_kind = "long path";
      std::string path = NewFolder();
      while (path.size() < 300) {
        path += "/" + std::string(std::min<std::size_t>(200, 300 - path.size()), 'd');
        mkdir(path.c_str(), 0755);
      }
      folder = path;
      must_refuse = true;
    } else {
      op.access_kind = "lone surrogate";
      std::string base = NewFolder();
      // Whatever the library makes of it: the replacement character or the surrogate's own bytes.
      mkdir((base + "/s\xEF\xBF\xBD").c_str(), 0755);
      mkdir((base + "/s\xED\xA0\x80").c_str(), 0755);
      mkdir((base + "/s").c_str(), 0755);
      op.access_path = Widen(base + "/s") + (Chance(50) ? u"\xD800" : u"\xDC00");
      must_refuse = true;
    }
    if (op.access_path.empty()) op.access_path = Widen(folder);
    int where = static_cast<int>(Uniform(4));
    Outcome out = Launch(where, op).get();
    Log(op.Describe() + " on " + kWhere[where] + " " + Show(out));
    if (!out.error.empty()) return Fail("harness", out.error);
    std::string what = op.Describe() + " returned " + Hex(out.status);
    std::vector<std::pair<int, uint64_t>> owners(1);
    if (!OwnerOf(op.volume_path, &owners[0])) owners.clear();
    if (owners.empty()) {
      if (out.status >= 0) Fail("mounted no volume's path", what);
      else if (out.status != kNotFound && out.status != kInvalidArg) Fail("wrong status", what + ": no volume has that path");
    } else if (out.status >= 0) {
      if (must_refuse) {
        Fail(op.access_kind + " mounted", what);
        adopt_owner_ = owners[0];
      }
      else if (expected != kOk) Fail("wrong status", what + ", " + Hex(expected) + " due");
      else mounts_.push_back({folder, owners[0].first, owners[0].second});
    } else if (!must_refuse) {
      std::string device = disks_[owners[0].first].device;
      const Partition* p = disks_[owners[0].first].table.At(owners[0].second);
      bool has_fs = p && !Output("blkid -p -o value -s TYPE " + device + "p" + std::to_string(p->number)).empty();
      int32_t due = expected == kOk && !has_fs ? kNoFileSystem : expected;
      // A file system left from an earlier partition at that place may not fit this one: only
      // one the test made on this very partition must mount.
      bool own_fs = p && made_file_systems_.count({owners[0].first, p->start, p->size});
      int holders = 0;  // a path two volumes were given names either
      for (const auto& v : LiveVolumes()) holders += disks_[v.first].volume_paths[v.second] == op.volume_path;
      bool known = !(expected == kOk && has_fs && !own_fs) && holders == 1;
      if (known && out.status != due) Fail("wrong status", what + ", " + Hex(due) + " due");
    }
    if (failures_.empty()) CheckMounts();
  }

  // --- steps of the test's own
  void HoldStep() {
    if (!holds_.empty() && Chance(50)) {
      auto it = holds_.begin();
      std::advance(it, Uniform(holds_.size()));
      Log("release " + it->first + " held by " + kWhere[it->second.second]);
      if (it->second.second >= 2) workers_[it->second.second - 2]->Ask("release " + ToHexString(it->first));
      else local_holds_.Release(it->first);
      holds_.erase(it);
      return;
    }
    int d = RandomDisk();
    auto kernel = KernelPartitions(disks_[d].kernel_name);
    if (kernel.empty()) return;
    auto it = kernel.begin();
    std::advance(it, Uniform(kernel.size()));
    std::string path = disks_[d].device + "p" + std::to_string(it->first);
    int where = Chance(50) ? 0 : 2 + static_cast<int>(Uniform(2));
    bool held = where >= 2 ? workers_[where - 2]->Ask("hold " + ToHexString(path)) == "1" : local_holds_.Hold(path, guard_);
    Log("hold " + path + " open on " + kWhere[where] + (held ? "" : " (could not open)"));
    if (held) holds_.insert({path, {d, where}});
  }

  void FileSystemStep() {
    auto live = LiveVolumes();
    if (live.empty()) return;
    auto [d, start] = Pick(live);
    const Partition* p = disks_[d].table.At(start);
    if (!p) return;
    for (const Mount& m : mounts_)
      if (m.disk == d && m.start == start) return;
    MakeFileSystem(d, *p);
  }

  void MakeFileSystem(int d, const Partition& partition) {
    const Partition* p = &partition;
    std::string node = disks_[d].device + "p" + std::to_string(p->number);
    int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    bool mine = fd >= 0 && guard_.OwnsDevice(fd);
    if (fd >= 0) close(fd);
    if (!mine) return Fail("precondition", node + " is not open-able as a partition of this run");
    auto made = disk_test::RunCommand("mkfs.ext4 -q -F " + node);
    if (made.exit_code == 0) made_file_systems_.insert({d, p->start, p->size});
    Log("mkfs.ext4 " + node + " -> " + std::to_string(made.exit_code));
  }

  void UnmountStep() {
    if (mounts_.empty()) return;
    std::size_t i = Uniform(mounts_.size());
    int result = umount2(mounts_[i].folder.c_str(), 0);
    Log("umount " + mounts_[i].folder + " -> " + std::to_string(result));
    if (result != 0) return Fail("harness", "cannot unmount " + mounts_[i].folder + ": " + std::strerror(errno));
    mounts_.erase(mounts_.begin() + i);
    CheckMounts();
  }

  // The disk's lock held by the test while an initialisation starts: nothing may reach the
  // disk until the lock is let go, whichever node the initialisation came through.
  void LockStep() {
    int d = RandomDisk();
    Op op = MakeInit(d);
    if (op.node == Node::kPartition || op.node == Node::kReadOnly) op.node = Node::kSecondNode;
    op.open_path = op.node == Node::kSecondNode ? disks_[d].second_node : disks_[d].device;
    if (op.style != 0 && op.style != 1) op.style = 0;
    Before before = Capture(d);
    int lock_fd = open(disks_[d].device.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX) != 0) {
      if (lock_fd >= 0) close(lock_fd);
      return Fail("precondition", "cannot lock " + disks_[d].device);
    }
    int where = 1 + static_cast<int>(Uniform(3));
    std::future<Outcome> pending = Launch(where, op);
    bool finished = pending.wait_for(std::chrono::milliseconds(400)) == std::future_status::ready;
    Table during = ReadTable(disks_[d].device, disks_[d].sector);
    bool untouched = during == before.table && Digests(d, before.table) == before.digests;
    flock(lock_fd, LOCK_UN);
    close(lock_fd);
    Outcome out = pending.get();
    Log("under the test's lock of " + disks_[d].device + ": " + op.Describe() + " on " + kWhere[where] + " " + Show(out) +
        (finished ? " (finished while locked)" : ""));
    if (!out.error.empty()) return Fail("harness", out.error);
    judging_disk_ = d;
    if (!untouched) {
      return Fail("wrote under another's lock", op.Describe() + " changed the disk while the test held its lock: " +
                                                     during.Describe());
    }
    Judge(op, out, before);
  }

  // --- a host killed mid-call
  // An initialisation or a creation (often one that renumbers the logical partitions) in a
  // worker process of its own, sent SIGKILL after a random delay or the moment the kernel's
  // list of the disk's partitions changes. The table left must be whole, the old one or the
  // new one, and the next call that takes the disk's lock must bring the kernel's list back
  // to the table.
  void KillStep() {
    int d = KillTarget();
    if (tainted_.count(d)) return;
    Disk& disk = disks_[d];
    bool init = Chance(35);
    if (!init && disks_[d].table.label == "dos" && Chance(70)) PrepareLogicals(d);
    if (!failures_.empty() || tainted_.count(d)) return;
    Op op = init ? MakeInit(d) : MakeRenumbering(d);
    if (op.kind == Kind::kInit) {
      op.node = Node::kDisk;
      op.open_path = disk.device;
      if (op.style != 0 && op.style != 1) op.style = 0;
    }
    bool on_change = Chance(60);
    uint64_t delay_us = Uniform(60000);
    Before before = Capture(d);
    auto listed = KernelPartitions(disk.kernel_name);
    Worker victim(guard_args_);
    if (!victim.ready()) return Fail("precondition", "a worker process to kill did not start");
    std::string line = op.Serialize();
    std::future<std::string> pending = std::async(std::launch::async, [&victim, line] { return victim.Ask(line); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(on_change ? 5000000 : delay_us);
    bool changed = false;
    while (!changed && std::chrono::steady_clock::now() < deadline &&
           pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      changed = on_change && KernelPartitions(disk.kernel_name) != listed;
    victim.Kill();
    std::string answer = pending.get();
    if (!answer.empty()) {
      Outcome out = Outcome::Parse(answer);
      Log("kill step: " + op.Describe() + " finished before the kill " + Show(out));
      return Judge(op, out, before);
    }
    std::string when = !on_change ? "after " + std::to_string(delay_us) + " us"
                       : changed  ? "as the kernel's list changed"
                                  : "with the kernel's list unchanged";
    Log("killed " + when + ": " + op.Describe());
    judging_disk_ = d;
    Table after = ReadTable(disk.device, disk.sector);
    std::string unsound = Unsoundness(disk.device, after);
    bool copies_apart = !unsound.empty() && after.label == "gpt" && OneGptCopyWhole(disk.device);
    if (!unsound.empty() && !copies_apart) return Fail("table unsound", unsound);
    if (copies_apart) Log("the GPT's copies apart after the kill: " + unsound.substr(0, 200));
    bool old = SameByStart(after, before.table);
    if (!old && !CouldBeNew(op, before.table, after))
      return Fail("table torn by a killed call", op.Describe() + " killed " + when + ": before " + before.table.Describe() +
                                                     ", after " + after.Describe());
    if (!old && op.kind == Kind::kInit) {
      for (const auto& v : disk.volume_paths)
        if (!v.second.empty()) gone_paths_.push_back(v.second);
      disk.volume_paths.clear();
      ForgetFileSystems(d);
    }
    FollowTable(d, after);
    MendingCall(d, op.kind == Kind::kInit ? "kernel list not mended after a killed InitializeDisk"
                                          : "kernel list not mended after a killed creation",
                copies_apart);
  }

  // Mostly a disk with logical partitions: a creation or initialisation there renumbers.
  int KillTarget() {
    std::vector<int> with_logicals;
    for (std::size_t d = 0; d < disks_.size(); ++d)
      for (const Partition& p : disks_[d].table.partitions)
        if (disks_[d].table.label == "dos" && p.number >= 5) {
          with_logicals.push_back(static_cast<int>(d));
          break;
        }
    return !with_logicals.empty() && Chance(70) ? Pick(with_logicals) : RandomDisk();
  }

  // A logical partition before the first one of an MBR disk, where one fits; any creation otherwise.
  Op MakeRenumbering(int d) {
    Op op = MakeCreate(d);
    const Table& t = disks_[d].table;
    const Partition* extended = nullptr;
    const Partition* first_logical = nullptr;
    for (const Partition& p : t.partitions) {
      if (IsExtendedType(p.type)) extended = &p;
      else if (p.number >= 5 && !first_logical) first_logical = &p;  // sorted by start
    }
    if (t.label != "dos" || !extended || !first_logical || first_logical->start < extended->start + 3 * MiB) return op;
    op.disk_name = disks_[d].name;
    op.style = 0;
    op.type = 7;
    op.boot = 0;
    op.buffer_size = 260;
    op.offset = extended->start + MiB;
    op.size = MiB;
    return op;
  }

  // An extended partition with a logical one 5 MiB into it, where they fit: room for a
  // creation that renumbers.
  void PrepareLogicals(int d) {
    auto extended_of = [this, d]() -> const Partition* {
      for (const Partition& p : disks_[d].table.partitions)
        if (IsExtendedType(p.type)) return &p;
      return nullptr;
    };
    if (!extended_of()) {
      Op op = PlainPrimary(d);
      if (op.kind != Kind::kCreate) return;
      op.type = 0x0F;
      for (op.size = 8 * MiB; op.offset + op.size <= kDiskBytes && !Plain(op, disks_[d].table); op.offset += MiB) {
      }
      if (op.offset + op.size > kDiskBytes) return;
      Single(op);
    }
    const Partition* extended = extended_of();
    if (!failures_.empty() || !extended || extended->size < 7 * MiB) return;
    for (const Partition& p : disks_[d].table.partitions)
      if (p.number >= 5) return;
    Op op = PlainPrimary(d);
    op.kind = Kind::kCreate;
    op.offset = extended->start + 5 * MiB;
    op.size = MiB;
    op.type = 7;
    Single(op);
  }

  // The same partitions, by start, size, type and id, under the same table.
  static bool SameByStart(const Table& a, const Table& b) {
    if (a.label != b.label || a.id != b.id || a.partitions.size() != b.partitions.size()) return false;
    for (const Partition& p : a.partitions) {
      const Partition* q = b.At(p.start);
      if (!q || q->size != p.size || q->type != p.type || q->bootable != p.bootable || q->uuid != p.uuid) return false;
    }
    return true;
  }

  // The table the operation makes when it is carried out.
  bool CouldBeNew(const Op& op, const Table& before, const Table& after) const {
    if (op.kind == Kind::kInit)
      return !MountedOn(op.disk) && after.label == (op.style == 0 ? "dos" : "gpt") && after.partitions.empty();
    for (const auto& reason : Refusals(op, before))
      if (reason.first != "inside the extended partition") return false;
    if (after.label != before.label || after.id != before.id || after.partitions.size() != before.partitions.size() + 1)
      return false;
    Table without = after;
    without.partitions.erase(std::remove_if(without.partitions.begin(), without.partitions.end(),
                                            [&](const Partition& p) { return p.start == op.offset; }),
                             without.partitions.end());
    const Partition* added = after.At(op.offset);
    return added && added->size == op.size && TypeMatches(op, *added) && SameByStart(without, before);
  }

  // The next call that takes the disk's lock after a killed one: the creation of a primary
  // where one fits, a creation refused for a range taken (a refusal mends too), else an
  // initialisation. Its judging checks the kernel's list and, where the kill left a GPT's
  // copies apart (must_write), that the call wrote both whole again: no refusal then, and the
  // disk set back to no table where no call can write.
  void MendingCall(int d, const char* kernel_kind, bool must_write) {
    Op op = PlainPrimary(d);
    const Table& table = disks_[d].table;
    if (must_write && op.kind != Kind::kCreate && (MountedOn(d) || HeldOn(d))) {
      Log("no call to write the GPT's copies with: no room for a primary, and in use");
      return ResetDisk(d);
    }
    if (!must_write && (op.kind != Kind::kCreate || Chance(40)) && !table.label.empty() && !table.partitions.empty()) {
      op.kind = Kind::kCreate;
      op.offset = table.partitions[0].start;  // over the first partition, not its exact range
      op.size = table.partitions[0].size + MiB;
    } else if (op.kind != Kind::kCreate) {
      if (MountedOn(d) || HeldOn(d)) return Log("no call to mend the disk with: no room for a primary, and in use");
      op.kind = Kind::kInit;
      op.disk = d;
      op.node = Node::kDisk;
      op.open_path = disks_[d].device;
      op.style = static_cast<int32_t>(Uniform(2));
    }
    kernel_kind_ = kernel_kind;
    Single(op);
    kernel_kind_ = "kernel and table differ";
  }

  Op PlainPrimary(int d) {
    const Disk& disk = disks_[d];
    Op op;
    op.kind = Kind::kCreate;
    op.disk = d;
    op.disk_name = disk.name;
    op.style = disk.table.label == "gpt" ? 1 : 0;
    op.type = op.style == 1 ? 3 : 7;
    op.size = MiB;
    for (op.offset = MiB; op.offset + MiB < kDiskBytes; op.offset += MiB)
      if (Plain(op, disk.table)) return op;
    op.kind = Kind::kList;
    return op;
  }

  // --- more doors to one disk
  // A file system made and mounted (read-only, so that its bytes stay still) through one door
  // of an image, and InitializeDisk through another: refused with nothing written where the
  // two overlap; where they do not, carried out, on its own range alone.
  void DoorStep() {
    if (door_groups_.empty()) return;
    DoorGroup g = door_groups_[Uniform(door_groups_.size())];
    if (g.disk >= 0 && tainted_.count(g.disk)) return;
    bool under_partition_mount = g.disk >= 0 && Chance(50);
    if (under_partition_mount && !MountedOn(g.disk) && !MountPartition(g.disk)) return;
    StackedDoor stacked(this, &g);
    if (g.disk >= 0 && !stacked.attached()) return;
    if (under_partition_mount) return DoorUnderPartitionMount(g);
    if (g.disk >= 0 && Chance(30)) return InitUnderStackedLoop(g);
    std::size_t a = Uniform(g.doors.size()), b = (a + 1 + Uniform(g.doors.size() - 1)) % g.doors.size();
    const Door& mounted = g.doors[a];
    const Door& through = g.doors[b];
    if (g.disk >= 0) ResetDisk(g.disk);
    if (!failures_.empty() || !FlushDoors(g)) return;
    auto made = disk_test::RunCommand("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + mounted.device);
    std::string folder = NewFolder();
    bool up = made.exit_code == 0 && mount(mounted.device.c_str(), folder.c_str(), "ext4", MS_RDONLY, nullptr) == 0;
    Log("mkfs.ext4 and mount " + mounted.device + " (" + mounted.what + ") on " + folder + (up ? "" : " failed"));
    if (!up) return Fail("precondition", "cannot mount a file system on " + mounted.device + ": " + made.output);
    Op op;
    op.kind = Kind::kInit;
    op.disk = g.disk;
    op.open_path = through.device;
    op.style = static_cast<int32_t>(Uniform(2));
    std::vector<uint64_t> before = DoorDigests(g);
    int where = static_cast<int>(Uniform(4));
    Outcome out = Launch(where, op).get();
    std::vector<uint64_t> after = DoorDigests(g);
    Table table = ReadTable(through.device, g.sector);
    bool down = umount2(folder.c_str(), 0) == 0 || umount2(folder.c_str(), MNT_DETACH) == 0;
    std::string what = op.Describe() + " (" + through.what + ") on " + kWhere[where] + " with " + mounted.device + " (" +
                       mounted.what + ") mounted " + Show(out);
    Log(what);
    if (!out.error.empty()) return Fail(out.error.rfind("guard", 0) == 0 ? "guard" : "harness", out.error);
    if (!down) return Fail("harness", "cannot unmount " + folder);
    judging_disk_ = g.disk;
    if (Overlap(mounted, through)) {
      if (out.status != 0)
        Fail("init through " + through.what + " under a mount on " + mounted.what, what + "; it holds " + table.Describe());
      else if (before != after)
        Fail("door init refused after writing", what + ", but the image changed");
    } else {
      std::size_t m = static_cast<std::size_t>(&mounted - g.doors.data());
      if (after[m] != before[m]) Fail("door init wrote outside its door", what + ", but the mounted range changed");
      else if (out.status == 0) Fail("door init refused for another's mount", what + "; the two do not overlap");
      else if (table.label != (op.style == 0 ? "dos" : "gpt") || !table.partitions.empty())
        Fail("init success untrue", what + ", but " + through.device + " holds " + table.Describe());
    }
    if (failures_.empty() && FlushDoors(g) && g.disk >= 0) ResetDisk(g.disk);
  }

  // A loop device over the node of a group's model disk, attached for one door step and
  // listed as the group's last door; gone (the kernel's as well) when the step ends.
  class StackedDoor {
   public:
    StackedDoor(Run* run, DoorGroup* g) : run_(run) {
      if (g->disk < 0) return;
      loop_ = std::make_unique<disk_test::LoopDevice>(run->disks_[g->disk].device, false, g->sector);
      if (!loop_->attached()) {
        run->Fail("precondition", "cannot stack a loop device over " + run->disks_[g->disk].device);
        return;
      }
      g->doors.push_back({loop_->path(), loop_->name(), "stacked loop", 0, g->image_size});
      run->stacked_over_[g->disk] = loop_->path();
      disk_ = g->disk;
      run->Log("stack " + loop_->path() + " over " + run->disks_[g->disk].device);
    }
    ~StackedDoor() {
      if (!loop_ || !loop_->attached()) return;
      std::string backing = "/sys/block/" + loop_->name() + "/loop/backing_file";
      run_->stacked_over_.erase(disk_);
      loop_.reset();
      // losetup -d leaves a device someone still has open to go when closed: wait for that.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (access(backing.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (access(backing.c_str(), F_OK) == 0) run_->Fail("precondition", "the stacked loop device is still attached: " + backing);
    }
    bool attached() const { return loop_ && loop_->attached(); }

   private:
    Run* run_;
    int disk_ = -1;
    std::unique_ptr<disk_test::LoopDevice> loop_;
  };

  // With a loop device stacked over the model's disk, the disk is held: InitializeDisk through
  // any other door is refused with every byte of the image as it was; through the stacked loop
  // itself it writes the disk below.
  void InitUnderStackedLoop(const DoorGroup& g) {
    ResetDisk(g.disk);
    if (!failures_.empty() || !FlushDoors(g)) return;
    const Door& through = Pick(g.doors);
    bool stacked = &through == &g.doors.back();
    Op op;
    op.kind = Kind::kInit;
    op.disk = g.disk;
    op.open_path = through.device;
    op.style = static_cast<int32_t>(Uniform(2));
    const std::string before = test_support::ReadFile(g.image);
    int where = static_cast<int>(Uniform(4));
    Outcome out = Launch(where, op).get();
    if (!FlushDoors(g)) return;
    const std::string after = test_support::ReadFile(g.image);
    Table table = ReadTable(disks_[g.disk].device, disks_[g.disk].sector);
    std::string what = op.Describe() + " (" + through.what + ") on " + kWhere[where] + " with a loop device stacked over " +
                       disks_[g.disk].device + " " + Show(out);
    Log(what);
    if (!out.error.empty()) return Fail(out.error.rfind("guard", 0) == 0 ? "guard" : "harness", out.error);
    judging_disk_ = g.disk;
    if (!stacked && out.status != 0) Fail("init under a stacked loop", what + "; it holds " + table.Describe());
    else if (!stacked && after != before) Fail("door init refused after writing", what + ", but the image changed");
    else if (stacked && out.status == 0) Fail("valid init refused", what + " through the stacked loop on a disk free of mounts and holds");
    else if (stacked && (table.label != (op.style == 0 ? "dos" : "gpt") || !table.partitions.empty()))
      Fail("init success untrue", what + ", but " + disks_[g.disk].device + " holds " + table.Describe());
    if (failures_.empty()) ResetDisk(g.disk);
  }

  // A file system on a partition of the disk (one made for it where none fits), mounted by the
  // model itself: a volume of a disk with other doors may not be found by its path.
  bool MountPartition(int d) {
    const Disk& disk = disks_[d];
    if (disk.table.label.empty()) {
      Op init;
      init.kind = Kind::kInit;
      init.disk = d;
      init.open_path = disk.device;
      init.style = static_cast<int32_t>(Uniform(2));
      Single(init);
    }
    const Partition* target = nullptr;
    for (const Partition& p : disks_[d].table.partitions)
      if (!IsExtendedType(p.type) && p.type != kMsrType && p.size >= MiB && !(p.number >= 5)) target = &p;
    if (!target && failures_.empty()) {
      Op create = PlainPrimary(d);
      if (create.kind != Kind::kCreate) return false;
      Single(create);
      target = disks_[d].table.At(create.offset);
    }
    if (!failures_.empty() || !tainted_.empty() || !target) return false;
    uint64_t start = target->start;
    MakeFileSystem(d, *target);
    std::string node = disk.device + "p" + std::to_string(target->number);
    std::string folder = NewFolder();
    bool up = mount(node.c_str(), folder.c_str(), "ext4", 0, nullptr) == 0;
    Log("mount " + node + " on " + folder + (up ? "" : std::string(" failed: ") + std::strerror(errno)));
    if (!up) return false;
    mounts_.push_back({folder, d, start});
    return true;
  }

  // The model's disk has a mounted partition: InitializeDisk through a loop device of its
  // image or one over its node must leave it as it is.
  void DoorUnderPartitionMount(const DoorGroup& g) {
    const Disk& disk = disks_[g.disk];
    std::vector<const Door*> others;
    for (const Door& door : g.doors)
      if (door.device != disk.device) others.push_back(&door);
    const Door& through = *Pick(others);
    if (!FlushDoors(g)) return;
    Op op;
    op.kind = Kind::kInit;
    op.disk = g.disk;
    op.open_path = through.device;
    op.style = static_cast<int32_t>(Uniform(2));
    Before before = Capture(g.disk);
    int where = static_cast<int>(Uniform(4));
    Outcome out = Launch(where, op).get();
    if (!FlushDoors(g)) return;
    Table after = ReadTable(disk.device, disk.sector);
    std::string what = op.Describe() + " (" + through.what + ") on " + kWhere[where] + " with a partition of " +
                       disk.device + " mounted " + Show(out);
    Log(what);
    if (!out.error.empty()) return Fail(out.error.rfind("guard", 0) == 0 ? "guard" : "harness", out.error);
    judging_disk_ = g.disk;
    if (out.status != 0)
      return Fail("init through " + through.what + " under a partition's mount", what + "; after " + after.Describe());
    if (!(after == before.table) || Digests(g.disk, before.table) != before.digests)
      Fail("door init refused after writing", what + ", but the disk changed: after " + after.Describe());
  }

  // Each door's own page cache let go, so what is read through it is what the image holds.
  bool FlushDoors(const DoorGroup& g) {
    for (const Door& door : g.doors) {
      int fd = open(door.device.c_str(), O_RDONLY | O_CLOEXEC);
      bool flushed = fd >= 0 && guard_.OwnsDevice(fd) && fsync(fd) == 0 && ioctl(fd, BLKFLSBUF, 0) == 0;
      if (fd >= 0) close(fd);
      if (!flushed) {
        Fail("precondition", "cannot flush " + door.device + ": " + std::strerror(errno));
        return false;
      }
    }
    return true;
  }

  std::vector<uint64_t> DoorDigests(const DoorGroup& g) {
    std::vector<uint64_t> out;
    for (const Door& door : g.doors) out.push_back(Digest(g.image, door.offset, door.size));
    return out;
  }

  // --- invariants
  void CheckDisk(int d) {
    if (tainted_.count(d)) return;  // set back after this step
    Disk& disk = disks_[d];
    Table t = ReadTable(disk.device, disk.sector);
    if (!TableSound(disk.device, t)) return;
    auto kernel = KernelPartitions(disk.kernel_name);
    std::map<int, std::pair<uint64_t, uint64_t>> table;
    for (const Partition& p : t.partitions) table[p.number] = {p.start, p.size};
    bool same = kernel.size() == table.size();
    for (const auto& k : kernel) {
      auto it = table.find(k.first);
      if (it == table.end() || it->second.first != k.second.first) same = false;
      else if (!IsExtendedType(t.At(k.second.first)->type) && it->second.second != k.second.second) same = false;
    }
    if (!same) {
      std::string listed;
      for (const auto& k : kernel) listed += " p" + std::to_string(k.first) + " " + std::to_string(k.second.first / 512) + "+" +
                                             std::to_string(k.second.second / 512);
      return Fail(kernel_kind_, disk.device + ": table " + t.Describe() + ", kernel" + listed);
    }
    FollowTable(d, t);
  }

  bool TableSound(const std::string& device, const Table& t) {
    std::string why = Unsoundness(device, t);
    if (!why.empty()) Fail("table unsound", why);
    return why.empty();
  }

  // What sfdisk --verify, and for a GPT sgdisk --verify, find wrong with the table; "" if nothing.
  static std::string Unsoundness(const std::string& device, const Table& t) {
    if (t.label.empty()) return "";
    auto verify = disk_test::RunCommand("sfdisk --verify " + device);
    if (verify.exit_code != 0) return "sfdisk --verify " + device + ": " + verify.output;
    if (t.label != "gpt") return "";
    std::string checked = Output("sgdisk --verify " + device);
    return checked.find("No problems found") != std::string::npos ? "" : "sgdisk --verify " + device + ": " + checked;
  }

  // A GPT is written one copy after the other (the backup's entries and header, then the
  // primary's): a host killed in between leaves the copies apart, which no order of the writes
  // avoids and both verifiers report. One copy is still whole, header and entries, and a reader
  // taking the primary while its checksums hold (else the backup) reads the old table or the
  // new one (judged after this).
  static bool OneGptCopyWhole(const std::string& device) {
    std::string checked = Output("sgdisk --verify " + device);
    auto has = [&](const char* line) { return checked.find(line) != std::string::npos; };
    return (has("Main header: OK") && has("Main partition table: OK")) ||
           (has("Backup header: OK") && has("Backup partition table: OK")) ||
           has("invalid main GPT header, but valid backup");
  }

  // The model takes the disk's table: the paths of partitions no longer there are gone.
  void FollowTable(int d, const Table& t) {
    Disk& disk = disks_[d];
    for (auto it = disk.volume_paths.begin(); it != disk.volume_paths.end();) {
      if (!t.At(it->first)) {
        gone_paths_.push_back(it->second);
        it = disk.volume_paths.erase(it);
      } else {
        ++it;
      }
    }
    disk.table = t;
  }

  // No two volumes share a path or a unique id, no two MBR disks a signature; each check
  // reports its first duplicate.
  void CheckAll() {
    std::map<std::string, std::string> signatures, ids, paths;
    bool signature_shared = false, id_shared = false, path_shared = false;
    for (std::size_t d = 0; d < disks_.size(); ++d) {
      const Disk& disk = disks_[d];
      if (disk.table.label == "dos" && !signature_shared) {
        auto [it, fresh] = signatures.emplace(disk.table.id, disk.device);
        if (!fresh) {
          signature_shared = true;
          Fail("disk signature shared", disk.device + " and " + it->second + " both carry " + disk.table.id);
        }
      }
      for (const Partition& p : disk.table.partitions) {
        if (IsExtendedType(p.type) || p.type == kMsrType || id_shared) continue;
        std::string where = disk.device + "p" + std::to_string(p.number);
        std::string id = ExpectedUniqueId(static_cast<int>(d), p.start);
        auto [it, fresh] = ids.emplace(id, where);
        if (!fresh) {
          id_shared = true;
          Fail("unique id shared", where + " and " + it->second + " have the unique id " + HexBytes(id));
        }
      }
      for (const auto& v : disk.volume_paths) {
        if (v.second.empty() || path_shared) continue;
        std::string where = disk.device + " at " + std::to_string(v.first);
        auto [it, fresh] = paths.emplace(v.second, where);
        if (!fresh) {
          path_shared = true;
          Fail("volume path shared", where + " and " + it->second + " were both given " + Quote(v.second));
        }
      }
    }
  }

  // Every mount of this run's partitions or under its folder is one the model made, of the
  // volume it names.
  void CheckMounts() {
    std::map<std::string, std::string> device_of_number;  // "259:3" -> /dev/loop0p1
    std::map<std::string, std::pair<int, uint64_t>> volume_of_node;
    for (std::size_t d = 0; d < disks_.size(); ++d)
      for (const auto& k : KernelPartitions(disks_[d].kernel_name)) {
        const Disk& disk = disks_[d];
        std::string node = disk.device + "p" + std::to_string(k.first);
        volume_of_node[node] = {static_cast<int>(d), k.second.first};
        std::string dev = test_support::ReadFile("/sys/block/" + disk.kernel_name + "/" + disk.kernel_name + "p" +
                                                 std::to_string(k.first) + "/dev");
        device_of_number[dev.substr(0, dev.find('\n'))] = node;
      }
    std::istringstream lines(test_support::ReadFile("/proc/self/mountinfo"));
    std::map<std::string, std::string> found;  // folder -> partition node
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id, parent, number, root, point;
      fields >> id >> parent >> number >> root >> point;
      std::string folder;
      for (std::size_t i = 0; i < point.size(); ++i) {
        if (point[i] == '\\' && i + 3 < point.size()) {
          folder += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
          i += 3;
        } else {
          folder += point[i];
        }
      }
      bool ours = device_of_number.count(number) || folder.rfind(root_ + "/", 0) == 0;
      if (!ours) continue;
      if (!device_of_number.count(number)) {  // another door's partition: the volume of the same bytes
        std::string bytes = BytesOfPartition(number);
        for (const auto& known : device_of_number)
          if (!bytes.empty() && BytesOfPartition(known.first) == bytes) device_of_number[number] = known.second;
      }
      found[folder] = device_of_number.count(number) ? device_of_number[number] : "device " + number;
    }
    for (Mount& m : mounts_) {
      const Partition* p = disks_[m.disk].table.At(m.start);
      std::string node = p ? disks_[m.disk].device + "p" + std::to_string(p->number) : "?";
      auto it = found.find(m.folder);
      if (it == found.end()) return Fail("mount missing", m.folder + " should hold " + node);
      std::string actual = it->second;
      found.erase(it);
      if (actual != node) {
        // From here on the model knows the mount for what it is.
        if (volume_of_node.count(actual)) std::tie(m.disk, m.start) = volume_of_node[actual];
        Fail("mount of the wrong volume", m.folder + " holds " + actual + ", not " + node);
        if (!failures_.empty()) return;
      }
    }
    for (const auto& extra : found) {
      if (adopt_owner_.first >= 0) {  // where a tolerated refused path went: kept so it is undone
        mounts_.push_back({extra.first, adopt_owner_.first, adopt_owner_.second});
        continue;
      }
      return Fail("mount nobody asked for", extra.first + " holds " + extra.second);
    }
    adopt_owner_ = {-1, 0};
  }

  void Cleanup() {
    for (const auto& h : holds_)
      if (h.second.second >= 2) workers_[h.second.second - 2]->Ask("release " + ToHexString(h.first));
    holds_.clear();
    local_holds_.ReleaseAll();
    for (auto& w : workers_) w.reset();
  }

  uint64_t seed_;
  std::mt19937_64 random_;
  std::string root_;
  std::vector<Disk> disks_;
  std::vector<DoorGroup> door_groups_;
  Library lib_;
  std::function<bool(const std::string&)> tolerated_;
  Guard guard_;
  std::map<int, std::string> stacked_over_;  // disk -> the loop device a door step stacked over its node
  std::vector<std::string> guard_args_;  // a worker's command line: what it may touch
  std::unique_ptr<Worker> workers_[2];
  Holds local_holds_;
  std::multimap<std::string, std::pair<int, int>> holds_;  // partition node -> (disk, where)
  std::vector<Mount> mounts_;
  std::vector<std::string> gone_paths_;
  std::map<std::string, std::pair<int, uint64_t>> path_owner_;
  std::set<std::tuple<int, uint64_t, uint64_t>> made_file_systems_;  // (disk, start, size) given ext4 by the test
  std::vector<Failure> failures_;
  int folder_count_ = 0;
  int steps_done_ = 0;
  bool pair_middle_ = false;
  bool in_pair_ = false;
  int judging_disk_ = -1;
  const char* kernel_kind_ = "kernel and table differ";  // another name right after a killed call
  std::pair<int, uint64_t> adopt_owner_{-1, 0};  // the disk of the operation being judged
  std::set<int> tainted_;  // disks to set back after a tolerated fault  // two operations at once: either may be refused for the other's sake
  std::FILE* step_sink_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The guardian: resources of one run, made before it and removed after it in every case.

struct Options {
  std::set<std::string> tolerate;  // kinds noted while the run goes on
  std::string find;                // when set, every other kind is tolerated
  bool Tolerated(const std::string& kind) const { return find.empty() ? tolerate.count(kind) > 0 : kind != find; }
  uint64_t seed = 1;
  int runs = 1;
  int steps = 60;
  double seconds = 0;  // > 0: runs follow each other until then, each of `steps` steps
  std::string report;
  bool stop_on_failure = false;
  bool print_steps = false;  // every run's steps, not only a failed run's
  std::vector<uint64_t> seeds;
};

class RunResources {
 public:
  RunResources() {
    static const unsigned sectors[] = {512, 512, 4096};
    for (unsigned sector : sectors) {
      Disk disk;
      disk.sector = sector;
      disk.image = folder_.path() + "/disk" + std::to_string(disks_.size()) + ".img";
      disk_test::MakeImage(disk.image, kDiskBytes);
      loops_.push_back(std::make_unique<disk_test::LoopDevice>(disk.image, true, sector));
      if (!loops_.back()->attached()) return;
      disk.device = loops_.back()->path();
      disk.kernel_name = loops_.back()->name();
      struct stat node;
      if (stat(disk.device.c_str(), &node) != 0) return;
      disk.rdev = node.st_rdev;
      disk.name = DiskNameOf(node.st_rdev);
      disk.second_node = folder_.path() + "/node" + std::to_string(disks_.size());
      if (mknod(disk.second_node.c_str(), S_IFBLK | 0600, node.st_rdev) != 0) return;
      disks_.push_back(disk);
    }
    mounts_ = folder_.path() + "/mnt";
    ok_ = disks_.size() == 3 && MakeDoors() && mkdir(mounts_.c_str(), 0755) == 0;
  }
  ~RunResources() {
    // Mounts of the run's partitions or under its folder, deepest first, then the devices.
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> points;
      std::istringstream lines(test_support::ReadFile("/proc/self/mountinfo"));
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, number, root, point;
        fields >> id >> parent >> number >> root >> point;
        if (point.rfind(folder_.path() + "/", 0) == 0) points.push_back(point);
      }
      if (points.empty()) break;
      std::sort(points.rbegin(), points.rend());
      for (const std::string& p : points) {
        std::string raw;
        for (std::size_t i = 0; i < p.size(); ++i) {
          if (p[i] == '\\' && i + 3 < p.size()) {
            raw += static_cast<char>(std::stoi(p.substr(i + 1, 3), nullptr, 8));
            i += 3;
          } else {
            raw += p[i];
          }
        }
        if (umount2(raw.c_str(), 0) != 0) umount2(raw.c_str(), MNT_DETACH);
      }
    }
    // Loop devices over others first: one a door step stacked over a disk and left behind
    // when the run's process died, then the guardian's own, last made first.
    DetachLoopsStackedOverDisks();
    while (!loops_.empty()) loops_.pop_back();
    for (int fd : deleted_fds_) close(fd);
  }
  bool ok() const { return ok_; }
  const std::vector<Disk>& disks() const { return disks_; }
  const std::vector<DoorGroup>& door_groups() const { return door_groups_; }
  const std::string& mounts() const { return mounts_; }

 private:
  test_support::TempDir folder_;
  std::vector<std::unique_ptr<disk_test::LoopDevice>> loops_;
  std::vector<Disk> disks_;
  std::vector<DoorGroup> door_groups_;
  std::vector<int> deleted_fds_;
  std::string mounts_;
  bool ok_ = false;

  void DetachLoopsStackedOverDisks() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/devices/virtual/block", error)) {
      std::string backing = test_support::ReadFile(entry.path().string() + "/loop/backing_file");
      if (!backing.empty() && backing.back() == '\n') backing.pop_back();
      for (const Disk& disk : disks_)
        if (backing == disk.device || backing == disk.second_node)
          disk_test::RunCommand("losetup -d /dev/" + entry.path().filename().string());
    }
  }

  bool AddDoor(DoorGroup& g, const std::string& backing, const std::string& what, uint64_t offset, uint64_t size) {
    std::string options = offset || size != g.image_size
                              ? "--offset " + std::to_string(offset) + " --sizelimit " + std::to_string(size)
                              : "";
    loops_.push_back(std::make_unique<disk_test::LoopDevice>(backing, false, g.sector, options));
    if (!loops_.back()->attached()) return false;
    g.doors.push_back({loops_.back()->path(), loops_.back()->name(), what, offset, size});
    return true;
  }

  // At each sector size (the first disk's and the last one's), the disk's other doors (a
  // second loop device of its image, one over its node), an image attached twice and then
  // deleted, and one whose halves are attached apart and whole.
  bool MakeDoors() {
    for (int d : {0, 2})
      if (!MakeDoorsAt(d)) return false;
    return true;
  }

  bool MakeDoorsAt(int d) {
    const unsigned sector = disks_[d].sector;
    const std::string suffix = std::to_string(sector);
    DoorGroup own;
    own.image = disks_[d].image;
    own.image_size = kDiskBytes;
    own.disk = d;
    own.sector = sector;
    own.doors.push_back({disks_[d].device, disks_[d].kernel_name, "disk node", 0, kDiskBytes});
    // A loop device stacked over the disk's node holds the disk (InitializeDisk through its
    // other doors is refused): door steps attach one for their own length (StackedDoor).
    if (!AddDoor(own, own.image, "second loop", 0, kDiskBytes)) return false;
    DoorGroup deleted;
    deleted.sector = sector;
    std::string path = folder_.path() + "/deleted" + suffix + ".img";
    deleted.image_size = 32 * MiB;
    disk_test::MakeImage(path, deleted.image_size);
    if (!AddDoor(deleted, path, "deleted-image loop", 0, deleted.image_size) ||
        !AddDoor(deleted, path, "deleted-image loop", 0, deleted.image_size))
      return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    deleted_fds_.push_back(fd);
    if (unlink(path.c_str()) != 0) return false;
    deleted.image = "/proc/self/fd/" + std::to_string(fd);  // the run's process is a fork of this one
    DoorGroup halves;
    halves.sector = sector;
    halves.image = folder_.path() + "/halves" + suffix + ".img";
    halves.image_size = kDiskBytes;
    disk_test::MakeImage(halves.image, kDiskBytes);
    if (!AddDoor(halves, halves.image, "whole image", 0, kDiskBytes) ||
        !AddDoor(halves, halves.image, "first half", 0, kDiskBytes / 2) ||
        !AddDoor(halves, halves.image, "second half", kDiskBytes / 2, kDiskBytes / 2))
      return false;
    for (DoorGroup* g : {&own, &deleted, &halves}) door_groups_.push_back(std::move(*g));
    return true;
  }
};

struct RunResult {
  uint64_t seed = 0;
  int steps = 0;
  double seconds = 0;
  std::vector<Failure> failures;
  std::vector<Failure> notes;  // failures of tolerated kinds
  std::vector<std::string> step_list;
};

// One run in a child process; its steps and failures come back through a pipe, one line each.
RunResult RunOnce(const Options& options, uint64_t seed) {
  RunResult result;
  result.seed = seed;
  auto started = std::chrono::steady_clock::now();
  RunResources resources;
  if (!resources.ok()) {
    result.failures.push_back({"precondition", "cannot make the run's images, loop devices and folders"});
    return result;
  }
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    result.failures.push_back({"precondition", "no pipe"});
    return result;
  }
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    // A worker that died (killed on purpose, or by a sanitizer) is a failed answer, not the
    // end of the run: a write to its pipe must not kill the run.
    signal(SIGPIPE, SIG_IGN);
    close(channel[0]);
    FILE* out = fdopen(channel[1], "w");
    Run run(seed, resources.mounts(), resources.disks(), resources.door_groups(), [&options](const std::string& kind) { return options.Tolerated(kind); });
    // Steps are sent as they happen, so a crash still leaves the steps before it.
    std::vector<Failure> failures = run.Execute(options.steps, 0, out);
    for (const Failure& f : failures) std::fprintf(out, "F %s %s\n", ToHexString(f.kind).c_str(), ToHexString(f.detail).c_str());
    std::fprintf(out, "N %d\n", run.steps_done());
    std::fclose(out);
    _exit(0);
  }
  close(channel[1]);
  FILE* in = fdopen(channel[0], "r");
  char line[1 << 16];
  std::string pending;
  while (in && std::fgets(line, sizeof(line), in)) {
    pending += line;
    if (pending.back() != '\n') continue;
    pending.pop_back();
    std::istringstream fields(pending);
    std::string tag, a, b;
    fields >> tag >> a >> b;
    if (tag == "S") result.step_list.push_back(FromHexString(a));
    if (tag == "F") result.failures.push_back({FromHexString(a), FromHexString(b)});
    if (tag == "T") result.notes.push_back({FromHexString(a), FromHexString(b)});
    if (tag == "N") result.steps = std::atoi(a.c_str());
    pending.clear();
  }
  if (in) fclose(in);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status));
    result.failures.push_back({"crash", "the run's process ended with " + how});
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

void PrintFailure(const RunResult& r) {
  std::printf("%s seed %llu after %d steps (%.1f s)\n", r.failures.empty() ? "HELD" : "FAILED",
              static_cast<unsigned long long>(r.seed), r.steps, r.seconds);
  for (const Failure& f : r.failures) std::printf("  %s: %s\n", f.kind.c_str(), f.detail.c_str());
  std::printf("  steps (replay: disk_model --seed %llu --steps %d):\n", static_cast<unsigned long long>(r.seed), r.steps);
  for (std::size_t i = 0; i < r.step_list.size(); ++i) std::printf("   %3zu  %s\n", i + 1, r.step_list[i].c_str());
  std::fflush(stdout);
}

// The long form's figures: runs, steps, and for each kind of failure how often it ended a
// run or was noted (tolerated), and where and when it was first seen.
void WriteReport(const Options& options, const std::vector<RunResult>& results, double seconds) {
  std::FILE* out = std::fopen(options.report.c_str(), "w");
  if (!out) return;
  struct Kind {
    int ended = 0, noted = 0;
    std::string first, example;
  };
  std::map<std::string, Kind> kinds;
  int steps = 0, failed = 0;
  double elapsed = 0;
  for (const RunResult& r : results) {
    steps += r.steps;
    elapsed += r.seconds;
    auto first_seen = [&](Kind& k, const Failure& f) {
      if (!k.first.empty()) return;
      char text[160];
      std::snprintf(text, sizeof(text), "seed %llu (its run: %d steps, %.1f s; %.0f s into the long form)",
                    static_cast<unsigned long long>(r.seed), r.steps, r.seconds, elapsed);
      k.first = text;
      k.example = f.detail.substr(0, 400);
    };
    for (const Failure& f : r.notes) {
      Kind& k = kinds[f.kind];
      ++k.noted;
      first_seen(k, f);
    }
    if (r.failures.empty()) continue;
    ++failed;
    Kind& k = kinds[r.failures[0].kind];
    ++k.ended;
    first_seen(k, r.failures[0]);
  }
  std::fprintf(out, "# Disk model test: long form\n\n");
  std::fprintf(out, "`disk_model --seconds %.0f --steps %d --seed %llu%s%s`\n\n", options.seconds, options.steps,
               static_cast<unsigned long long>(options.seed), options.find.empty() ? "" : (" --find '" + options.find + "'").c_str(),
               options.tolerate.empty() ? "" : " --tolerate ...");
  if (!options.tolerate.empty()) {
    std::fprintf(out, "Tolerated (noted, the run goes on):");
    for (const std::string& k : options.tolerate) std::fprintf(out, " \"%s\"", k.c_str());
    std::fprintf(out, "\n\n");
  }
  std::fprintf(out, "| runs | steps | failed runs | seconds |\n|---|---|---|---|\n| %zu | %d | %d | %.0f |\n\n", results.size(),
               steps, failed, seconds);
  std::fprintf(out, "| kind | runs it ended | times noted | first seen | first report |\n|---|---|---|---|---|\n");
  for (const auto& k : kinds) {
    // The run's own folder, not this machine's temporary folder, goes into the report.
    std::string example = std::regex_replace(k.second.example, std::regex(test_support::JoinPath(
                                                 fs::temp_directory_path().string(), "tq_test_[0-9]+")), "<run folder>");
    std::replace(example.begin(), example.end(), '|', '/');
    std::replace(example.begin(), example.end(), '\n', ' ');
    std::fprintf(out, "| %s | %d | %d | %s | %s |\n", k.first.c_str(), k.second.ended, k.second.noted, k.second.first.c_str(),
                 example.c_str());
  }
  std::fclose(out);
}

int Usage() {
  std::fprintf(stderr,
               "usage: disk_model [--seed N | --seeds N,N,...] [--runs N] [--steps N] [--seconds S] [--report FILE] "
               "[--stop-on-failure]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--worker") {
    Guard guard;
    for (int i = 2; i < argc; ++i) (argv[i][0] == '\\' ? guard.disk_names : guard.kernel_names).insert(argv[i]);
    return WorkerMain(guard);
  }
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--seed") options.seed = std::strtoull(value().c_str(), nullptr, 0);
    else if (arg == "--seeds") {
      std::istringstream list(value());
      for (std::string s; std::getline(list, s, ',');) options.seeds.push_back(std::strtoull(s.c_str(), nullptr, 0));
    } else if (arg == "--runs") options.runs = std::atoi(value().c_str());
    else if (arg == "--steps") options.steps = std::atoi(value().c_str());
    else if (arg == "--seconds") options.seconds = std::atof(value().c_str());
    else if (arg == "--report") options.report = value();
    else if (arg == "--stop-on-failure") options.stop_on_failure = true;
    else if (arg == "--print-steps") options.print_steps = true;
    else if (arg == "--find") options.find = value();
    else if (arg == "--tolerate") {
      std::istringstream list(value());
      for (std::string s; std::getline(list, s, ',');) options.tolerate.insert(s);
    }
    else return Usage();
  }
  if (geteuid() != 0) {
    std::printf("disk_model: needs root (attaches loop devices); skipped\n");
    return 77;
  }
  if (options.seeds.empty())
    for (int r = 0; r < options.runs; ++r) options.seeds.push_back(options.seed + r);
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  std::vector<RunResult> results;
  int failed = 0;
  for (std::size_t r = 0; options.seconds > 0 ? elapsed() < options.seconds : r < options.seeds.size(); ++r) {
    uint64_t seed = r < options.seeds.size() ? options.seeds[r] : options.seeds.back() + (r - options.seeds.size() + 1);
    RunResult result = RunOnce(options, seed);
    if (!result.failures.empty()) {
      ++failed;
      PrintFailure(result);
    } else if (options.print_steps) {
      PrintFailure(result);
    } else {
      std::printf("seed %llu: %d steps held (%.1f s)%s\n", static_cast<unsigned long long>(seed), result.steps, result.seconds,
                  result.notes.empty() ? "" : (", " + std::to_string(result.notes.size()) + " noted, first: " +
                                               result.notes[0].kind).c_str());
    }
    std::fflush(stdout);
    results.push_back(std::move(result));
    if (failed && options.stop_on_failure) break;
  }
  if (!options.report.empty()) WriteReport(options, results, elapsed());
  std::printf("%zu runs, %d failed\n", results.size(), failed);
  return failed ? 1 : 0;
}
