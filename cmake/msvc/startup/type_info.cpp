// SPDX-License-Identifier: Apache-2.0
// type_info's destructor and vtable, which every RTTI descriptor points to (the runtime DLLs
// do not export it); and the head of the list of names the runtime undecorates for this
// module, freed by the DLL entry point when the module unloads.
#include <windows.h>

#include <typeinfo>

extern "C" {
struct __type_info_node {
  SLIST_HEADER head;
};
__type_info_node __type_info_root_node = {};
}

type_info::~type_info() noexcept {}

namespace {
// The one virtual slot: the deleting destructor. RTTI objects are static and never deleted.
void* __cdecl DeletingDestructor(type_info* self, unsigned int) { return self; }
}  // namespace

extern const void* const type_info_vftable[1] __asm__("??_7type_info@@6B@") = {
    reinterpret_cast<const void*>(&DeletingDestructor)};
