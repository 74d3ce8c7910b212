// SPDX-License-Identifier: Apache-2.0
// The classes the COM stand-in creates in-process. Each port fills the table with the
// classes it serves (Linux: platform/linux/com_classes.cpp); CoCreateInstance knows no other.
#pragma once

#include "platform/port_only.h"

#include <cstddef>

#include "platform/windows_base.h"

namespace platform {

struct ComClass {
  const CLSID* clsid;
  // A new object of the class, asked for iid.
  HRESULT (*create)(REFIID iid, void** object);
};

struct ComClassTable {
  const ComClass* classes;
  std::size_t count;
};

ComClassTable ServedComClasses();

}  // namespace platform
