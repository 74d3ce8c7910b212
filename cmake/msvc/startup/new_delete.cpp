// SPDX-License-Identifier: Apache-2.0
// operator new and delete over the UCRT's malloc and free, so every module of a process
// (the host's and the libraries') allocates from the one heap the runtime DLL owns.
#include <malloc.h>
#include <stdlib.h>

#include <new>

// Calls the handler set with _set_new_handler; 0 when there is none or it gave up.
extern "C" __declspec(dllimport) int __cdecl _callnewh(size_t size);

namespace {

// Gets out of the loop in three ways: malloc succeeds, the new handler gives up and bad_alloc is
// thrown, or the handler itself throws.
void* Allocate(size_t size) {
  // operator new must return a non-null pointer even for zero bytes, while malloc(0) is allowed to
  // return null.
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = malloc(size)) return block;
    // A nonzero result means the handler ran and may have freed memory, so malloc is tried again.
    if (_callnewh(size) == 0) throw std::bad_alloc();
  }
}

// Blocks from here must go back through _aligned_free; passing one to free would corrupt the heap.
// The alignment must be a power of two.
void* AllocateAligned(size_t size, std::align_val_t align) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = _aligned_malloc(size, static_cast<size_t>(align))) return block;
    if (_callnewh(size) == 0) throw std::bad_alloc();
  }
}

// Turns bad_alloc, and whatever else a new handler throws, into null. The handler is still called,
// since the full allocation loop runs inside.
template <class Function>
void* WithoutThrowing(Function allocate) noexcept {
  try {
    return allocate();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

namespace std {
const nothrow_t nothrow{};
}

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return WithoutThrowing([=] { return Allocate(size); });
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return WithoutThrowing([=] { return Allocate(size); });
}
// free ignores null, so deleting a null pointer needs no test.
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
// The nothrow forms are called by the compiler when a constructor throws within a nothrow new
// expression.
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }
// The size is not needed, as the heap keeps it itself.
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }

// The compiler picks these overloads for types whose alignment exceeds the default of operator
// new.
void* operator new(size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return WithoutThrowing([=] { return AllocateAligned(size, align); });
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return WithoutThrowing([=] { return AllocateAligned(size, align); });
}
void operator delete(void* block, std::align_val_t) noexcept { _aligned_free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { _aligned_free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { _aligned_free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { _aligned_free(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { _aligned_free(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { _aligned_free(block); }
