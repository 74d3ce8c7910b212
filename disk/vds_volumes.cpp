// SPDX-License-Identifier: Apache-2.0
// Volumes named by id or by volume GUID path: path lookup, unique id, access paths.
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "disk/vds_records.h"
#include "disk/vds_service.h"
#include "log/log.h"

namespace Tivolan {

namespace {

const char kPathScope[] = "Tivolan::CVdsService::GetVolumePathByVolumeId";

// Whether the volume's properties carry volume_id; a failed query is logged and no match.
bool HasVolumeId(IVdsVolume* volume, const GUID& volume_id) {
  VolumeProperties properties(volume);
  if (FAILED(properties.result())) {
    LogError(kPathScope, "failed to GetProperties:%d", properties.result());
    return false;
  }
  return std::memcmp(&properties.prop().id, &volume_id, sizeof(GUID)) == 0;
}

// Copies path and its terminator into buffer of capacity characters, whole or not at all.
bool CopyWholePath(LPCWSTR path, LPWSTR buffer, int capacity) {
  std::size_t needed = std::char_traits<WCHAR>::length(path) + 1;
  if (capacity <= 0 || needed > static_cast<std::size_t>(capacity)) {
    LogError(kPathScope, "volume path needs %d characters, the buffer holds %d", static_cast<int>(needed), capacity);
    return false;
  }
  std::memcpy(buffer, path, needed * sizeof(WCHAR));
  return true;
}

// The volume's volume GUID path, the first it lists, or null when it cannot be read; the
// failure is logged under scope, the interface query's with query_failure (a "%d" format).
// The volume's IVdsVolumeMF3 and its path list stay held while this lives; when it goes,
// the list is freed, then the pointer released.
class FirstGuidPath {
 public:
  FirstGuidPath(const char* scope, const char* query_failure, IUnknown* volume) {
    HRESULT result = QueryInterfaceInto(volume, IID_IVdsVolumeMF3, &mf3_);
    if (FAILED(result) || !mf3_) {
      LogError(scope, query_failure, result);
      return;
    }
    paths_.emplace(mf3_.get());
    if (!paths_->First()) LogError(scope, "failed to QueryVolumeGuidPathnames:%d", paths_->result());
  }
  FirstGuidPath(const FirstGuidPath&) = delete;
  FirstGuidPath& operator=(const FirstGuidPath&) = delete;
  LPCWSTR get() const { return paths_ ? paths_->First() : nullptr; }
  // The path query's result (meaningful once get() is not null).
  HRESULT result() const { return paths_->result(); }

 private:
  ComPtr<IVdsVolumeMF3> mf3_;
  std::optional<VolumeGuidPaths> paths_;  // goes before mf3_
};

// The volume whose volume GUID path is path, held while the caller works on it.
std::unique_ptr<FirstGuidPath> PathMatch(const char* scope, IUnknown* volume, LPCWSTR path) {
  auto first = std::make_unique<FirstGuidPath>(scope, "failed to QueryInterface IID_IVdsVolumeMF3:%d", volume);
  if (!SameText(path, first->get())) first.reset();
  return first;
}

// The one volume of list that matches accepts, asked of each volume in turn. What it gives
// back is tested as a bool (for a path, the match, held while the caller works on the volume;
// for an id, whether it matched); the accepted volume's goes to *held, the volume to *volume.
// A second volume accepted makes the key name neither: log_twice() says so, E_UNEXPECTED.
template <typename T, typename Held, typename Matches, typename LogTwice>
HRESULT FindOneVolume(const char* scope, const ObjectList<T>& list, Matches matches, LogTwice log_twice, T** volume,
                      Held* held) {
  for (const ComPtr<T>& candidate : list) {
    Held candidate_held = matches(candidate.get());
    if (!candidate_held) continue;
    if (*held) {
      log_twice();
      *held = Held();
      return E_UNEXPECTED;
    }
    *held = std::move(candidate_held);
    *volume = candidate.get();
  }
  if (*held) return S_OK;
  LogError(scope, "failed to find the volume id");
  return VDS_E_OBJECT_NOT_FOUND;
}

// The one volume of list whose volume GUID path is path, its match held in *match while
// the caller works on it. Two volumes with one path (disks that share an MBR signature give
// their partitions at one offset the same id) make the path name neither.
template <typename T>
HRESULT MatchOneVolume(const char* scope, const ObjectList<T>& list, LPCWSTR path, T** volume,
                       std::unique_ptr<FirstGuidPath>* match) {
  return FindOneVolume(
      scope, list, [&](T* candidate) { return PathMatch(scope, candidate, path); },
      [&] { LogError(scope, "volume path %ws names more than one volume", path); }, volume, match);
}

}  // namespace

HRESULT CVdsService::GetVolumePathByVolumeId(const GUID& volume_id, LPWSTR volume_path, int volume_path_size) {
  RefreshVolumes();
  IVdsVolume* found = nullptr;
  bool matched = false;
  HRESULT lookup = FindOneVolume(
      kPathScope, volumes, [&](IVdsVolume* candidate) { return HasVolumeId(candidate, volume_id); },
      [&] {
        LogError(kPathScope, "volume id %s names more than one volume", GuidToString(volume_id).c_str());
      },
      &found, &matched);
  if (FAILED(lookup)) return lookup;
  FirstGuidPath path(kPathScope, "failed to QueryInterface:%d", found);
  if (!path.get()) return E_UNEXPECTED;
  if (!CopyWholePath(path.get(), volume_path, volume_path_size)) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  return path.result();
}

HRESULT CVdsService::GetVolumeUniqueIdByVolumePathName(LPCWSTR path, ULONG* unique_id_size, BYTE* unique_id) {
  const char* scope = "Tivolan::CVdsService::GetVolumeUniqueIdByVolumePathName";
  RefreshVolumes2();
  IVdsVolume2* volume = nullptr;
  std::unique_ptr<FirstGuidPath> match;
  HRESULT found = MatchOneVolume(scope, volumes2, path, &volume, &match);
  if (FAILED(found)) return found;
  VolumeProperties2 properties(volume);
  if (FAILED(properties.result())) {
    LogError(scope, "failed to GetProperties2:%d", properties.result());
    return properties.result();
  }
  ULONG size = properties.prop().cbUniqueId;
  if (size > kMaxUniqueIdSize) {
    LogError(scope, "unique id of %u bytes is longer than the %u bytes handed out", static_cast<unsigned>(size),
             static_cast<unsigned>(kMaxUniqueIdSize));
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  *unique_id_size = size;
  if (size > 0) std::memcpy(unique_id, properties.prop().pUniqueId, size);
  return properties.result();
}

HRESULT CVdsService::AddAccessPath(LPCWSTR path, LPCWSTR access_path) {
  const char* scope = "Tivolan::CVdsService::AddAccessPath";
  RefreshVolumes();
  IVdsVolume* volume = nullptr;
  std::unique_ptr<FirstGuidPath> match;
  HRESULT found = MatchOneVolume(scope, volumes, path, &volume, &match);
  if (FAILED(found)) return found;
  ComPtr<IVdsVolumeMF> mf;
  HRESULT result = QueryInterfaceInto(volume, IID_IVdsVolumeMF, &mf);
  if (FAILED(result) || !mf) {
    LogError(scope, "failed to QueryInterface IID_IVdsVolumeMF:%d", result);
    return E_UNEXPECTED;
  }
  // The service reads the path only; its refusal goes to the host as it stands.
  return mf->AddAccessPath(const_cast<LPWSTR>(access_path));
}

}  // namespace Tivolan
