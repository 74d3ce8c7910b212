// SPDX-License-Identifier: Apache-2.0
// What the Microsoft C++ library keeps in its static part and its headers call: call_once's
// forwarders to the one-time initialization API (Clang takes these instead of the linker's
// alternate names), std::shared_mutex over a slim reader/writer lock, the facet registry,
// system error texts (the filesystem calls are in filesystem.cpp). Wine's msvcp140 exports none.
#include <stdlib.h>
#include <windows.h>

#include <__msvc_system_error_abi.hpp>
#include <xfacet>

extern "C" {

int __stdcall __std_init_once_begin_initialize_clr(void** once, unsigned long flags, int* pending,
                                                   void** context) noexcept {
  return InitOnceBeginInitialize(reinterpret_cast<PINIT_ONCE>(once), flags, pending, context);
}

int __stdcall __std_init_once_complete_clr(void** once, unsigned long flags, void* context) noexcept {
  return InitOnceComplete(reinterpret_cast<PINIT_ONCE>(once), flags, context);
}

[[noreturn]] void __stdcall __std_init_once_link_alternate_names_and_abort() noexcept { abort(); }

void __cdecl _Smtx_lock_exclusive(void** lock) { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock)); }
void __cdecl _Smtx_lock_shared(void** lock) { AcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(lock)); }
int __cdecl _Smtx_try_lock_exclusive(void** lock) { return TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock)); }
int __cdecl _Smtx_try_lock_shared(void** lock) { return TryAcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(lock)); }
void __cdecl _Smtx_unlock_exclusive(void** lock) { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock)); }
void __cdecl _Smtx_unlock_shared(void** lock) { ReleaseSRWLockShared(reinterpret_cast<PSRWLOCK>(lock)); }

size_t __stdcall __std_system_error_allocate_message(unsigned long message_id, char** text) noexcept {
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, message_id, 0, reinterpret_cast<char*>(text), 0, nullptr);
  if (length == 0) {
    *text = nullptr;
    return 0;
  }
  while (length > 0 && ((*text)[length - 1] == '\r' || (*text)[length - 1] == '\n' || (*text)[length - 1] == ' ')) {
    --length;
  }
  return length;
}

void __stdcall __std_system_error_deallocate_message(char* text) noexcept { LocalFree(text); }

}

// Facets the library creates on first use are registered here and released when the module
// exits, each once no locale refers to it any more.
namespace {
struct FacetNode {
  std::_Facet_base* facet;
  FacetNode* next;
};
SRWLOCK facet_lock = SRWLOCK_INIT;
FacetNode* facets = nullptr;

void __cdecl ReleaseFacets() {
  while (FacetNode* node = facets) {
    facets = node->next;
    delete node->facet->_Decref();
    delete node;
  }
}
}  // namespace

void __cdecl std::_Facet_Register(std::_Facet_base* facet) {
  AcquireSRWLockExclusive(&facet_lock);
  if (!facets) atexit(ReleaseFacets);
  facets = new FacetNode{facet, facets};
  ReleaseSRWLockExclusive(&facet_lock);
}
