// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/service.h"

#include <memory>
#include <utility>
#include <vector>

#include "platform/linux/vds/block_disks.h"
#include "platform/com_object.h"
#include "platform/linux/vds/objects.h"
#include "platform/linux/vds/connection_cache.h"
#include "platform/linux/vds/vds_values.h"
#include "platform/vds_unused.h"

namespace linux_vds {
namespace {

// Provides the upper levels of the VDS object tree as COM objects. A client goes down it step by
// step: LoadService gives the service, QueryProviders the software provider, and QueryPacks one
// pack for each disk the connection lists. LoadService creates the ConnectionCache, and the
// service, provider and packs are all handed the same shared pointer, so a provider can still use
// it after the service is released.
class SoftwareProvider final : public ComObject<VdsSwProviderUnused> {
 public:
  explicit SoftwareProvider(SharedConnectionCache connection) : connection_(std::move(connection)) {}

  HRESULT STDMETHODCALLTYPE QueryPacks(IEnumVdsObject** packs) override {
    if (!packs) return E_POINTER;
    *packs = nullptr;
    return Guarded(MethodFailure, [&] {
      std::vector<BlockDisk> disks = connection_->Disks();
      std::vector<ComPtr<IUnknown>> list;
      list.reserve(disks.size());  // no reallocation can throw while an object is in hand
      for (const BlockDisk& disk : disks) list.emplace_back(NewPack(disk, connection_));
      return HandOutList(std::move(list), packs);
    });
  }

 private:
  SharedConnectionCache connection_;
};

// One connection, made for one export call: the tables its objects read are kept until it goes.
class Service final : public ComObject<VdsServiceUnused> {
 public:
  explicit Service(SharedConnectionCache connection) : connection_(std::move(connection)) {}

  HRESULT STDMETHODCALLTYPE WaitForServiceReady() override { return S_OK; }  // ready from the start
  HRESULT STDMETHODCALLTYPE QueryProviders(DWORD masks, IEnumVdsObject** providers) override {
    if (!providers) return E_POINTER;
    *providers = nullptr;
    return Guarded(MethodFailure, [&] {
      std::vector<ComPtr<IUnknown>> list;
      list.reserve(1);
      // Without the software provider bit in masks the list stays empty, and the caller gets an
      // enumeration of nothing rather than an error.
      if (masks & VDS_QUERY_SOFTWARE_PROVIDERS) list.emplace_back(static_cast<IVdsSwProvider*>(new (std::nothrow) SoftwareProvider(connection_)));
      return HandOutList(std::move(list), providers);
    });
  }

 private:
  SharedConnectionCache connection_;
};

class ServiceLoader final : public ComObject<IVdsServiceLoader> {
 public:
  // Only this machine's service: a null or empty machine name.
  HRESULT STDMETHODCALLTYPE LoadService(LPWSTR machine_name, IVdsService** service) override {
    if (!service) return E_POINTER;
    *service = nullptr;
    if (machine_name && machine_name[0] != 0) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    return Guarded(MethodFailure, [&] {
      // Each call makes a cache of its own, so two loaded services share no tables.
      return HandOut(new (std::nothrow) Service(std::make_shared<ConnectionCache>()), service);
    });
  }
};

}  // namespace

HRESULT CreateServiceLoader(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  ComPtr<IVdsServiceLoader> loader(new (std::nothrow) ServiceLoader);
  if (!loader) return E_OUTOFMEMORY;
  // QueryInterface takes a reference for the caller, so the loader outlives the local ComPtr. For
  // an iid it does not support, its error is returned as it is.
  return loader->QueryInterface(iid, object);
}

}  // namespace linux_vds
