// SPDX-License-Identifier: Apache-2.0
// The allocation functions the Microsoft C++ library declares through the runtime's
// header (operator new and delete are defined in cmake/msvc/startup/new_delete.cpp).
#pragma once

#include <vcruntime.h>

#ifdef __cplusplus
extern "C++" {
namespace std {
struct nothrow_t {
  // Being explicit, it keeps a bare {} argument from converting to nothrow_t and selecting a
  // nothrow overload by accident.
  explicit nothrow_t() = default;
};
// Only its type matters: passing it selects the overloads that report failure by returning null.
extern nothrow_t const nothrow;
// A distinct type, so that an alignment cannot be taken for the size_t of the sized delete.
enum class align_val_t : size_t {};
}  // namespace std

// Reports failure by throwing, never by returning null.
[[nodiscard]] void* __cdecl operator new(size_t size);
[[nodiscard]] void* __cdecl operator new(size_t size, std::nothrow_t const&) noexcept;
[[nodiscard]] void* __cdecl operator new[](size_t size);
[[nodiscard]] void* __cdecl operator new[](size_t size, std::nothrow_t const&) noexcept;
void __cdecl operator delete(void* block) noexcept;
// A delete expression does not choose this form; it runs when a constructor throws after a nothrow
// new.
void __cdecl operator delete(void* block, std::nothrow_t const&) noexcept;
void __cdecl operator delete[](void* block) noexcept;
void __cdecl operator delete[](void* block, std::nothrow_t const&) noexcept;
// The size passed is the one that was requested from operator new.
void __cdecl operator delete(void* block, size_t size) noexcept;
void __cdecl operator delete[](void* block, size_t size) noexcept;

// Chosen for types aligned beyond the default new alignment, for example alignas(64). Such a block
// must go back through a delete that also takes the alignment.
[[nodiscard]] void* __cdecl operator new(size_t size, std::align_val_t align);
[[nodiscard]] void* __cdecl operator new(size_t size, std::align_val_t align, std::nothrow_t const&) noexcept;
[[nodiscard]] void* __cdecl operator new[](size_t size, std::align_val_t align);
[[nodiscard]] void* __cdecl operator new[](size_t size, std::align_val_t align, std::nothrow_t const&) noexcept;
void __cdecl operator delete(void* block, std::align_val_t align) noexcept;
void __cdecl operator delete(void* block, std::align_val_t align, std::nothrow_t const&) noexcept;
void __cdecl operator delete[](void* block, std::align_val_t align) noexcept;
void __cdecl operator delete[](void* block, std::align_val_t align, std::nothrow_t const&) noexcept;
void __cdecl operator delete(void* block, size_t size, std::align_val_t align) noexcept;
void __cdecl operator delete[](void* block, size_t size, std::align_val_t align) noexcept;

#ifndef __PLACEMENT_NEW_INLINE
#define __PLACEMENT_NEW_INLINE
// Constructs in storage the caller already owns, so the size is ignored. The guard macro lets
// another header that uses it supply the same pair without a redefinition.
[[nodiscard]] inline void* __cdecl operator new(size_t, void* where) noexcept { return where; }
// Called if a constructor throws during placement new; it frees nothing because the storage is
// still the caller's.
inline void __cdecl operator delete(void*, void*) noexcept {}
#endif
#ifndef __PLACEMENT_VEC_NEW_INLINE
#define __PLACEMENT_VEC_NEW_INLINE
[[nodiscard]] inline void* __cdecl operator new[](size_t, void* where) noexcept { return where; }
inline void __cdecl operator delete[](void*, void*) noexcept {}
#endif
}
#endif
