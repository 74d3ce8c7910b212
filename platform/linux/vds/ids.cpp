// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/ids.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/posix/windows_calls.h"

namespace linux_vds {
namespace {

// Appends the lowest byte first whatever the host's byte order: 0x1234 in 2 bytes gives 34 12. The
// count must not exceed 8, as a shift by 64 is undefined.
void PutLittleEndian(uint64_t value, int bytes, std::vector<uint8_t>* out) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The GUID whose in-memory layout is these 16 bytes (Data1-3 little-endian).
GUID GuidFromLayout(const uint8_t* bytes) {
  GUID guid{};
  // The top byte is widened to unsigned before its shift: as a promoted int, a value of 0x80 or
  // more would be shifted into the sign bit.
  guid.Data1 = static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24);
  guid.Data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  guid.Data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  std::memcpy(guid.Data4, bytes + 8, 8);
  return guid;
}

// The inverse of GuidFromLayout: 16 bytes, with Data4 copied in order.
std::vector<uint8_t> GuidLayout(const GUID& guid) {
  std::vector<uint8_t> bytes;
  PutLittleEndian(guid.Data1, 4, &bytes);
  PutLittleEndian(guid.Data2, 2, &bytes);
  PutLittleEndian(guid.Data3, 2, &bytes);
  bytes.insert(bytes.end(), guid.Data4, guid.Data4 + 8);
  return bytes;
}

}  // namespace

bool ParseGuid(const std::string& text, GUID* guid) {
  unsigned int d1, d2, d3, d4[8];
  char tail;
  // The scan's widths are only maximums, so the length (32 digits and 4 dashes) and the places of
  // the dashes are checked first.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  int fields = std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &d4[0], &d4[1],
                           &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7], &tail);
  // Eleven numbers and nothing after them: a character read into tail would make it 12. The
  // caller's GUID is written only past this point, so a refused text leaves it as it was.
  if (fields != 11) return false;
  guid->Data1 = d1;
  guid->Data2 = static_cast<uint16_t>(d2);
  guid->Data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(d4[i]);
  return true;
}

std::string GuidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

bool IsNullGuid(const GUID& guid) { return guid == GUID{}; }

// Always 12 bytes, signature then offset: 0x11223344 at 1048576 gives 44 33 22 11 00 00 10 00 00
// 00 00 00.
std::vector<uint8_t> MbrUniqueId(uint32_t disk_signature, uint64_t offset) {
  std::vector<uint8_t> id;
  PutLittleEndian(disk_signature, 4, &id);
  PutLittleEndian(offset, 8, &id);
  return id;
}

std::vector<uint8_t> GptUniqueId(const GUID& partition_guid) {
  static const char kPrefix[] = "DMIO:ID:";
  // Eight characters without the terminator; with the GUID's 16 bytes the id is 24 long.
  std::vector<uint8_t> id(kPrefix, kPrefix + 8);
  std::vector<uint8_t> layout = GuidLayout(partition_guid);
  id.insert(id.end(), layout.begin(), layout.end());
  return id;
}

GUID MbrVolumeId(uint32_t disk_signature, uint64_t offset) {
  std::vector<uint8_t> bytes = MbrUniqueId(disk_signature, offset);
  // Fills the 12 bytes up to the 16 that GuidFromLayout reads. The id depends on signature and
  // offset alone, so it changes when either does.
  bytes.insert(bytes.end(), {'M', 'B', 'R', 0});
  return GuidFromLayout(bytes.data());
}

// Disk 1 becomes 4B534944-0001-0000-0000-000000000000: the four letters land in Data1, the number
// in Data2 and Data3.
GUID DiskObjectId(uint32_t disk_number) {
  std::vector<uint8_t> bytes = {'D', 'I', 'S', 'K'};
  PutLittleEndian(disk_number, 4, &bytes);
  bytes.resize(16, 0);
  return GuidFromLayout(bytes.data());
}

std::u16string VolumeGuidPath(const GUID& volume_id) {
  std::string path = "\\\\?\\Volume{" + GuidText(volume_id) + "}\\";
  return std::u16string(path.begin(), path.end());  // ASCII only
}

// The caller owns the result and releases it with CoTaskMemFree; null means that the allocation or
// the conversion failed.
LPWSTR CoTaskMemWideString(const std::string& text) {
  // Device paths and names are ASCII: widened as they stand (each disk's five strings, twice a call).
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    auto* wide = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(WCHAR) * (text.size() + 1)));
    if (wide) std::copy(text.c_str(), text.c_str() + text.size() + 1, wide);
    return wide;
  }
  // A length of -1 makes the count take in the terminator, so the buffer needs no extra unit.
  int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (units <= 0) return nullptr;
  auto* wide = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(WCHAR) * static_cast<size_t>(units)));
  if (wide) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide, units);
  return wide;
}

// Converts up to the first null character; a failed conversion gives an empty string.
std::string Utf8Of(const std::u16string& text) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0], bytes, nullptr, nullptr);
  utf8.pop_back();  // the terminator
  return utf8;
}

}  // namespace linux_vds
