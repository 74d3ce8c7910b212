// SPDX-License-Identifier: Apache-2.0
// Partition tables simple enough to read without libfdisk: an MBR of primary partitions
// only, and a GPT whose protective MBR, primary header, entries and backup header are all
// intact and agree. What either answers is what libfdisk reads from such a table; anything
// else (logical partitions, a hybrid or damaged GPT, an entry out of bounds) is left to it.
#pragma once

#include "platform/port_only.h"

#include <cstdint>

#include "platform/linux/vds/layout.h"

namespace linux_vds {

// The first sector of the device (at least 512 bytes, with 55 AA at 510-511).
enum class FirstSectorKind { kPlainMbr, kGptCandidate, kOther };
FirstSectorKind KindOfFirstSector(const unsigned char* sector);

// Whether the kernel's MBR reader and libblkid take the first sector for a table, as libfdisk
// may where they do not: every boot indicator 0 or 0x80, and a protective entry only alone
// (a GPT's, from sector 1). Logical partitions are no matter here.
bool IsTableToEveryReader(const unsigned char* sector);

// The layout of a plain MBR (KindOfFirstSector says kPlainMbr) on a device of disk_sectors
// sectors; false when an entry is one libfdisk is to judge.
bool ReadPlainMbr(const unsigned char* sector, uint32_t sector_size, uint64_t disk_sectors, DiskLayout* layout);

// Where a GPT candidate's primary header says its entries are, once it is known to be intact:
// their first sector and how many sectors they fill. False when the header is not intact.
bool GptEntriesOf(const unsigned char* header, uint32_t sector_size, uint64_t disk_sectors, uint64_t* first_sector,
                  uint64_t* sector_count);

// The layout of the GPT with this primary header and its entries (as GptEntriesOf placed them)
// and the device's last sector (its backup header); false when anything is not as it should be.
bool ReadPlainGpt(const unsigned char* header, const unsigned char* entries, const unsigned char* backup_header,
                  uint32_t sector_size, uint64_t disk_sectors, DiskLayout* layout);

// Whether the sector of sector_size bytes read at lba is a GPT header (signature, revision,
// checksum) that says it lies there; alternate_lba then is where it says the other one is.
bool IsGptHeaderAt(const unsigned char* bytes, uint32_t sector_size, uint64_t lba, uint64_t* alternate_lba);

}  // namespace linux_vds
