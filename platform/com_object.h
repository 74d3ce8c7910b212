// SPDX-License-Identifier: Apache-2.0
// The IUnknown half of a COM object that implements the volume service's interfaces (the
// Linux service and the tests' fake): QueryInterface over the list of interfaces it
// offers, one reference count shared by all of them, and deletion on the last Release.
#pragma once

#include "platform/port_only.h"

#include <atomic>
#include <type_traits>

#include "platform/vds.h"

// The IID of each interface an object may offer.
template <typename Interface>
const IID& IidOf();
template <> inline const IID& IidOf<IVdsServiceLoader>() { return IID_IVdsServiceLoader; }
template <> inline const IID& IidOf<IVdsService>() { return IID_IVdsService; }
template <> inline const IID& IidOf<IVdsSwProvider>() { return IID_IVdsSwProvider; }
template <> inline const IID& IidOf<IVdsPack>() { return IID_IVdsPack; }
template <> inline const IID& IidOf<IEnumVdsObject>() { return IID_IEnumVdsObject; }
template <> inline const IID& IidOf<IVdsDisk>() { return IID_IVdsDisk; }
template <> inline const IID& IidOf<IVdsCreatePartitionEx>() { return IID_IVdsCreatePartitionEx; }
template <> inline const IID& IidOf<IVdsVolume>() { return IID_IVdsVolume; }
template <> inline const IID& IidOf<IVdsVolume2>() { return IID_IVdsVolume2; }
template <> inline const IID& IidOf<IVdsVolumeMF>() { return IID_IVdsVolumeMF; }
template <> inline const IID& IidOf<IVdsVolumeMF3>() { return IID_IVdsVolumeMF3; }
template <> inline const IID& IidOf<IVdsAsync>() { return IID_IVdsAsync; }

// A base of ComObject is an interface, or a partial implementation of one that names it
// as ComInterface (platform/vds_unused.h); QueryInterface hands out the interface.
template <typename Base, typename = void>
struct InterfaceOf {
  using Type = Base;
};
template <typename Base>
struct InterfaceOf<Base, std::void_t<typename Base::ComInterface>> {
  using Type = typename Base::ComInterface;
};

// Implements IUnknown for an object that offers the listed interfaces. The first one
// answers for IUnknown. Objects start with one reference, owned by their creator.
template <typename First, typename... Rest>
class ComObject : public First, public Rest... {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = FindInterface(iid);
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

  // The listed interface that iid names (IID_IUnknown: the first), or null; no reference added.
  void* FindInterface(REFIID iid) {
    if (iid == IID_IUnknown) return static_cast<typename InterfaceOf<First>::Type*>(this);
    return Find<First, Rest...>(iid);
  }

 private:
  template <typename Base, typename... More>
  void* Find(REFIID iid) {
    using Interface = typename InterfaceOf<Base>::Type;
    if (iid == IidOf<Interface>()) return static_cast<Interface*>(this);
    if constexpr (sizeof...(More) > 0) {
      return Find<More...>(iid);
    } else {
      return nullptr;
    }
  }

  std::atomic<ULONG> references_{1};
};

// Hands a new object's first reference to an out-parameter of interface type.
template <typename Interface, typename Object>
HRESULT HandOut(Object* object, Interface** out) {
  if (!object) return E_OUTOFMEMORY;
  *out = object;
  return S_OK;
}
