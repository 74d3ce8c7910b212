#include "disk/vds_com.h"

#include <atomic>

namespace Tivolan {

namespace {

// Thin wrappers: the Windows functions carry their own calling convention.
HRESULT SystemInitialize(LPVOID reserved, DWORD co_init) { return CoInitializeEx(reserved, co_init); }
void SystemUninitialize() { CoUninitialize(); }
HRESULT SystemCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD class_context, REFIID iid, LPVOID* object) {
  return CoCreateInstance(clsid, outer, class_context, iid, object);
}
void SystemFreeMemory(LPVOID memory) { CoTaskMemFree(memory); }

VdsComFunctions SystemComTable() {
  VdsComFunctions com = {};
  com.initialize = SystemInitialize;
  com.uninitialize = SystemUninitialize;
  com.create_instance = SystemCreateInstance;
  com.free_memory = SystemFreeMemory;
  return com;
}

const VdsComFunctions kSystemCom = SystemComTable();

std::atomic<const VdsComFunctions*> g_vds_com{&kSystemCom};

}  // namespace

const VdsComFunctions& VdsCom() { return *g_vds_com.load(std::memory_order_acquire); }

void SetVdsComFunctions(const VdsComFunctions* functions) {
  g_vds_com.store(functions ? functions : &kSystemCom, std::memory_order_release);
}

}  // namespace Tivolan
