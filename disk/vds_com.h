// SPDX-License-Identifier: Apache-2.0
// The COM services the volume service object calls, behind one replaceable table so that
// tests can install a scripted service and count what it hands out and gets back.
// The default is the system's: CoInitializeEx, CoUninitialize, CoCreateInstance (the
// factory of the service loader) and CoTaskMemFree.
#pragma once

#include "platform/seam.h"
#include "platform/windows_base.h"

namespace Tivolan {

struct VdsComFunctions {
  HRESULT (*initialize)(LPVOID reserved, DWORD co_init);
  void (*uninitialize)();
  HRESULT (*create_instance)(REFCLSID clsid, IUnknown* outer, DWORD class_context, REFIID iid, LPVOID* object);
  // Frees what the service hands out (strings and arrays from its task allocator).
  void (*free_memory)(LPVOID memory);
};

}  // namespace Tivolan

template <>
const Tivolan::VdsComFunctions& platform::Seam<Tivolan::VdsComFunctions>::System();

namespace Tivolan {

inline const VdsComFunctions& VdsCom() { return platform::Seam<VdsComFunctions>::Current(); }

}  // namespace Tivolan
