// SPDX-License-Identifier: Apache-2.0
#include "disk/vds_com.h"

namespace Tivolan {

namespace {

// Thin wrappers: the Windows functions carry their own calling convention.
HRESULT SystemInitialize(LPVOID reserved, DWORD co_init) { return CoInitializeEx(reserved, co_init); }
void SystemUninitialize() { CoUninitialize(); }
HRESULT SystemCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD class_context, REFIID iid, LPVOID* object) {
  return CoCreateInstance(clsid, outer, class_context, iid, object);
}
void SystemFreeMemory(LPVOID memory) { CoTaskMemFree(memory); }

constexpr VdsComFunctions SystemComTable() {
  VdsComFunctions com = {};
  com.initialize = SystemInitialize;
  com.uninitialize = SystemUninitialize;
  com.create_instance = SystemCreateInstance;
  com.free_memory = SystemFreeMemory;
  return com;
}

}  // namespace

}  // namespace Tivolan

// Constant-initialised: no guarded static (see platform/socket_api.cpp).
template <>
const Tivolan::VdsComFunctions& platform::Seam<Tivolan::VdsComFunctions>::System() {
  static constexpr Tivolan::VdsComFunctions com = Tivolan::SystemComTable();
  return com;
}
