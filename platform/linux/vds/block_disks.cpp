// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/block_disks.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/linux/disk_number.h"
#include "platform/linux/kernel_partitions.h"
#include "platform/linux/present_disks.h"
#include "platform/linux/storage_control.h"
#include "platform/linux/vds/layout.h"
#include "platform/linux/vds/vds_values.h"
#include "platform/posix/handles.h"

namespace linux_vds {
namespace {

// Matches a disk's partition table with the partitions the kernel has registered, and reads what
// sysfs tells of disks and partitions. The functions keep no state between calls: each looks at
// the kernel's list or sysfs afresh, because udev or another program may change it at any time.
// Partition numbers can move, so a partition is recognized by its offset and size, mostly together
// with its number. Functions that change the list compare first and then send one BLKPG request
// for each difference, which leaves matching partitions, mounted ones included, untouched.
// Dropping for a table change goes through DroppedPartitions instead, after a search for holders.
constexpr char kSysBlock[] = "/sys/block/";
constexpr unsigned kLoopMajor = 7;
constexpr uint64_t kSysfsSector = 512;  // sysfs counts in 512-byte units whatever the disk's sector
constexpr auto kPartitionWait = std::chrono::seconds(5);
constexpr auto kPartitionPoll = std::chrono::milliseconds(10);

std::string SysfsText(const std::string& path) {
  std::string text;
  return platform::ReadSysfsText(path, &text) ? text : std::string();
}

// A missing or empty attribute gives 0, the same as a real zero.
uint64_t SysfsNumber(const std::string& path) { return std::strtoull(SysfsText(path).c_str(), nullptr, 10); }

// "7:0" into a device number; 0 when unreadable.
dev_t ParseDevice(const std::string& text) {
  unsigned int major_number = 0, minor_number = 0;
  if (std::sscanf(text.c_str(), "%u:%u", &major_number, &minor_number) != 2) return 0;
  return makedev(major_number, minor_number);
}

// A node can be missing, or left over from another device under the same name, so its device
// number is compared as well. Device 0 is ParseDevice's failure value and matches nothing.
bool IsNodeOf(const std::string& path, dev_t device) {
  struct stat node;
  return device != 0 && stat(path.c_str(), &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == device;
}

}  // namespace

// The members of the disk interface class (platform/linux/setupapi.cpp).
std::vector<BlockDisk> ListBlockDisks() {
  std::vector<platform::PresentDisk> present;
  platform::ListPresentDisks(&present);
  std::vector<BlockDisk> disks;
  for (const platform::PresentDisk& disk : present) {
    // Written as sysfs writes it, so it can be appended to /sys/dev/block/ and also read back by
    // ParseDevice.
    std::string address = std::to_string(major(disk.device)) + ":" + std::to_string(minor(disk.device));
    disks.push_back(BlockDisk{platform::DiskNumberOfDevice(disk.device), disk.kernel_name, address});
  }
  return disks;
}

dev_t DiskDeviceNumber(const BlockDisk& disk) { return ParseDevice(disk.address); }

std::string DiskDevicePath(const BlockDisk& disk) { return platform::DiskDeviceNode(disk.kernel_name); }

std::string DiskName(const BlockDisk& disk) { return platform::DiskNameOfNumber(disk.number); }

// A loop device has no device below it and so no model: known from its device number, for
// less than the failed open of the model would cost on a machine with hundreds of them.
std::string DiskModel(const BlockDisk& disk) {
  if (major(platform::DeviceOfDiskNumber(disk.number)) == kLoopMajor) return std::string();
  std::string text = SysfsText(kSysBlock + disk.kernel_name + "/device/model");
  auto first = text.find_first_not_of(' ');
  // Model texts come padded with blanks: for "  ABC  " first is 2 and the last non-blank is 4, so
  // 3 characters are kept. A text of blanks alone counts as no model.
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

uint64_t DiskSequence(const BlockDisk& disk) { return SysfsNumber(kSysBlock + disk.kernel_name + "/diskseq"); }

// The kernel names partition N itself, whatever a BLKPG request says: the disk's name, "p"
// if that ends in a digit, then N. So its sysfs entry is found by that name alone.
KernelPartition FindKernelPartition(const BlockDisk& disk, std::size_t number) {
  std::string name = KernelPartitionName(disk, number);
  std::string entry = kSysBlock + disk.kernel_name + "/" + name + "/";
  // Also the test for existence: without the entry the text is empty, which equals no number.
  if (SysfsText(entry + "partition") != std::to_string(number)) return {};
  KernelPartition partition;
  partition.listed = true;
  // A start of 2048 is byte 1048576, on a disk with 4096-byte sectors too.
  partition.offset = SysfsNumber(entry + "start") * kSysfsSector;
  partition.size = SysfsNumber(entry + "size") * kSysfsSector;
  std::string node = platform::DiskDeviceNode(name);
  // device_path stays empty until the node is there and belongs to this partition.
  // WaitForKernelPartition polls for that.
  if (IsNodeOf(node, ParseDevice(SysfsText(entry + "dev")))) partition.device_path = node;
  return partition;
}

std::string KernelPartitionName(const BlockDisk& disk, std::size_t number) {
  // The "p" keeps the numbers apart: without it partition 1 of "loop1" would be called "loop11",
  // which is another disk's name.
  bool digit_last = !disk.kernel_name.empty() && std::isdigit(static_cast<unsigned char>(disk.kernel_name.back()));
  return disk.kernel_name + (digit_last ? "p" : "") + std::to_string(number);
}

std::string PartitionNode(const BlockDisk& disk, std::size_t number) {
  return platform::DiskDeviceNode(KernelPartitionName(disk, number));
}

namespace {

// KernelListsPartitionAt with the device number compared too, which ties an already opened
// descriptor to the place on the disk.
bool ListsPartitionAt(const BlockDisk& disk, dev_t device, uint64_t offset, uint64_t size) {
  for (const platform::KernelPartitionEntry& listed : platform::ListKernelPartitions(ParseDevice(disk.address))) {
    if (listed.offset == offset && listed.size == size && listed.device == device) return true;
  }
  return false;
}

}  // namespace

bool KernelListsPartitionAt(const BlockDisk& disk, uint64_t offset, uint64_t size) {
  for (const platform::KernelPartitionEntry& listed : platform::ListKernelPartitions(ParseDevice(disk.address))) {
    if (listed.offset == offset && listed.size == size) return true;
  }
  return false;
}

HRESULT OpenKernelPartition(const BlockDisk& disk, uint64_t offset, uint64_t size, platform::FileDescriptor* fd,
                            std::string* node) {
  for (const platform::KernelPartitionEntry& listed : platform::ListKernelPartitions(ParseDevice(disk.address))) {
    // Searched by place, since the number the caller once saw may have moved. The number listed
    // now is used just to build the node's name.
    if (listed.offset != offset || listed.size != size) continue;
    std::string path = PartitionNode(disk, static_cast<std::size_t>(listed.number));
    platform::FileDescriptor opened(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat held;
    // Leaving the loop here or below ends in ERROR_NOT_READY. The caller's fd and node are then
    // unchanged, and opened closes itself.
    if (!opened.valid() || fstat(opened.get(), &held) != 0) break;
    // Renumbered between the look and the open, the node may be another partition now.
    if (!S_ISBLK(held.st_mode) || !ListsPartitionAt(disk, held.st_rdev, offset, size)) break;
    *fd = std::move(opened);
    *node = path;
    return S_OK;
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_READY);
}

namespace {

// All three must agree: after a renumbering the same number may stand for another volume, and the
// same place may carry another number.
bool IsKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size) {
  KernelPartition partition = FindKernelPartition(disk, number);
  return partition.listed && partition.offset == offset && partition.size == size;
}

// One BLKPG request on the whole disk: 0 or the errno.
int ChangeKernelPartition(const BlockDisk& disk, int operation, std::size_t number, uint64_t offset, uint64_t size) {
  // BLKPG requests go to the whole disk and not to the partition. Read access is enough to send
  // them.
  platform::FileDescriptor fd(open(DiskDevicePath(disk).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return platform::ChangeKernelPartition(fd.get(), operation, static_cast<int>(number), offset, size);
}

}  // namespace

HRESULT RegisterKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size) {
  // Makes a repeated call harmless, where a second add of the same partition would be refused by
  // the kernel.
  if (IsKernelPartition(disk, number, offset, size)) return S_OK;
  int error = ChangeKernelPartition(disk, BLKPG_ADD_PARTITION, number, offset, size);
  // A re-read by someone else (udev after the table was written) may have been first.
  return error == 0 || IsKernelPartition(disk, number, offset, size) ? S_OK : HresultFromErrno(error);
}

void UnregisterKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size) {
  // The delete request names the partition by number alone, and offset and size are passed as 0.
  // The place is therefore compared first, or a number since given to another partition would take
  // that one out.
  if (IsKernelPartition(disk, number, offset, size)) ChangeKernelPartition(disk, BLKPG_DEL_PARTITION, number, 0, 0);
}

bool WaitForKernelPartition(const BlockDisk& disk, std::size_t number, uint64_t offset, uint64_t size) {
  // The steady clock keeps the limit at 5 seconds even if the system time is set meanwhile. The
  // list is looked at before the deadline is, so at least one look is made.
  auto deadline = std::chrono::steady_clock::now() + kPartitionWait;
  for (;;) {
    KernelPartition partition = FindKernelPartition(disk, number);
    // A device path is set for listed partitions alone, so listed needs no test of its own.
    if (!partition.device_path.empty() && partition.offset == offset && partition.size == size) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPartitionPoll);
  }
}

// Checks all the partitions before it drops the first, so a busy one found by the checks leaves
// the kernel's list as it was. Numbers the kernel does not list are passed over.
HRESULT DropKernelPartitions(const BlockDisk& disk, const std::vector<std::size_t>& numbers,
                             platform::DroppedPartitions* dropped) {
  std::vector<platform::KernelPartitionEntry> partitions;
  for (const platform::KernelPartitionEntry& listed : platform::ListKernelPartitions(ParseDevice(disk.address))) {
    if (std::find(numbers.begin(), numbers.end(), static_cast<std::size_t>(listed.number)) == numbers.end()) continue;
    std::string node = platform::CanonicalDeviceNode(listed.device);
    if (!node.empty()) {  // a mounted or claimed partition refuses an exclusive open
      platform::FileDescriptor claim(open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
      // EBUSY alone proves a holder; after another failure the later checks decide. The claim
      // closes at the end of each round, before Drop, because a descriptor of our own would count
      // as a holder and make the kernel refuse.
      if (!claim.valid() && errno == EBUSY) return VDS_E_DEVICE_IN_USE;
    }
    partitions.push_back(listed);
  }
  if (platform::IsAnyPartitionHeldOpen(partitions)) return VDS_E_DEVICE_IN_USE;
  int error = dropped->Drop(partitions);
  return error == 0 ? S_OK : error == EBUSY ? VDS_E_DEVICE_IN_USE : HresultFromErrno(error);
}

void MendKernelList(const BlockDisk& disk, const DiskLayout& layout) {
  // Number, start and size must all match. KernelSizeOf gives both the size compared here and the
  // size added below, so a second run over the same table finds nothing to change.
  auto in_table = [&](const platform::KernelPartitionEntry& listed) {
    return std::any_of(layout.partitions.begin(), layout.partitions.end(), [&](const PartitionEntry& entry) {
      return static_cast<int>(entry.number) == listed.number && entry.offset == listed.offset &&
             KernelSizeOf(layout, entry) == listed.size;
    });
  };
  // Dropping comes before adding, because the kernel refuses a partition whose number is taken or
  // whose range overlaps a listed one. If the table has 5 where the kernel lists 6, then 6 goes
  // first and 5 is added after. Failures are passed over: a partition in use stays listed, and the
  // rest is still mended.
  for (const platform::KernelPartitionEntry& listed : platform::ListKernelPartitions(ParseDevice(disk.address))) {
    if (!in_table(listed))
      ChangeKernelPartition(disk, BLKPG_DEL_PARTITION, static_cast<std::size_t>(listed.number), 0, 0);
  }
  for (const PartitionEntry& entry : layout.partitions) {
    if (!IsKernelPartition(disk, entry.number, entry.offset, KernelSizeOf(layout, entry)))
      ChangeKernelPartition(disk, BLKPG_ADD_PARTITION, entry.number, entry.offset, KernelSizeOf(layout, entry));
  }
}

namespace {

// How a loop device shows its file: offset, size limit and sector size.
std::string LoopView(const std::string& address) {
  std::string folder = "/sys/dev/block/" + address + "/";
  return SysfsText(folder + "loop/offset") + ":" + SysfsText(folder + "loop/sizelimit") + ":" +
         SysfsText(folder + "queue/logical_block_size");
}

}  // namespace

std::vector<BlockDisk> OtherDoorsShowingAlike(const BlockDisk& disk, const std::vector<dev_t>& loops) {
  std::vector<BlockDisk> doors;
  std::string view = LoopView(disk.address);
  for (dev_t loop : loops) {
    std::string address = std::to_string(major(loop)) + ":" + std::to_string(minor(loop));
    char target[4096];
    // readlink writes no terminator, so the name is built from the returned length. A target
    // ending in "/block/loop3" gives "loop3". A device that has gone meanwhile has no link and is
    // skipped.
    ssize_t length = readlink(("/sys/dev/block/" + address).c_str(), target, sizeof(target) - 1);
    if (address == disk.address || length <= 0 || LoopView(address) != view) continue;
    std::string name(target, static_cast<std::size_t>(length));
    // The number is left at 0 and not looked up, so such a disk is good for calls that go by
    // kernel_name or address, as MendKernelList does, but not for DiskName or DiskModel.
    doors.push_back(BlockDisk{0, name.substr(name.rfind('/') + 1), address});
  }
  return doors;
}

void MendKernelListsOfImage(const BlockDisk& disk, const std::vector<dev_t>& loops, const DiskLayout& layout) {
  MendKernelList(disk, layout);
  // The same layout fits the other doors because they show the same bytes from the same offset in
  // the same sector size, so offsets and sizes agree.
  for (const BlockDisk& other : OtherDoorsShowingAlike(disk, loops)) MendKernelList(other, layout);
}

HRESULT SyncKernelLogicals(const BlockDisk& disk, const DiskLayout& layout) {
  // Logical partitions are numbered from 5. With none in the table, last stays 4 and the loop
  // below still looks at 5.
  std::size_t last = 4;
  for (const PartitionEntry& entry : layout.partitions) {
    if (entry.logical) last = std::max(last, entry.number);
  }
  auto in_table = [&](std::size_t number, const KernelPartition& listed) {
    return std::any_of(layout.partitions.begin(), layout.partitions.end(), [&](const PartitionEntry& entry) {
      return entry.logical && entry.number == number && entry.offset == listed.offset && entry.size == listed.size;
    });
  };
  // Goes one past the table's last logical to catch the number a removed one leaves over: when 5,
  // 6 and 7 have become 5 and 6, the kernel's old 7 is still looked at.
  for (std::size_t number = 5; number <= last + 1; ++number) {
    KernelPartition listed = FindKernelPartition(disk, number);
    if (!listed.listed || in_table(number, listed)) continue;
    int error = ChangeKernelPartition(disk, BLKPG_DEL_PARTITION, number, 0, 0);
    if (error == EBUSY) return VDS_E_DEVICE_IN_USE;
    // ENXIO says the kernel no longer has that partition, which is the state wanted.
    if (error != 0 && error != ENXIO) return HresultFromErrno(error);
  }
  // Runs after all the drops, since a moved logical needs its new number and its range free. With
  // a new logical in front of the old 5, the kernel's 5 is dropped first, then the new 5 and the
  // old one as 6 are added. A failure returns at once and leaves the changes made so far in place.
  for (const PartitionEntry& entry : layout.partitions) {
    if (!entry.logical) continue;
    HRESULT status = RegisterKernelPartition(disk, entry.number, entry.offset, entry.size);
    if (FAILED(status)) return status;
  }
  return S_OK;
}

}  // namespace linux_vds
