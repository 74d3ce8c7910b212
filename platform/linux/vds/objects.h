// SPDX-License-Identifier: Apache-2.0
// The objects of the Linux volume service below the service itself: enumerators, packs,
// disks, volumes and completed asynchronous operations. Each New* returns an object holding
// one reference for its caller, or null when out of memory.
#pragma once

#include "platform/port_only.h"

#include <vector>

#include "platform/com_holders.h"
#include "platform/linux/vds/block_disks.h"
#include "platform/linux/vds/layout.h"
#include "platform/linux/vds/connection_cache.h"
#include "platform/vds.h"

namespace linux_vds {

IEnumVdsObject* NewEnumerator(std::vector<ComPtr<IUnknown>> objects);
// Hands objects out as an enumerator, which releases them; E_OUTOFMEMORY if any is null
// (a creation that failed).
HRESULT HandOutList(std::vector<ComPtr<IUnknown>> objects, IEnumVdsObject** out);
// A creation that has finished: Wait gives result and output.
IVdsAsync* NewCompletedAsync(HRESULT result, const VDS_ASYNC_OUTPUT& output);
// One pack per disk, holding that disk and the volumes on it; tables come from the
// connection's cache.
IVdsPack* NewPack(const BlockDisk& disk, const SharedConnectionCache& connection);
IVdsDisk* NewDisk(const BlockDisk& disk, const SharedConnectionCache& connection);
// The volume of a partition of the disk, as the layout describes it now.
IVdsVolume* NewVolume(const BlockDisk& disk, const DiskLayout& layout, const PartitionEntry& partition);

}  // namespace linux_vds
