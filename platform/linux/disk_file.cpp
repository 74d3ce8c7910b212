// SPDX-License-Identifier: Apache-2.0
// Opening a device, closing it, and sending it a control request, in the Linux stand-in.
// A HANDLE carries the file descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "platform/disk_api.h"
#include "platform/linux/storage_control.h"
#include "platform/linux/storage_calls.h"

namespace {

// CreateFileW turns a path and access bits into a descriptor wrapped as a HANDLE, DeviceIoControl
// unwraps it and lets SendRequest pick the platform function by request code, and CloseHandle ends
// it. Failures reach the caller as a Windows error code set through SetLastError; running out of
// memory is caught in the two functions that build strings or run requests, so std::bad_alloc does
// not cross the API.
std::string Utf8(LPCWSTR text) {
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  if (length > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], length, nullptr, nullptr);
  // The length asked for with -1 counts the terminating zero, so "/dev/sda" gives 9; going through
  // c_str() drops it again. A failed conversion gives length 0 and so an empty path.
  return narrow.c_str();
}

int OpenFlags(DWORD access) {
  bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
  // Access with neither generic bit, such as 0, opens read-only. O_CLOEXEC keeps the descriptor
  // out of programs started by exec.
  return O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
}

DWORD SendRequest(int fd, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                  DWORD* returned) {
  switch (code) {
    case IOCTL_STORAGE_QUERY_PROPERTY:
      return platform::QueryStorageProperty(fd, input, input_size, output, output_size, returned);
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
      return platform::GetStorageDeviceNumber(fd, output, output_size, returned);
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
      return platform::GetDriveLayout(fd, output, output_size, returned);
    // Takes no count, so the caller's byte count stays 0 for this request.
    case IOCTL_DISK_CREATE_DISK:
      return platform::CreateDisk(fd, input, input_size);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace

// Linux has no share modes: share_mode is not enforced.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD, HANDLE) {
  if (!path || creation != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  try {
    int fd = open(Utf8(path).c_str(), OpenFlags(access));
    if (fd < 0) {
      SetLastError(Win32ErrorFromErrno(errno));
      return INVALID_HANDLE_VALUE;
    }
    return HandleFromFd(fd);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL CloseHandle(HANDLE handle) {
  if (close(FdFromHandle(handle)) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Requests complete before the call returns; an overlapped request is refused.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                     LPDWORD bytes_returned, LPOVERLAPPED overlapped) {
  DWORD returned = 0;
  DWORD error = ERROR_INVALID_PARAMETER;
  try {
    // With an overlapped structure nothing is sent, and error keeps its initial
    // ERROR_INVALID_PARAMETER.
    if (!overlapped) error = SendRequest(FdFromHandle(device), code, input, input_size, output, output_size, &returned);
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  // Stored before the error check, so a failed request also overwrites the caller's count.
  if (bytes_returned) *bytes_returned = returned;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
