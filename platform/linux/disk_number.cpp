// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/disk_number.h"

#include <sys/sysmacros.h>

#include <cctype>

namespace platform {
namespace {

// Packs a device number into 32 bits, the major above 20 minor bits, and carries it in a disk name
// as decimal text. Parsing accepts one spelling per number, so two different accepted names never
// carry the same number.
const char kDiskNamePrefix[] = "\\\\?\\PhysicalDrive";
constexpr unsigned kMinorBits = 20;
constexpr uint32_t kMinorMask = (1u << kMinorBits) - 1;
constexpr uint32_t kLargestNumber = 0x7FFFFFFF;

}  // namespace

uint32_t DiskNumberOfDevice(dev_t device) {
  return (static_cast<uint32_t>(major(device)) << kMinorBits) | (static_cast<uint32_t>(minor(device)) & kMinorMask);
}

dev_t DeviceOfDiskNumber(uint32_t number) { return makedev(number >> kMinorBits, number & kMinorMask); }

std::string DiskNameOfNumber(uint32_t number) { return kDiskNamePrefix + std::to_string(number); }

bool DiskNumberOfName(const std::string& disk_name, uint32_t* number) {
  const std::string prefix = kDiskNamePrefix;
  if (disk_name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string digits = disk_name.substr(prefix.size());
  // Ten digits are enough for the largest number, 2147483647, and keep the 64-bit sum below from
  // overflowing.
  if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && digits.size() > 1)) return false;
  uint64_t value = 0;
  for (char digit : digits) {
    if (!std::isdigit(static_cast<unsigned char>(digit))) return false;
    value = value * 10 + static_cast<uint64_t>(digit - '0');
  }
  // Ten digits can still be too many, as in 2147483648; on refusal *number is left untouched.
  if (value > kLargestNumber) return false;
  *number = static_cast<uint32_t>(value);
  return true;
}

}  // namespace platform
