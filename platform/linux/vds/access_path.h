// SPDX-License-Identifier: Apache-2.0
// Access paths of the Linux volume service: a mount folder is a mount of the volume's file
// system on an empty directory. Drive letters do not exist here.
#pragma once

#include "platform/port_only.h"

#include <functional>
#include <string>

#include "platform/posix/handles.h"
#include "platform/windows_base.h"

namespace linux_vds {

// Opens the volume's device once the folder is taken, so that what is mounted is the volume
// as it is then, and names its node (what the mount table shows); its failure is the call's.
using VolumeOpener = std::function<HRESULT(platform::FileDescriptor* volume, std::string* node)>;

// Mounts the file system of the volume open_volume opens at access_path (absolute, UTF-16; trailing "/" and
// "/." dropped, so a link as the last component stays refused). Refusals:
// a drive letter root VDS_E_NOT_SUPPORTED; a relative path, more than 259 units or invalid
// UTF-16 (a lone surrogate) E_INVALIDARG; a missing folder VDS_E_PATH_NOT_FOUND; not a
// directory, or a symbolic link as the last component, ERROR_DIRECTORY; a folder that is not empty or
// already a mount point ERROR_DIR_NOT_EMPTY (as Windows answers); a volume without a file
// system VDS_E_INCOMPATIBLE_FILE_SYSTEM; a failing mount(2) its errno as a Win32 status.
// Two calls of this library on one folder at once: one mounts, the other finds a mount point;
// a folder whose parent stays locked by another (any user can flock a folder he can open)
// past the library's wait, or replaced by another folder again and again while it is waited
// for, VDS_E_DEVICE_IN_USE.
HRESULT MountOnFolder(const VolumeOpener& open_volume, const std::u16string& access_path);

}  // namespace linux_vds
