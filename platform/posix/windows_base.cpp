// SPDX-License-Identifier: Apache-2.0
// Thread last error and code page conversion of the Linux stand-in (CP_ACP is UTF-8).
#include <cerrno>
#include <string>

#include "platform/posix/utf16.h"
#include "platform/posix/windows_calls.h"
#include "platform/windows_base.h"

namespace {

// Each thread has its own value, so a failure on one thread never changes what another reads. It
// is also separate from the socket port's g_last_error.
thread_local DWORD g_last_error = ERROR_SUCCESS;

// Copies the converted units out, or reports the size needed; 0 and the last error on failure.
template <typename Unit>
int CopyOut(const std::basic_string<Unit>& converted, Unit* destination, int destination_length) {
  int needed = static_cast<int>(converted.size());
  // The size query is answered before the pointer is looked at, so destination may be null here.
  if (destination_length == 0) return needed;
  // A short buffer is refused whole: nothing is written to it, not even the part that would fit.
  if (destination_length < needed || !destination) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // copy adds no terminator; the output ends in one only if the converted source included it.
  converted.copy(destination, converted.size());
  return needed;
}

bool SupportedCodePage(UINT code_page) { return code_page == CP_ACP || code_page == CP_UTF8; }

}  // namespace

DWORD GetLastError() { return g_last_error; }
void SetLastError(DWORD code) { g_last_error = code; }

DWORD Win32ErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case EPERM: case EACCES: case EROFS: return ERROR_ACCESS_DENIED;
    case ENOENT: case ENOTDIR: return ERROR_FILE_NOT_FOUND;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENXIO: case ENODEV: case ENOMEDIUM: return ERROR_NOT_READY;
    case EINVAL: case ERANGE: return ERROR_INVALID_PARAMETER;
    case ENOSPC: case EFBIG: return ERROR_DISK_FULL;
    case EBUSY: return ERROR_BUSY;
    case EIO: return ERROR_IO_DEVICE;
    case ENOTTY: case ENOSYS: case EOPNOTSUPP: return ERROR_INVALID_FUNCTION;
    default: return ERROR_GEN_FAILURE;
  }
}

int MultiByteToWideChar(UINT code_page, DWORD, LPCSTR source, int source_length, LPWSTR destination,
                        int destination_length) {
  // Refusing an empty source keeps 0 unambiguous: any accepted source converts to at least one
  // unit, so 0 means failure.
  if (!SupportedCodePage(code_page) || !source || source_length == 0 || destination_length < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length takes in the terminator: "é" (two bytes) with -1 gives length 3 and a result
  // of 2 units, while with 2 it gives 1 unit and no terminator.
  std::size_t length = source_length < 0 ? std::strlen(source) + 1 : static_cast<std::size_t>(source_length);
  std::u16string converted = platform::Utf8ToUtf16(source, length);
  return CopyOut(converted, destination, destination_length);
}

int WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR source, int source_length, LPSTR destination,
                        int destination_length, LPCSTR, BOOL* used_default_char) {
  if (!SupportedCodePage(code_page) || !source || source_length == 0 || destination_length < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t length = static_cast<std::size_t>(source_length);
  // Replaces the huge value that a negative length became in the cast above.
  if (source_length < 0) length = std::char_traits<char16_t>::length(source) + 1;
  if (used_default_char) *used_default_char = FALSE;
  // The result counts bytes: the pair D83D DE00 is two units in and four bytes out.
  std::string converted = platform::Utf16ToUtf8(source, length);
  return CopyOut(converted, destination, destination_length);
}
