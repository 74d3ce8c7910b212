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

bool IsEmptyDirectory(int folder_fd) {
  platform::Directory dir(fdopendir(openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!dir.valid()) return false;
  bool empty = true;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  return empty;
}

// "/mnt/x/", "/mnt/x//" and "/mnt/x/." name the folder "/mnt/x", as a mount folder on the
// system takes its trailing backslash; left on, they make path lookup follow a link in the
// last component whatever O_NOFOLLOW says.
std::string WithoutTrailingSeparators(std::string path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    } else if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0) {
      path.resize(path.size() - 1);
    } else {
      return path;
    }
  }
}

// Opens the folder itself, never what a link in its last component points to (a link
// earlier in the path, /var/run, is followed); the checks and the mount then go through
// this descriptor, so the folder cannot be swapped between them.
HRESULT OpenFolder(const std::string& path, platform::FileDescriptor* folder) {
  *folder = platform::FileDescriptor(open(path.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (folder->valid()) return S_OK;
  if (errno == ENOENT) return VDS_E_PATH_NOT_FOUND;
  // ENOTDIR: not a directory, or a link (which O_NOFOLLOW does not open as a directory).
  return errno == ENOTDIR ? HRESULT_FROM_WIN32(ERROR_DIRECTORY) : HresultFromErrno(errno);
}

HRESULT CheckFolder(int folder_fd) {
  struct statx info;
  if (statx(folder_fd, "", AT_EMPTY_PATH, STATX_TYPE, &info) != 0) return HresultFromErrno(errno);
  bool mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (mount_root || !IsEmptyDirectory(folder_fd)) return HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY);
  return S_OK;
}

}  // namespace

HRESULT MountOnFolder(const std::string& volume_device, const std::u16string& access_path) {
  if (!IsValidAccessPath(access_path.c_str())) return E_INVALIDARG;  // never repaired into another path
  std::string folder = Utf8Of(access_path);
  if (IsDriveLetterRoot(folder)) return VDS_E_NOT_SUPPORTED;
  folder = WithoutTrailingSeparators(folder);
  if (folder.empty() || folder[0] != '/') return E_INVALIDARG;
  platform::FileDescriptor folder_fd;
  HRESULT status = OpenFolder(folder, &folder_fd);
  if (SUCCEEDED(status)) status = CheckFolder(folder_fd.get());
  if (FAILED(status)) return status;
  std::string file_system = ProbeFileSystem(volume_device);
  if (file_system.empty()) return VDS_E_INCOMPATIBLE_FILE_SYSTEM;
  // Like a desktop automounter: a volume's set-user-id files and device nodes get no power here.
  std::string target = "/proc/self/fd/" + std::to_string(folder_fd.get());
  if (mount(volume_device.c_str(), target.c_str(), file_system.c_str(), MS_NOSUID | MS_NODEV, nullptr) != 0) {
    return HresultFromErrno(errno);
  }
  return S_OK;
}

}  // namespace linux_vds
