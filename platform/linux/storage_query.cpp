// SPDX-License-Identifier: Apache-2.0
// The storage queries of the Linux stand-in, answered from sysfs; the drive layout from the
// disk's first sector.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/disk_number.h"
#include "platform/linux/storage_control.h"
#include "platform/posix/handles.h"
#include "platform/posix/windows_calls.h"

namespace platform {
namespace {

// The whole disk a block device descriptor belongs to.
struct BlockDisk {
  // For a partition this ends in "/..", so it serves as a prefix for attribute paths and not as
  // the folder's name.
  std::string sysfs_dir;
  dev_t device = 0;
  DWORD partition_number = 0;
};

// Both numbers must parse. On failure *device keeps its old value.
bool ParseDeviceNumber(const std::string& text, dev_t* device) {
  unsigned major_number = 0, minor_number = 0;
  if (std::sscanf(text.c_str(), "%u:%u", &major_number, &minor_number) != 2) return false;
  *device = makedev(major_number, minor_number);
  return true;
}

// Works from the descriptor's own device number, so no path is needed. With a descriptor of
// partition 8:1, /sys/dev/block/8:1/partition reads "1", and "/../dev" then reads "8:0", the disk
// that holds it. On an error the disk may be half filled, so callers look at the result first.
DWORD FindBlockDisk(int fd, BlockDisk* disk) {
  struct stat status;
  if (fstat(fd, &status) != 0) return Win32ErrorFromErrno(errno);
  if (!S_ISBLK(status.st_mode)) return ERROR_INVALID_FUNCTION;
  disk->sysfs_dir = "/sys/dev/block/" + std::to_string(major(status.st_rdev)) + ":" +
                    std::to_string(minor(status.st_rdev));
  disk->device = status.st_rdev;
  std::string partition, parent_device;
  // A whole disk has no `partition` attribute: failing to open it is the answer "whole disk", with
  // partition_number left at 0.
  if (!ReadSysfsText(disk->sysfs_dir + "/partition", &partition)) return ERROR_SUCCESS;
  // A partition: its folder sits inside the disk's.
  disk->sysfs_dir += "/..";
  disk->partition_number = static_cast<DWORD>(std::strtoul(partition.c_str(), nullptr, 10));
  // Until here device is the partition's own number. The disk's has to replace it, because
  // GetStorageDeviceNumber derives the disk number from it.
  if (!ReadSysfsText(disk->sysfs_dir + "/dev", &parent_device) || !ParseDeviceNumber(parent_device, &disk->device))
    return ERROR_GEN_FAILURE;
  return ERROR_SUCCESS;
}

// The serial number in a SCSI unit serial number page: 4 header bytes, the length in
// bytes 2-3 (big-endian), then the text.
std::string UnitSerialNumber(const std::string& page) {
  // Without this check substr(4) would throw on a page shorter than its header.
  if (page.size() < 4) return std::string();
  // The casts keep a byte of 0x80 or more from being sign-extended into the length. Bytes 01 02
  // give 258.
  std::size_t length = (static_cast<unsigned char>(page[2]) << 8) | static_cast<unsigned char>(page[3]);
  // substr stops at the end of the page, so a length that claims more than was read does no harm.
  return page.substr(4, length);
}

// Unlike ReadSysfsTextAt this keeps the last byte even if it is 0x0A, since in a binary page that
// may be data. An empty file gives true and no bytes.
bool ReadSysfsBytes(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *bytes = content.str();
  return true;
}

// Makes a missing attribute and an empty one look the same, which is what the fallbacks below test
// for.
std::string SysfsText(const std::string& path) {
  std::string text;
  return ReadSysfsText(path, &text) ? text : std::string();
}

// Appends a zero-terminated text; its offset, or 0 when it is empty (not reported).
DWORD AppendText(std::string* descriptor, const std::string& text) {
  // 0 can stand for "none" because the descriptor starts with its fixed part, so no text is ever
  // placed at offset 0.
  if (text.empty()) return 0;
  DWORD offset = static_cast<DWORD>(descriptor->size());
  descriptor->append(text);
  descriptor->push_back('\0');
  return offset;
}

}  // namespace

// One read gives a sysfs attribute whole when it fits the buffer; what a failing read
// left out is missing, as a stream's read would leave it.
bool ReadSysfsTextAt(int folder, const std::string& path, std::string* text) {
  FileDescriptor fd(openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  text->clear();
  char buffer[4096];
  ssize_t count;
  // A full buffer means there may be more, so an attribute of exactly 4096 bytes takes a second
  // read, which returns 0 and ends the loop. An interrupted read is repeated. Any other error also
  // ends the loop, and the result is still true.
  do {
    count = read(fd.get(), buffer, sizeof(buffer));
    if (count > 0) text->append(buffer, static_cast<std::size_t>(count));
  } while (count == static_cast<ssize_t>(sizeof(buffer)) || (count < 0 && errno == EINTR));
  // One line end goes and blanks stay, so padded vendor and model texts keep their padding.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return true;
}

bool ReadSysfsText(const std::string& path, std::string* text) { return ReadSysfsTextAt(AT_FDCWD, path, text); }

std::string BuildDeviceDescriptor(const std::string& sysfs_dir) {
  // The fixed part's room is taken first, so that the appended texts get their final offsets. With
  // a fixed part of F bytes, the vendor "ATA" lands at F and the model at F + 4, after the
  // terminator.
  std::string descriptor(sizeof(STORAGE_DEVICE_DESCRIPTOR), '\0');
  STORAGE_DEVICE_DESCRIPTOR fixed = {};
  fixed.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
  fixed.RemovableMedia = SysfsText(sysfs_dir + "/removable") == "1";
  fixed.BusType = BusTypeUnknown;
  fixed.VendorIdOffset = AppendText(&descriptor, SysfsText(sysfs_dir + "/device/vendor"));
  fixed.ProductIdOffset = AppendText(&descriptor, SysfsText(sysfs_dir + "/device/model"));
  // SCSI disks report `rev`, NVMe disks `firmware_rev`.
  std::string revision = SysfsText(sysfs_dir + "/device/rev");
  if (revision.empty()) revision = SysfsText(sysfs_dir + "/device/firmware_rev");
  fixed.ProductRevisionOffset = AppendText(&descriptor, revision);
  fixed.SerialNumberOffset = AppendText(&descriptor, SysfsDiskSerialNumber(sysfs_dir));
  // Taken after the last append, so that it counts the texts as well as the fixed part.
  fixed.Size = static_cast<DWORD>(descriptor.size());
  // The fields are gathered in a separate structure and copied in last, because an append may move
  // the string's memory and leave a pointer into it dangling.
  std::memcpy(&descriptor[0], &fixed, sizeof(fixed));
  return descriptor;
}

std::string SysfsDiskSerialNumber(const std::string& sysfs_dir) {
  std::string serial = SysfsText(sysfs_dir + "/serial");
  if (serial.empty()) serial = SysfsText(sysfs_dir + "/device/serial");
  std::string page;
  if (serial.empty() && ReadSysfsBytes(sysfs_dir + "/device/vpd_pg80", &page)) serial = UnitSerialNumber(page);
  return serial;
}

DWORD QueryStorageProperty(int fd, const void* input, DWORD input_size, void* output, DWORD output_size,
                           DWORD* bytes_returned) {
  STORAGE_PROPERTY_QUERY query = {};
  if (!input || input_size < sizeof(query)) return ERROR_INVALID_PARAMETER;
  // Copied out because the caller's buffer need not be aligned for the structure. Input beyond its
  // size is ignored.
  std::memcpy(&query, input, sizeof(query));
  if (query.PropertyId != StorageDeviceProperty || query.QueryType != PropertyStandardQuery)
    return ERROR_NOT_SUPPORTED;
  if (!output || output_size < sizeof(STORAGE_DESCRIPTOR_HEADER)) return ERROR_INSUFFICIENT_BUFFER;
  BlockDisk disk;
  DWORD error = FindBlockDisk(fd, &disk);
  if (error != ERROR_SUCCESS) return error;
  std::string descriptor = BuildDeviceDescriptor(disk.sysfs_dir);
  // A short buffer is no error: the caller gets the front of the descriptor. Its Size field still
  // tells the whole length, so a caller that passed room for just the header can allocate that
  // much and ask again.
  DWORD copied = std::min(output_size, static_cast<DWORD>(descriptor.size()));
  std::memcpy(output, descriptor.data(), copied);
  *bytes_returned = copied;
  return ERROR_SUCCESS;
}

DWORD GetStorageDeviceNumber(int fd, void* output, DWORD output_size, DWORD* bytes_returned) {
  if (!output || output_size < sizeof(STORAGE_DEVICE_NUMBER)) return ERROR_INSUFFICIENT_BUFFER;
  BlockDisk disk;
  DWORD error = FindBlockDisk(fd, &disk);
  if (error != ERROR_SUCCESS) return error;
  STORAGE_DEVICE_NUMBER number = {};
  number.DeviceType = FILE_DEVICE_DISK;
  // For a partition's descriptor this is the number of the disk around it, and PartitionNumber
  // tells which part of it was opened.
  number.DeviceNumber = DiskNumberOfDevice(disk.device);
  number.PartitionNumber = disk.partition_number;
  std::memcpy(output, &number, sizeof(number));
  *bytes_returned = sizeof(number);
  return ERROR_SUCCESS;
}

// The style and MBR signature from the MBR sector: an MBR with a protective entry (0xEE) is
// a GPT's front; a sector without the boot signature 55 AA holds no table (RAW).
DWORD GetDriveLayout(int fd, void* output, DWORD output_size, DWORD* bytes_returned) {
  constexpr std::size_t kSectorSize = 512, kSignatureOffset = 440, kEntriesOffset = 446, kEntrySize = 16;
  constexpr std::size_t kTypeInEntry = 4, kMbrEntries = 4;
  // The size up to the first entry, so a caller need not leave room for entries that are not
  // filled in.
  constexpr DWORD kFixedPart = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
  if (!output || output_size < kFixedPart) return ERROR_INSUFFICIENT_BUFFER;
  struct stat status;
  if (fstat(fd, &status) != 0) return Win32ErrorFromErrno(errno);
  if (!S_ISBLK(status.st_mode)) return ERROR_INVALID_FUNCTION;
  unsigned char sector[kSectorSize];
  ssize_t got = pread(fd, sector, sizeof(sector), 0);
  if (got < 0) return Win32ErrorFromErrno(errno);
  // A short read would leave the end of the sector uninitialized, and that is where the boot
  // signature is looked for.
  if (got != static_cast<ssize_t>(sizeof(sector))) return ERROR_READ_FAULT;
  DRIVE_LAYOUT_INFORMATION_EX layout = {};
  layout.PartitionStyle = PARTITION_STYLE_RAW;
  if (sector[510] == 0x55 && sector[511] == 0xAA) {
    layout.PartitionStyle = PARTITION_STYLE_MBR;
    for (std::size_t entry = 0; entry < kMbrEntries; ++entry) {
      // The type bytes lie at 450, 466, 482 and 498. One 0xEE in any of the four entries is
      // enough, and a later entry of another type does not turn the style back.
      if (sector[kEntriesOffset + entry * kEntrySize + kTypeInEntry] == 0xEE) layout.PartitionStyle = PARTITION_STYLE_GPT;
    }
  }
  if (layout.PartitionStyle == PARTITION_STYLE_MBR) {
    // The signature is stored little-endian: bytes 78 56 34 12 give 0x12345678. Each byte is
    // widened to DWORD before its shift, as a top byte of 0x80 or more would overflow an int.
    layout.Mbr.Signature = static_cast<DWORD>(sector[kSignatureOffset]) | static_cast<DWORD>(sector[kSignatureOffset + 1]) << 8 |
                           static_cast<DWORD>(sector[kSignatureOffset + 2]) << 16 |
                           static_cast<DWORD>(sector[kSignatureOffset + 3]) << 24;
  }
  std::memcpy(output, &layout, kFixedPart);
  *bytes_returned = kFixedPart;
  return ERROR_SUCCESS;
}

}  // namespace platform
