// SPDX-License-Identifier: Apache-2.0
// RAII holders for COM references and CoTaskMem allocations, so every way out releases.
#pragma once

#include <utility>

#include "platform/windows_base.h"

// Holds one reference to a COM interface; releases it when it goes.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* adopted) : pointer_(adopted) {}
  ~ComPtr() { Reset(); }
  ComPtr(ComPtr&& other) noexcept : pointer_(other.Detach()) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      pointer_ = other.Detach();
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // Releases the held reference and gives the slot to an out-parameter.
  T** Put() {
    Reset();
    return &pointer_;
  }
  T* Detach() { return std::exchange(pointer_, nullptr); }
  void Reset() {
    if (pointer_) std::exchange(pointer_, nullptr)->Release();
  }

 private:
  T* pointer_ = nullptr;
};

// Asks object for the interface T with the given IID; null holder when refused.
template <typename T>
HRESULT QueryInterfaceInto(IUnknown* object, REFIID iid, ComPtr<T>* out) {
  return object->QueryInterface(iid, reinterpret_cast<void**>(out->Put()));
}

// Memory from CoTaskMemAlloc (strings and arrays the service hands out); freed when it goes.
template <typename T>
class CoTaskMemPtr {
 public:
  CoTaskMemPtr() = default;
  explicit CoTaskMemPtr(T* adopted) : pointer_(adopted) {}
  ~CoTaskMemPtr() { CoTaskMemFree(pointer_); }
  CoTaskMemPtr(const CoTaskMemPtr&) = delete;
  CoTaskMemPtr& operator=(const CoTaskMemPtr&) = delete;

  T* get() const { return pointer_; }
  T** Put() {
    CoTaskMemFree(std::exchange(pointer_, nullptr));
    return &pointer_;
  }
  T* Detach() { return std::exchange(pointer_, nullptr); }

 private:
  T* pointer_ = nullptr;
};
