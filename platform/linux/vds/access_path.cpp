// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/access_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/linux/descriptor_path.h"
#include "platform/linux/disk_lock.h"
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

// ENOTDIR: not a directory, or a link (which O_NOFOLLOW does not open as a directory).
HRESULT OpenFailure(int error) {
  if (error == ENOENT) return VDS_E_PATH_NOT_FOUND;
  return error == ENOTDIR ? HRESULT_FROM_WIN32(ERROR_DIRECTORY) : HresultFromErrno(error);
}

// Opens the folder itself, never what a link in its last component points to (a link
// earlier in the path, /var/run, is followed); the checks and the mount then go through
// this descriptor, so the folder cannot be swapped between them.
HRESULT OpenFolder(int parent_fd, const std::string& name, platform::FileDescriptor* folder) {
  *folder = platform::FileDescriptor(openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  return folder->valid() ? S_OK : OpenFailure(errno);
}

// Two callers of this library mounting on one folder at once take turns on a lock of the
// folder's parent (whose inode a mount on the folder does not cover), so the second one
// finds the first one's mount when it looks. Other programs' mounts take no such lock. Any
// user may lock a folder he can open (/tmp, /mnt), so the wait is bounded as the disk
// lock's is. The parent held may have been moved away during the wait and another put in
// its place: then the path is looked up again, a few times at most.
HRESULT LockParent(const std::string& path, platform::FileDescriptor* parent) {
  constexpr int kAttempts = 3;
  std::string parent_path = path.substr(0, std::max<std::size_t>(1, path.rfind('/')));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    *parent = platform::FileDescriptor(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent->valid()) return OpenFailure(errno);
    int error = platform::WaitForExclusiveLock(parent->get());
    if (error == EBUSY) return VDS_E_DEVICE_IN_USE;
    if (error != 0) return HresultFromErrno(error);
    struct stat held, named;
    if (stat(parent_path.c_str(), &named) != 0) return OpenFailure(errno);
    if (fstat(parent->get(), &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) return S_OK;
  }
  return VDS_E_DEVICE_IN_USE;
}

HRESULT CheckFolder(int folder_fd) {
  struct statx info;
  if (statx(folder_fd, "", AT_EMPTY_PATH, STATX_TYPE, &info) != 0) return HresultFromErrno(errno);
  bool mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (mount_root || !IsEmptyDirectory(folder_fd)) return HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY);
  return S_OK;
}

}  // namespace

HRESULT MountOnFolder(const VolumeOpener& open_volume, const std::u16string& access_path) {
  if (!IsValidAccessPath(access_path.c_str())) return E_INVALIDARG;  // never repaired into another path
  std::string folder = Utf8Of(access_path);
  if (IsDriveLetterRoot(folder)) return VDS_E_NOT_SUPPORTED;
  folder = WithoutTrailingSeparators(folder);
  if (folder.empty() || folder[0] != '/') return E_INVALIDARG;
  if (folder == "/") return HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY);
  platform::FileDescriptor parent_fd, folder_fd, volume_fd;  // the lock ends with the parent's descriptor
  HRESULT status = LockParent(folder, &parent_fd);
  if (SUCCEEDED(status)) status = OpenFolder(parent_fd.get(), folder.substr(folder.rfind('/') + 1), &folder_fd);
  if (SUCCEEDED(status)) status = CheckFolder(folder_fd.get());
  std::string volume_device;  // its node stays the held device while volume_fd is open
  if (SUCCEEDED(status)) status = open_volume(&volume_fd, &volume_device);
  if (FAILED(status)) return status;
  std::string file_system = ProbeFileSystem(platform::DescriptorPath(volume_fd.get()));
  if (file_system.empty()) return VDS_E_INCOMPATIBLE_FILE_SYSTEM;
  // Like a desktop automounter: a volume's set-user-id files and device nodes get no power here.
  std::string target = platform::DescriptorPath(folder_fd.get());
  if (mount(volume_device.c_str(), target.c_str(), file_system.c_str(), MS_NOSUID | MS_NODEV, nullptr) != 0) {
    return HresultFromErrno(errno);
  }
  return S_OK;
}

}  // namespace linux_vds
