// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/plain_tables.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace linux_vds {
namespace {

// Decodes MBR and GPT partition tables from sectors the caller has already read, and answers false
// or kOther for what it does not accept. KindOfFirstSector sorts the first sector: a plain MBR
// goes on to ReadPlainMbr, while for a GPT candidate GptEntriesOf checks the primary header and
// says which sectors hold the entries, which ReadPlainGpt then needs together with both headers.
// Both readers fill a local DiskLayout and assign it to the caller's only after every entry has
// passed, so a false leaves the output untouched. The checksum tables are built on first use and
// not changed afterwards.
constexpr std::size_t kMbrEntries = 446, kMbrEntrySize = 16, kMbrSignature = 440;
constexpr uint8_t kProtectiveType = 0xEE;
// MBR entries hold 32-bit sector numbers, which reach 2 TiB with 512-byte sectors.
constexpr uint64_t kMbrMaxSectors = uint64_t{1} << 32;
constexpr uint32_t kGptRevision = 0x00010000;
// A header may be longer than 92 bytes, but an entry must be exactly 128. The cap on the count
// bounds the entries a caller has to read to 4096 * 128 bytes, 512 KiB.
constexpr uint32_t kGptHeaderSize = 92, kGptEntrySize = 128, kMostGptEntries = 4096;

uint32_t Le32(const unsigned char* bytes) {
  // The top byte is widened before its shift: as an int, a value from 0x80 up would run into the
  // sign bit.
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}
uint64_t Le64(const unsigned char* bytes) { return Le32(bytes) | static_cast<uint64_t>(Le32(bytes + 4)) << 32; }

// The first three fields are stored little-endian and the last eight bytes in plain order, so only
// the former are assembled.
GUID GuidAt(const unsigned char* bytes) {
  GUID guid{};
  guid.Data1 = Le32(bytes);
  guid.Data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  guid.Data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  std::memcpy(guid.Data4, bytes + 8, sizeof(guid.Data4));
  return guid;
}

bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool AllZero(const unsigned char* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count, [](unsigned char byte) { return byte == 0; });
}

// CRC-32 as GPT uses it (IEEE 802.3, reflected), eight bytes a step: table k holds what a
// byte does k bytes further on (a GPT's 16 KiB of entries are read for every disk listed).
using Crc32Tables = std::array<std::array<uint32_t, 256>, 8>;
Crc32Tables MakeCrc32Tables() {
  Crc32Tables tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t value = n;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    tables[0][n] = value;
  }
  for (std::size_t k = 1; k < tables.size(); ++k) {
    // Table k is table k - 1 with one more zero byte pushed through, so it must be filled after
    // it.
    for (uint32_t n = 0; n < 256; ++n) tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
  }
  return tables;
}

uint32_t Crc32(const unsigned char* bytes, std::size_t count, uint32_t crc = 0) {
  static const Crc32Tables tables = MakeCrc32Tables();
  const auto& t = tables;
  // crc is the finished checksum of the bytes before these, and this inversion undoes the one at
  // its return. That lets calls be chained over separate pieces; the default 0 starts a new
  // checksum.
  crc = ~crc;
  for (; count >= 8; bytes += 8, count -= 8) {
    // The register reaches only into the first four bytes. Byte 0 has seven more behind it in this
    // step and so takes table 7, byte 7 has none and takes table 0.
    uint32_t low = Le32(bytes) ^ crc, high = Le32(bytes + 4);
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
  }
  for (; count > 0; ++bytes, --count) crc = t[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// How many of the first count bytes are left once the zeros at their end are taken off.
std::size_t LengthBeforeZeros(const unsigned char* bytes, std::size_t count) {
  // Whole words are dropped from the end first, then single bytes. With 16 bytes whose last
  // nonzero one is at index 9, the first word looked at stops this loop at 16 and the byte loop
  // comes down to 10.
  for (uint64_t word = 0; count >= 8; count -= 8) {
    std::memcpy(&word, bytes + count - 8, sizeof(word));
    if (word != 0) break;
  }
  while (count > 0 && bytes[count - 1] == 0) --count;
  return count;
}

// a times b modulo the CRC's polynomial, both reflected as the register holds them (bit 31 is x^0).
uint32_t MultiplyModPolynomial(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  // Takes the terms of a from x^0 upwards while b is multiplied by x each turn, which in reflected
  // form is a shift to the right.
  for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? 0xEDB88320u ^ (b >> 1) : b >> 1;
  }
  return product;
}

// x^(8 * 2^k) modulo the polynomial for k = 0..31: what 2^k zero bytes multiply the register by.
using ZeroPowers = std::array<uint32_t, 32>;
ZeroPowers MakeZeroPowers() {
  ZeroPowers powers{};
  powers[0] = 1u << 23;  // x^8
  // Squaring doubles the exponent: x^8, x^16, x^32 and so on.
  for (std::size_t k = 1; k < powers.size(); ++k) powers[k] = MultiplyModPolynomial(powers[k - 1], powers[k - 1]);
  return powers;
}

// The CRC register after count zero bytes more (count below 2^32): a zero byte multiplies it
// by x^8, so count of them by x^(8 count), a product for each bit set instead of a step a byte.
uint32_t RegisterAfterZeros(uint32_t reg, std::size_t count) {
  static const ZeroPowers powers = MakeZeroPowers();
  for (std::size_t k = 0; count != 0 && k < powers.size(); ++k, count >>= 1) {
    // For count 5, binary 101, the factors are powers[0] and powers[2]: x^8 times x^32 is x^40,
    // five bytes' worth.
    if (count & 1) reg = MultiplyModPolynomial(powers[k], reg);
  }
  return reg;
}

// Crc32 of bytes that mostly end in zeros, as a GPT's entries do (128 slots, a few used).
uint32_t Crc32EndingInZeros(const unsigned char* bytes, std::size_t count, std::size_t nonzero_length) {
  // The inner inversion turns the finished checksum back into the raw register, which the zeros
  // act on. Everything from nonzero_length to count must be zero, since those bytes are not looked
  // at. With 3 of 128 entries used, at most 384 of 16384 bytes go through the tables.
  return ~RegisterAfterZeros(~Crc32(bytes, nonzero_length), count - nonzero_length);
}

// A header's own checksum, taken with its checksum field as zeros.
bool HeaderChecksumHolds(const unsigned char* header, uint32_t size) {
  static const unsigned char zeros[4] = {};
  // Chaining three pieces puts zeros in place of bytes 16-19 without copying or changing the
  // sector. The size must be at least 20 or the last length would wrap; ParseGptHeader demands 92
  // beforehand.
  uint32_t crc = Crc32(header, 16);
  crc = Crc32(zeros, 4, crc);
  crc = Crc32(header + 20, size - 20, crc);
  return crc == Le32(header + 16);
}

// Header fields in host byte order. The lba fields and the usable bounds are sector numbers, and
// last_usable is itself still usable.
struct GptHeader {
  uint64_t my_lba, alternate_lba, first_usable, last_usable, entries_lba;
  uint32_t entry_count, entry_size, entries_crc;
  GUID disk_id;
};

bool ParseGptHeader(const unsigned char* bytes, uint32_t sector_size, GptHeader* header) {
  uint32_t size = Le32(bytes + 12);
  // The order matters: the size is held within the sector before the checksum reads that many
  // bytes. The header is filled in before the entry size and count are judged, so its contents
  // mean nothing after a false.
  if (std::memcmp(bytes, "EFI PART", 8) != 0 || Le32(bytes + 8) != kGptRevision || size < kGptHeaderSize ||
      size > sector_size || !HeaderChecksumHolds(bytes, size))
    return false;
  *header = GptHeader{Le64(bytes + 24), Le64(bytes + 32), Le64(bytes + 40), Le64(bytes + 48), Le64(bytes + 72),
                      Le32(bytes + 80),  Le32(bytes + 84), Le32(bytes + 88), GuidAt(bytes + 56)};
  return header->entry_size == kGptEntrySize && header->entry_count >= 1 && header->entry_count <= kMostGptEntries;
}

uint64_t EntrySectors(const GptHeader& header, uint32_t sector_size) {
  // Rounded up to whole sectors: 128 entries fill 32 sectors of 512 bytes or 4 of 4096, and 129
  // entries need 33 of 512.
  return (uint64_t{header.entry_count} * header.entry_size + sector_size - 1) / sector_size;
}

// The primary header at sector 1 with its entries between it and the usable area, which
// ends before the backup's entries.
bool PrimaryInPlace(const GptHeader& header, uint32_t sector_size, uint64_t disk_sectors) {
  uint64_t last = disk_sectors - 1;
  // With 128 entries at sector 2 and 512-byte sectors, the usable area can start at 34 at the
  // earliest.
  return header.my_lba == 1 && header.alternate_lba == last && header.entries_lba >= 2 &&
         header.entries_lba + EntrySectors(header, sector_size) <= header.first_usable &&
         header.first_usable <= header.last_usable && header.last_usable < last;
}

bool BackupAgrees(const GptHeader& backup, const GptHeader& primary, uint32_t sector_size, uint64_t disk_sectors) {
  uint64_t last = disk_sectors - 1;
  // The backup's entries are not read; the equal entries_crc stands in for comparing them. They
  // must fit between the usable area and the backup header in the last sector.
  return backup.my_lba == last && backup.alternate_lba == 1 && backup.first_usable == primary.first_usable &&
         backup.last_usable == primary.last_usable && backup.entry_count == primary.entry_count &&
         backup.entries_crc == primary.entries_crc && std::memcmp(&backup.disk_id, &primary.disk_id, sizeof(GUID)) == 0 &&
         backup.entries_lba > primary.last_usable && backup.entries_lba + EntrySectors(backup, sector_size) <= last;
}

}  // namespace

FirstSectorKind KindOfFirstSector(const unsigned char* sector) {
  if (sector[510] != 0x55 || sector[511] != 0xAA) return FirstSectorKind::kOther;
  int protective = 0, other = 0;
  for (std::size_t index = 0; index < 4; ++index) {
    const unsigned char* entry = sector + kMbrEntries + index * kMbrEntrySize;
    if (AllZero(entry, kMbrEntrySize)) continue;
    if (entry[4] == kProtectiveType) ++protective;
    else if (IsExtendedType(entry[4])) return FirstSectorKind::kOther;
    else ++other;
  }
  // This also covers a sector with four empty slots, which is a plain MBR without partitions.
  if (protective == 0) return FirstSectorKind::kPlainMbr;
  // Only the protective entry, from sector 1: a hybrid MBR is libfdisk's to judge.
  const unsigned char* first = sector + kMbrEntries;
  return protective == 1 && other == 0 && first[4] == kProtectiveType && Le32(first + 8) == 1
             ? FirstSectorKind::kGptCandidate
             : FirstSectorKind::kOther;
}

bool IsTableToEveryReader(const unsigned char* sector) {
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  bool protective = false;
  for (std::size_t index = 0; index < 4; ++index) {
    const unsigned char* entry = sector + kMbrEntries + index * kMbrEntrySize;
    if (entry[0] != 0 && entry[0] != 0x80) return false;  // their guard against a FAT boot sector
    protective = protective || entry[4] == kProtectiveType;
  }
  // KindOfFirstSector is asked only when there is a protective entry. It answers kOther for an
  // extended partition, which is acceptable here.
  return !protective || KindOfFirstSector(sector) == FirstSectorKind::kGptCandidate;
}

bool ReadPlainMbr(const unsigned char* sector, uint32_t sector_size, uint64_t disk_sectors, DiskLayout* layout) {
  DiskLayout read;
  read.style = TableStyle::kMbr;
  read.sector_size = sector_size;
  read.disk_size = disk_sectors * sector_size;
  read.mbr_signature = Le32(sector + kMbrSignature);
  read.usable_begin = sector_size;  // everything after the MBR, as far as 32-bit sector numbers reach
  // On a 3 TiB disk with 512-byte sectors the usable area therefore ends at 2 TiB.
  read.usable_end = std::min(disk_sectors, kMbrMaxSectors) * sector_size;
  for (std::size_t index = 0; index < 4; ++index) {
    const unsigned char* entry = sector + kMbrEntries + index * kMbrEntrySize;
    if (AllZero(entry, kMbrEntrySize)) continue;
    uint64_t start = Le32(entry + 8), count = Le32(entry + 12);
    // The sum is taken in 64 bits, so two 32-bit values cannot wrap. On 1000 sectors, start 900
    // with count 100 just fits and 101 is refused. One bad entry refuses the whole table.
    if (entry[4] == 0 || (entry[0] != 0 && entry[0] != 0x80) || start == 0 || count == 0 ||
        start + count > disk_sectors)
      return false;
    PartitionEntry partition;
    // The number comes from the slot, not the position on disk, so it has to be set before the
    // sort below.
    partition.number = index + 1;
    partition.offset = start * sector_size;
    partition.size = count * sector_size;
    partition.mbr_type = entry[4];
    partition.boot = entry[0] == 0x80;
    read.partitions.push_back(partition);
  }
  std::sort(read.partitions.begin(), read.partitions.end(),
            [](const PartitionEntry& a, const PartitionEntry& b) { return a.offset < b.offset; });
  *layout = read;
  return true;
}

bool GptEntriesOf(const unsigned char* header, uint32_t sector_size, uint64_t disk_sectors, uint64_t* first_sector,
                  uint64_t* sector_count) {
  GptHeader primary;
  // A GPT needs at least three sectors: the protective MBR and the two headers.
  if (disk_sectors < 3 || !ParseGptHeader(header, sector_size, &primary) ||
      !PrimaryInPlace(primary, sector_size, disk_sectors))
    return false;
  *first_sector = primary.entries_lba;
  *sector_count = EntrySectors(primary, sector_size);
  return true;
}

bool ReadPlainGpt(const unsigned char* header, const unsigned char* entries, const unsigned char* backup_header,
                  uint32_t sector_size, uint64_t disk_sectors, DiskLayout* layout) {
  GptHeader primary, backup;
  if (!ParseGptHeader(header, sector_size, &primary) || !PrimaryInPlace(primary, sector_size, disk_sectors) ||
      !ParseGptHeader(backup_header, sector_size, &backup) ||
      !BackupAgrees(backup, primary, sector_size, disk_sectors))
    return false;
  // The caller's entries buffer must hold this many bytes; the sector count from GptEntriesOf,
  // rounded up, covers it.
  std::size_t entries_size = std::size_t{primary.entry_count} * primary.entry_size;
  std::size_t nonzero_length = LengthBeforeZeros(entries, entries_size);
  // No entry is interpreted until the whole array matches the checksum in the header.
  if (Crc32EndingInZeros(entries, entries_size, nonzero_length) != primary.entries_crc) return false;
  DiskLayout read;
  read.style = TableStyle::kGpt;
  read.sector_size = sector_size;
  read.disk_size = disk_sectors * sector_size;
  read.gpt_disk_id = primary.disk_id;
  read.usable_begin = primary.first_usable * sector_size;
  // last_usable is inclusive while usable_end is the first byte past the area, hence the 1 added.
  read.usable_end = (primary.last_usable + 1) * sector_size;
  read.max_entries = primary.entry_count;
  // With 300 bytes before the trailing zeros, (300 + 127) / 128 gives 3 entries to visit.
  std::size_t entries_in_use = (nonzero_length + primary.entry_size - 1) / primary.entry_size;  // all zeros after
  for (uint32_t index = 0; index < entries_in_use; ++index) {
    const unsigned char* entry = entries + std::size_t{index} * primary.entry_size;
    if (AllZero(entry, 16)) continue;  // no type: an unused entry
    uint64_t first = Le64(entry + 32), last = Le64(entry + 40);
    // Both bounds are inclusive, so first equal to last is a partition of one sector. Refusing
    // last < first also keeps the size below from wrapping.
    if (first < primary.first_usable || last < first || last > primary.last_usable) return false;
    PartitionEntry partition;
    partition.number = index + 1;
    partition.offset = first * sector_size;
    partition.size = (last - first + 1) * sector_size;
    partition.gpt_type = GuidAt(entry);
    partition.gpt_id = GuidAt(entry + 16);
    read.partitions.push_back(partition);
  }
  std::sort(read.partitions.begin(), read.partitions.end(),
            [](const PartitionEntry& a, const PartitionEntry& b) { return a.offset < b.offset; });
  *layout = read;
  return true;
}

bool IsGptHeaderAt(const unsigned char* bytes, uint32_t sector_size, uint64_t lba, uint64_t* alternate_lba) {
  GptHeader header;
  // ParseGptHeader also refuses entry sizes and counts not handled here. The alternate position is
  // passed on as the header states it, without a check against the device's size.
  if (!ParseGptHeader(bytes, sector_size, &header) || header.my_lba != lba) return false;
  *alternate_lba = header.alternate_lba;
  return true;
}

}  // namespace linux_vds
