// SPDX-License-Identifier: Apache-2.0
// Holders for what the volume service's queries hand back: each makes its call into a
// zeroed record and frees the strings and arrays the service allocated when it goes, on
// every way out. A failed call hands out nothing, so nothing is freed then.
#pragma once

#include <string_view>

#include "disk/vds_com.h"
#include "platform/vds.h"

namespace Tivolan {

// Texts compared code unit by code unit up to the terminator: exact, no folding or trimming.
inline bool SameText(LPCWSTR a, LPCWSTR b) {
  return a && b && std::basic_string_view<WCHAR>(a) == std::basic_string_view<WCHAR>(b);
}

class DiskProperties {
 public:
  explicit DiskProperties(IVdsDisk* disk) : result_(disk->GetProperties(&prop_)) {}
  ~DiskProperties() {
    if (FAILED(result_)) return;
    for (LPWSTR text : {prop_.pwszDiskAddress, prop_.pwszName, prop_.pwszFriendlyName, prop_.pwszAdaptorName,
                        prop_.pwszDevicePath})
      VdsCom().free_memory(text);
  }
  DiskProperties(const DiskProperties&) = delete;
  DiskProperties& operator=(const DiskProperties&) = delete;
  HRESULT result() const { return result_; }
  const VDS_DISK_PROP& prop() const { return prop_; }

 private:
  VDS_DISK_PROP prop_{};
  HRESULT result_;
};

class VolumeProperties {
 public:
  explicit VolumeProperties(IVdsVolume* volume) : result_(volume->GetProperties(&prop_)) {}
  ~VolumeProperties() {
    if (SUCCEEDED(result_)) VdsCom().free_memory(prop_.pwszName);
  }
  VolumeProperties(const VolumeProperties&) = delete;
  VolumeProperties& operator=(const VolumeProperties&) = delete;
  HRESULT result() const { return result_; }
  const VDS_VOLUME_PROP& prop() const { return prop_; }

 private:
  VDS_VOLUME_PROP prop_{};
  HRESULT result_;
};

class VolumeProperties2 {
 public:
  explicit VolumeProperties2(IVdsVolume2* volume) : result_(volume->GetProperties2(&prop_)) {}
  ~VolumeProperties2() {
    if (FAILED(result_)) return;
    VdsCom().free_memory(prop_.pUniqueId);
    VdsCom().free_memory(prop_.pwszName);
  }
  VolumeProperties2(const VolumeProperties2&) = delete;
  VolumeProperties2& operator=(const VolumeProperties2&) = delete;
  HRESULT result() const { return result_; }
  const VDS_VOLUME_PROP2& prop() const { return prop_; }

 private:
  VDS_VOLUME_PROP2 prop_{};
  HRESULT result_;
};

// The volume GUID paths of one volume; each string, then the array, freed, whatever came back.
class VolumeGuidPaths {
 public:
  explicit VolumeGuidPaths(IVdsVolumeMF3* volume) : result_(volume->QueryVolumeGuidPathnames(&paths_, &count_)) {}
  ~VolumeGuidPaths() {
    if (!paths_) return;
    for (ULONG i = 0; i < count_; ++i) VdsCom().free_memory(paths_[i]);
    VdsCom().free_memory(paths_);
  }
  VolumeGuidPaths(const VolumeGuidPaths&) = delete;
  VolumeGuidPaths& operator=(const VolumeGuidPaths&) = delete;
  HRESULT result() const { return result_; }
  // The volume GUID path (the first in the list), or null when the query failed or listed none.
  LPCWSTR First() const { return SUCCEEDED(result_) && count_ > 0 ? paths_[0] : nullptr; }

 private:
  LPWSTR* paths_ = nullptr;
  ULONG count_ = 0;
  HRESULT result_;
};

// The extents of one disk; a failed listing counts as none.
class DiskExtents {
 public:
  explicit DiskExtents(IVdsDisk* disk) : result_(disk->QueryExtents(&extents_, &count_)) {}
  ~DiskExtents() { VdsCom().free_memory(extents_); }
  DiskExtents(const DiskExtents&) = delete;
  DiskExtents& operator=(const DiskExtents&) = delete;
  const VDS_DISK_EXTENT* begin() const { return extents_; }
  const VDS_DISK_EXTENT* end() const { return extents_ + Count(); }

 private:
  LONG Count() const { return SUCCEEDED(result_) && extents_ && count_ > 0 ? count_ : 0; }
  VDS_DISK_EXTENT* extents_ = nullptr;
  LONG count_ = 0;
  HRESULT result_;
};

}  // namespace Tivolan
