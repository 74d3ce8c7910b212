// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/access_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "platform/linux/vds/ids.h"
#include "platform/linux/vds/probe.h"
#include "platform/linux/vds/vds_values.h"
#include "platform/posix/handles.h"

namespace linux_vds {
namespace {

// "X:", "X:\" or "X:/".
bool IsDriveLetterRoot(const std::string& path) {
  if (path.size() < 2 || path.size() > 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':') {
    return false;
  }
  return path.size() == 2 || path[2] == '\\' || path[2] == '/';
}

bool IsEmptyDirectory(const std::string& path) {
  platform::Directory dir(opendir(path.c_str()));
  if (!dir.valid()) return false;
  bool empty = true;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  return empty;
}

HRESULT CheckFolder(const std::string& path) {
  struct statx info;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &info) != 0) {
    return errno == ENOENT ? VDS_E_PATH_NOT_FOUND : HresultFromErrno(errno);
  }
  if (!S_ISDIR(info.stx_mode)) return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
  bool mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (mount_root || !IsEmptyDirectory(path)) return HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY);
  return S_OK;
}

}  // namespace

HRESULT MountOnFolder(const std::string& volume_device, const std::u16string& access_path) {
  std::string folder = Utf8Of(access_path);
  if (IsDriveLetterRoot(folder)) return VDS_E_NOT_SUPPORTED;
  if (folder.empty() || folder[0] != '/') return E_INVALIDARG;
  HRESULT status = CheckFolder(folder);
  if (FAILED(status)) return status;
  std::string file_system = ProbeFileSystem(volume_device);
  if (file_system.empty()) return VDS_E_INCOMPATIBLE_FILE_SYSTEM;
  // Like a desktop automounter: a volume's set-user-id files and device nodes get no power here.
  if (mount(volume_device.c_str(), folder.c_str(), file_system.c_str(), MS_NOSUID | MS_NODEV, nullptr) != 0) {
    return HresultFromErrno(errno);
  }
  return S_OK;
}

}  // namespace linux_vds
