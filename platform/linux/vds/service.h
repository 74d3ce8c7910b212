// SPDX-License-Identifier: Apache-2.0
// The Linux volume service: the in-process class behind CLSID_VdsLoader. One software
// provider; one pack per whole disk that disk enumeration lists, holding that disk and
// the volumes on it (partitions holding data).
#pragma once

#include "platform/port_only.h"

#include "platform/windows_base.h"

namespace linux_vds {

// A new service loader, asked for iid; what CoCreateInstance answers for CLSID_VdsLoader.
HRESULT CreateServiceLoader(REFIID iid, void** object);

}  // namespace linux_vds
