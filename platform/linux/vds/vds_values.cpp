#include "platform/linux/vds/vds_values.h"

#include <cerrno>

namespace linux_vds {

HRESULT HresultFromErrno(int error) {
  struct Mapping {
    int error;
    DWORD win32;
  };
  static const Mapping kMappings[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND}, {ENOTDIR, 3 /* ERROR_PATH_NOT_FOUND */},
      {EACCES, ERROR_ACCESS_DENIED},  {EPERM, ERROR_ACCESS_DENIED},
      {EROFS, 19 /* ERROR_WRITE_PROTECT */}, {EBUSY, ERROR_BUSY},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY}, {EINVAL, ERROR_INVALID_PARAMETER},
      {ENOSPC, 112 /* ERROR_DISK_FULL */}, {EIO, 1117 /* ERROR_IO_DEVICE */},
      {ENXIO, ERROR_NOT_READY},       {ENODEV, ERROR_NOT_READY},
      {ENOMEDIUM, ERROR_NOT_READY},   {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
      {ETIMEDOUT, ERROR_TIMEOUT},     {ENOTSUP, ERROR_NOT_SUPPORTED},
  };
  for (const Mapping& mapping : kMappings) {
    if (mapping.error == error) return HRESULT_FROM_WIN32(mapping.win32);
  }
  return HRESULT_FROM_WIN32(31);  // ERROR_GEN_FAILURE
}

}  // namespace linux_vds
