// SPDX-License-Identifier: Apache-2.0
// IOCTL_DISK_CREATE_DISK in the Linux stand-in: an empty MBR or GPT written with libfdisk
// on the host's descriptor (a block device or an image file). The request holds the disk's
// write lock (disk_lock.h) from start to end, waiting a few seconds for another writer. A
// block device is also claimed exclusively, so one that is mounted, holds swap, belongs to
// a volume group or array, or is otherwise held (on itself or on a partition) is refused
// with ERROR_BUSY before anything is written, as the partitioning tools refuse it; so is one
// whose partition someone merely holds open, which the kernel then will not drop, and one
// (or a partition of one) with a loop device attached over it. Through a loop device
// attached over a block device, that device is checked as the disk itself. A partition's
// handle is refused: a table belongs to the whole disk.
#include <blkid/blkid.h>
#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/descriptor_path.h"
#include "platform/linux/disk_lock.h"
#include "platform/linux/kernel_partitions.h"
#include "platform/linux/saved_areas.h"
#include "platform/linux/storage_control.h"
#include "platform/linux/vds/plain_tables.h"
#include "platform/posix/handles.h"
#include "platform/posix/windows_calls.h"

namespace platform {
namespace {

// The GPT entry array takes at least 16 KiB: 128 entries of 128 bytes.
constexpr DWORD kLeastGptPartitionCount = 128;
constexpr uint64_t kGptEntrySize = 128;

struct ContextRelease {
  void operator()(fdisk_context* context) const { fdisk_unref_context(context); }
};
struct ScriptRelease {
  void operator()(fdisk_script* script) const { fdisk_unref_script(script); }
};
struct ProbeRelease {
  void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};


// Puts the host's file offset back however the request ends.
class OffsetKeeper {
 public:
  explicit OffsetKeeper(int fd) : fd_(fd), offset_(lseek(fd, 0, SEEK_CUR)) {}
  ~OffsetKeeper() {
    if (offset_ >= 0) lseek(fd_, offset_, SEEK_SET);
  }
  OffsetKeeper(const OffsetKeeper&) = delete;
  OffsetKeeper& operator=(const OffsetKeeper&) = delete;

 private:
  int fd_;
  off_t offset_;
};

// The disk id as libfdisk takes it: "0x1234abcd", or the GUID's text form.
std::string DiskIdText(const CREATE_DISK& request) {
  char text[40];
  const GUID& id = request.Gpt.DiskId;
  if (request.PartitionStyle == PARTITION_STYLE_MBR) {
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(request.Mbr.Signature));
  } else {
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
                  id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  }
  return text;
}

// The bytes of the signature the probe found, where blkid_do_wipe clears them.
int SaveSignature(blkid_struct_probe* probe, SavedAreas* saved) {
  for (const char* kind : {"SB", "PT"}) {
    const char *offset_text = nullptr, *magic = nullptr;
    size_t length = 0;
    if (blkid_probe_lookup_value(probe, (std::string(kind) + "MAGIC_OFFSET").c_str(), &offset_text, nullptr) != 0 ||
        blkid_probe_lookup_value(probe, (std::string(kind) + "MAGIC").c_str(), &magic, &length) != 0)
      continue;
    return saved->Save(std::strtoull(offset_text, nullptr, 10), length);
  }
  return 0;
}

// An MBR or GPT that the new table replaces in place: left for the write to overwrite, so
// that a host killed in between leaves the old table, not none.
bool IsReplacedTable(blkid_struct_probe* probe) {
  const char* type = nullptr;
  if (blkid_probe_lookup_value(probe, "PTTYPE", &type, nullptr) != 0 || !type) return false;
  return std::strcmp(type, "dos") == 0 || std::strcmp(type, "gpt") == 0 || std::strcmp(type, "PMBR") == 0;
}

// Removes every file system and RAID signature from the whole device, and every partition
// table but an MBR or GPT (IsReplacedTable). 0 or a negative errno.
int WipeSignatures(int fd, SavedAreas* saved) {
  std::unique_ptr<blkid_struct_probe, ProbeRelease> probe(blkid_new_probe());
  if (!probe) return -ENOMEM;
  if (blkid_probe_set_device(probe.get(), fd, 0, 0) != 0) return -EIO;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_MAGIC | BLKID_SUBLKS_BADCSUM);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_MAGIC | BLKID_PARTS_FORCE_GPT);
  int found;
  while ((found = blkid_do_probe(probe.get())) == 0) {
    if (IsReplacedTable(probe.get())) continue;
    int result = SaveSignature(probe.get(), saved);
    if (result != 0) return result;
    if (blkid_do_wipe(probe.get(), 0) != 0) return errno ? -errno : -EIO;
  }
  return found < 0 ? -EIO : 0;
}

constexpr std::size_t kGptSignatureSize = 8;
constexpr uint64_t kGptSectorSizes[] = {512, 4096};

// An old GPT header: where it lies and the sector size its table was written at.
struct GptHeaderPlace {
  uint64_t lba, sector;
};

bool IsGptHeaderThere(int fd, const GptHeaderPlace& place, uint64_t* alternate_lba) {
  std::string bytes(place.sector, '\0');
  return pread(fd, &bytes[0], place.sector, static_cast<off_t>(place.lba * place.sector)) ==
             static_cast<ssize_t>(place.sector) &&
         linux_vds::IsGptHeaderAt(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<uint32_t>(place.sector), place.lba, alternate_lba);
}

// The old GPT's headers at either sector size (the image may have had its table written
// through a door of the other size): the primary at LBA 1 and the backup it names, and the
// last LBA, wherever a valid header says it lies there. Each is saved for the undo.
std::vector<GptHeaderPlace> OldGptHeaders(int fd, uint64_t disk_bytes, SavedAreas* saved) {
  std::vector<GptHeaderPlace> headers;
  for (uint64_t sector : kGptSectorSizes) {
    uint64_t sectors = disk_bytes / sector, alternate = 0;
    auto look = [&](uint64_t lba) {
      GptHeaderPlace place{lba, sector};
      bool known = std::any_of(headers.begin(), headers.end(), [&](const GptHeaderPlace& header) {
        return header.lba == lba && header.sector == sector;
      });
      if (lba == 0 || lba >= sectors || known) return false;
      uint64_t named = 0;
      if (!IsGptHeaderThere(fd, place, &named) || saved->Save(lba * sector, sector) != 0) return false;
      headers.push_back(place);
      alternate = named;
      return true;
    };
    if (look(1)) look(alternate);
    look(sectors - 1);
  }
  return headers;
}

// The old GPT headers the new table did not write over lose their signature: an MBR replacing
// a GPT (written first, so the disk reads as the new MBR from then on) leaves none behind, nor
// does a GPT on a disk whose size changed or written at another sector size. One the new
// table wrote over is no valid header there any more (it may lie in the new entry array).
// 0 or a negative errno.
int WipeStaleGptHeaders(int fd, const std::vector<GptHeaderPlace>& headers, bool mbr, uint64_t sectors,
                        uint64_t sector) {
  const char zeros[kGptSignatureSize] = {};
  for (const GptHeaderPlace& header : headers) {
    bool own_place = header.sector == sector && (header.lba == 1 || header.lba == sectors - 1);
    uint64_t alternate = 0;
    if ((!mbr && own_place) || !IsGptHeaderThere(fd, header, &alternate)) continue;  // the new GPT's own, or gone
    if (pwrite(fd, zeros, sizeof(zeros), static_cast<off_t>(header.lba * header.sector)) !=
        static_cast<ssize_t>(sizeof(zeros)))
      return -errno;
  }
  return headers.empty() || fsync(fd) == 0 ? 0 : -errno;
}

// libfdisk would start a new GPT's usable space at its 1 MiB grain; the system's own
// tables start it right after the entry array (LBA 34 on 512-byte sectors, 6 on 4096),
// which the script header "first-lba" asks for. A longer array set later moves it on, and
// the last usable LBA is right before the backup array either way.
int CreateLabel(fdisk_context* context, bool mbr) {
  if (mbr) return fdisk_create_disklabel(context, "dos");
  std::unique_ptr<fdisk_script, ScriptRelease> script(fdisk_new_script(context));
  if (!script) return -ENOMEM;
  uint64_t sector = fdisk_get_sector_size(context);
  uint64_t entry_sectors = (kLeastGptPartitionCount * kGptEntrySize + sector - 1) / sector;
  std::string first_lba = std::to_string(2 + entry_sectors);  // after the protective MBR and the header
  int result = fdisk_script_set_header(script.get(), "label", "gpt");
  if (result == 0) result = fdisk_script_set_header(script.get(), "first-lba", first_lba.c_str());
  if (result == 0) result = fdisk_apply_script_headers(context, script.get());
  fdisk_set_script(context, nullptr);  // the script and the context hold each other
  return result;
}

// Builds the empty table in memory first, so that a device it cannot fit is left as it
// was; then wipes the old signatures but an MBR or GPT, writes the new table over the old,
// wipes the old GPT headers left outside it, and puts back what it overwrote if a write
// fails. libfdisk writes a GPT's backup entries and header, then the primary entries and
// header, then the protective MBR; an MBR is one sector. A host killed at any moment leaves
// a table that a reader taking the primary GPT while its checksums hold (else the backup)
// reads as the old or the new one. 0 or a negative errno.
int WriteEmptyTable(int fd, const CREATE_DISK& request) {
  std::unique_ptr<fdisk_context, ContextRelease> context(fdisk_new_context());
  if (!context) return -ENOMEM;
  fdisk_disable_dialogs(context.get(), 1);
  bool mbr = request.PartitionStyle == PARTITION_STYLE_MBR;
  int result = fdisk_assign_device_by_fd(context.get(), fd, DescriptorPath(fd).c_str(), 0);
  if (result == 0) result = CreateLabel(context.get(), mbr);
  if (result == 0) result = fdisk_set_disklabel_id_from_string(context.get(), DiskIdText(request).c_str());
  if (result == 0 && !mbr)
    result = fdisk_gpt_set_npartitions(context.get(), std::max(request.Gpt.MaxPartitionCount, kLeastGptPartitionCount));
  SavedAreas saved(fd);
  if (result == 0) result = saved.SaveEnds();
  if (result != 0) return result;
  uint64_t sector = fdisk_get_sector_size(context.get()), sectors = fdisk_get_nsectors(context.get());
  std::vector<GptHeaderPlace> old_headers = OldGptHeaders(fd, sector * sectors, &saved);
  result = WipeSignatures(fd, &saved);
  if (result == 0) result = fdisk_write_disklabel(context.get());
  if (result == 0 && fsync(fd) != 0) result = -errno;
  if (result == 0) result = WipeStaleGptHeaders(fd, old_headers, mbr, sectors, sector);
  if (result != 0) saved.Restore();
  return result;
}

// The whole disk's write lock, on its canonical node whichever node the host opened (a
// lock belongs to one inode: a second node made with mknod would be another lock), and on
// every other door of the same disk (disk_lock.h). Then, for a block device, the exclusive
// claim (the lock first: a claim does not wait).
DWORD ClaimDisk(int fd, const struct stat& status, DiskWriteLock* lock, int* claim) {
  bool block_device = S_ISBLK(status.st_mode);
  std::string node = block_device ? CanonicalDeviceNode(status.st_rdev) : std::string();
  int error = lock->Acquire(node.empty() ? DescriptorPath(fd) : node);
  if (error != 0) return Win32ErrorFromErrno(error);
  if (!block_device) return ERROR_SUCCESS;
  *claim = open(DescriptorPath(fd).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  return *claim < 0 ? Win32ErrorFromErrno(errno) : ERROR_SUCCESS;
}

// The other loop devices of the same image are the disk too: each is claimed, and refused
// while a partition of it is held, as the device itself is (IsAnyPartitionHeldOpen).
DWORD ClaimOtherDoors(const struct stat& status, const DiskDoors& doors, std::vector<FileDescriptor>* claims) {
  for (dev_t loop : doors.loops) {
    if (S_ISBLK(status.st_mode) && loop == status.st_rdev) continue;
    std::string node = CanonicalDeviceNode(loop);
    FileDescriptor claim(node.empty() ? -1 : open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    if (!claim.valid()) return node.empty() ? ERROR_BUSY : Win32ErrorFromErrno(errno);
    if (IsAnyPartitionHeldOpen(ListKernelPartitions(loop))) return ERROR_BUSY;
    claims->push_back(std::move(claim));
  }
  return ERROR_SUCCESS;
}

// A loop device attached over a block device writes that device's bytes: the device below
// (and below it, for a stack) is locked and claimed as the disk is, and refused while a
// partition of it, or another loop device of its image, is mounted, claimed or held. Its
// claim is kept to the end: the device below reads its table again then.
DWORD ClaimDevicesBelow(const struct stat& status, std::vector<FileDescriptor>* locks,
                        std::vector<FileDescriptor>* claims) {
  constexpr int kDeepestStack = 8;
  dev_t below = S_ISBLK(status.st_mode) ? LoopBackingDevice(status.st_rdev) : 0;
  for (int depth = 0; below != 0; ++depth, below = LoopBackingDevice(below)) {
    std::string node = CanonicalDeviceNode(below);
    FileDescriptor lock(node.empty() ? -1 : open(node.c_str(), O_RDONLY | O_CLOEXEC));
    if (depth == kDeepestStack || !lock.valid()) return ERROR_BUSY;
    int error = WaitForExclusiveLock(lock.get());
    if (error != 0) return Win32ErrorFromErrno(error);
    std::vector<KernelPartitionEntry> partitions = ListKernelPartitions(below);
    for (const KernelPartitionEntry& partition : partitions) {  // before the disk's claim, which bars theirs
      std::string partition_node = CanonicalDeviceNode(partition.device);
      if (partition_node.empty() || !FileDescriptor(open(partition_node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC)).valid())
        return ERROR_BUSY;
    }
    if (IsAnyPartitionHeldOpen(partitions)) return ERROR_BUSY;
    FileDescriptor claim(open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    if (!claim.valid()) return Win32ErrorFromErrno(errno);
    locks->push_back(std::move(lock));
    claims->push_back(std::move(claim));
    // The device below may be a loop device whose image has other loop devices: doors of the
    // same bytes, claimed and refused while held as the disk's own are.
    struct stat below_status {};
    below_status.st_mode = S_IFBLK;
    below_status.st_rdev = below;
    DWORD error_of_doors = ClaimOtherDoors(below_status, DoorsOf(node), claims);
    if (error_of_doors != ERROR_SUCCESS) return error_of_doors;
  }
  return ERROR_SUCCESS;
}

// What the other doors cached of the old table goes, and their kernel partitions are
// read again from the new one.
void RereadOtherDoors(const std::vector<FileDescriptor>& claims) {
  for (const FileDescriptor& claim : claims) {
    ioctl(claim.get(), BLKFLSBUF, 0);
    ioctl(claim.get(), BLKRRPART);
  }
}

// A table is the whole disk's: a partition's handle is refused as the system refuses it.
DWORD CheckDescriptor(int fd, struct stat* status) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return ERROR_INVALID_HANDLE;
  if ((flags & O_ACCMODE) != O_RDWR) return ERROR_ACCESS_DENIED;
  if (fstat(fd, status) != 0) return Win32ErrorFromErrno(errno);
  if (!S_ISBLK(status->st_mode) && !S_ISREG(status->st_mode)) return ERROR_INVALID_FUNCTION;
  if (S_ISBLK(status->st_mode) && IsPartitionDevice(status->st_rdev)) return ERROR_INVALID_FUNCTION;
  return ERROR_SUCCESS;
}

// The kernel's partitions of the disk, taken out of its list before the table is replaced.
// A partition someone holds open (not mounted, so invisible to the exclusive claim) is
// looked for first, so that a busy disk keeps its partitions' device numbers; one held in a
// way no look shows is found when the kernel will not drop it. Either way the disk is busy
// and nothing is written.
DWORD DropAll(dev_t disk, DroppedPartitions* dropped) {
  std::vector<KernelPartitionEntry> partitions = ListKernelPartitions(disk);
  if (IsAnyPartitionHeldOpen(partitions)) return ERROR_BUSY;
  int error = dropped->Drop(partitions);
  return error == 0 ? ERROR_SUCCESS : error == EBUSY ? ERROR_BUSY : Win32ErrorFromErrno(error);
}

// A descriptor opened for appending puts every write, pwrite(2) included, at the end of
// the file whatever offset it asks, and one opened for direct I/O refuses the unaligned
// buffers libfdisk and the undo read and write with: the table is written through a
// descriptor of the same file opened afresh without either (the host's own is left as it is).
DWORD OpenForPlainWrites(int fd, FileDescriptor* reopened, int* write_fd) {
  *write_fd = fd;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || !(flags & (O_APPEND | O_DIRECT))) return ERROR_SUCCESS;
  *reopened = FileDescriptor(open(DescriptorPath(fd).c_str(), O_RDWR | O_CLOEXEC));
  if (!reopened->valid()) return Win32ErrorFromErrno(errno);
  *write_fd = reopened->get();
  return ERROR_SUCCESS;
}

// Telling the kernel about a new table (BLKRRPART, BLKPG) takes administrator rights
// (CAP_SYS_ADMIN), writing the disk only write access: a host without them is refused before
// anything is written. A BLKPG request for partition 0 asks just that: the kernel checks the
// right first and then refuses the number (EINVAL).
DWORD CheckKernelRights(int disk_fd) {
  int error = ChangeKernelPartition(disk_fd, BLKPG_DEL_PARTITION, 0, 0, 0);
  return error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// A read-only device would refuse the write only after its partitions were dropped, which
// gives them new device numbers when they are put back.
DWORD CheckWritable(int disk_fd) {
  int read_only = 0;
  return ioctl(disk_fd, BLKROGET, &read_only) == 0 && read_only ? ERROR_WRITE_PROTECT : ERROR_SUCCESS;
}

}  // namespace

DWORD CreateDisk(int fd, const void* input, DWORD input_size) {
  CREATE_DISK request = {};
  if (!input || input_size < sizeof(request)) return ERROR_INVALID_PARAMETER;
  std::memcpy(&request, input, sizeof(request));
  if (request.PartitionStyle != PARTITION_STYLE_MBR && request.PartitionStyle != PARTITION_STYLE_GPT)
    return ERROR_INVALID_PARAMETER;
  struct stat status {};
  DWORD error = CheckDescriptor(fd, &status);
  FileDescriptor reopened;
  int write_fd = fd;
  if (error == ERROR_SUCCESS) error = OpenForPlainWrites(fd, &reopened, &write_fd);
  bool block_device = S_ISBLK(status.st_mode);
  DiskWriteLock lock;
  int claim_fd = -1;
  if (error == ERROR_SUCCESS) error = ClaimDisk(fd, status, &lock, &claim_fd);
  FileDescriptor claim(claim_fd);
  std::vector<FileDescriptor> other_doors;
  if (error == ERROR_SUCCESS) error = ClaimOtherDoors(status, lock.doors(), &other_doors);
  std::vector<FileDescriptor> locks_below;
  if (error == ERROR_SUCCESS) error = ClaimDevicesBelow(status, &locks_below, &other_doors);
  // A loop device claims nothing below it, whichever door of the bytes it is stacked on.
  if (error == ERROR_SUCCESS && IsUnderAStackedLoop(lock.doors(), block_device ? status.st_rdev : 0)) error = ERROR_BUSY;
  if (error != ERROR_SUCCESS) return error;
  if (block_device && (error = CheckKernelRights(claim.get())) != ERROR_SUCCESS) return error;
  if (block_device && (error = CheckWritable(claim.get())) != ERROR_SUCCESS) return error;
  DroppedPartitions dropped(claim.get(), status.st_rdev);
  if (block_device && (error = DropAll(status.st_rdev, &dropped)) != ERROR_SUCCESS) return error;
  {
    OffsetKeeper offset(fd);
    int result = WriteEmptyTable(write_fd, request);
    if (result != 0) return Win32ErrorFromErrno(-result);
  }
  dropped.Keep();
  RereadOtherDoors(other_doors);
  // The kernel drops what is left of the old partitions; a device that cannot hold any answers EINVAL.
  if (block_device && ioctl(claim.get(), BLKRRPART) != 0 && errno != EINVAL) return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace platform
