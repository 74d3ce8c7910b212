// The objects of the Linux volume service below the service itself: enumerators, packs,
// disks, volumes and completed asynchronous operations. Each New* returns an object holding
// one reference for its caller, or null when out of memory.
#pragma once

#include <vector>

#include "platform/com_holders.h"
#include "platform/linux/vds/block_disks.h"
#include "platform/vds.h"

namespace linux_vds {

IEnumVdsObject* NewEnumerator(std::vector<ComPtr<IUnknown>> objects);
// One pack per disk, holding that disk and the volumes on it.
IVdsPack* NewPack(const BlockDisk& disk);

}  // namespace linux_vds
