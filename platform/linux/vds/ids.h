// SPDX-License-Identifier: Apache-2.0
// Identities of the service's objects: GUID text forms, volume ids, the Windows form of a
// volume's unique id, and the volume GUID path; and the text conversions they need.
#pragma once

#include "platform/port_only.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows_base.h"

namespace linux_vds {

// "E3C9E316-0B5C-4DB8-817D-F92DF00215AE" (either case, no braces) into a GUID.
bool ParseGuid(const std::string& text, GUID* guid);
// Upper-case text without braces, as ParseGuid reads it.
std::string GuidText(const GUID& guid);
bool IsNullGuid(const GUID& guid);

// The 12-byte unique id of a basic MBR volume: the disk signature, then the partition's
// byte offset, both little-endian.
std::vector<uint8_t> MbrUniqueId(uint32_t disk_signature, uint64_t offset);
// The 24-byte unique id of a basic GPT volume: "DMIO:ID:" then the partition GUID as it
// lies in memory (and on disk).
std::vector<uint8_t> GptUniqueId(const GUID& partition_guid);
// An MBR partition has no GUID of its own: its volume id is its 12-byte unique id followed
// by the tag "MBR\0", so it is stable, and distinct for every start on every signature.
GUID MbrVolumeId(uint32_t disk_signature, uint64_t offset);
// An object id that names a disk by its number.
GUID DiskObjectId(uint32_t disk_number);

// \\?\Volume{GUID}\ with the GUID braced and upper-case.
std::u16string VolumeGuidPath(const GUID& volume_id);

// A CoTaskMemAlloc'd, terminated copy of UTF-8 text as UTF-16; null when out of memory.
LPWSTR CoTaskMemWideString(const std::string& text);
// UTF-16 text as UTF-8 (a lone surrogate gives empty text).
std::string Utf8Of(const std::u16string& text);

}  // namespace linux_vds
