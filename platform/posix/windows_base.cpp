// Thread last error and code page conversion of the Linux stand-in (CP_ACP is UTF-8).
#include <cerrno>
#include <string>

#include "platform/posix/utf16.h"
#include "platform/windows_base.h"

namespace {

thread_local DWORD g_last_error = ERROR_SUCCESS;

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[*at], advancing *at; malformed input gives U+FFFD.
char32_t DecodeUtf8(const unsigned char* text, std::size_t length, std::size_t* at) {
  unsigned char lead = text[(*at)++];
  if (lead < 0x80) return lead;
  int extra = lead >= 0xF5 ? -1 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
  if (extra < 0) return kReplacement;
  char32_t code = lead & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    if (*at >= length || (text[*at] & 0xC0) != 0x80) return kReplacement;
    code = (code << 6) | (text[(*at)++] & 0x3F);
  }
  bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
  bool invalid = code > 0x10FFFF || (code >= 0xD800 && code < 0xE000);
  return overlong || invalid ? kReplacement : code;
}

// Copies the converted units out, or reports the size needed; 0 and the last error on failure.
template <typename Unit>
int CopyOut(const std::basic_string<Unit>& converted, Unit* destination, int destination_length) {
  int needed = static_cast<int>(converted.size());
  if (destination_length == 0) return needed;
  if (destination_length < needed || !destination) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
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
  if (!SupportedCodePage(code_page) || !source || source_length == 0 || destination_length < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t length = source_length < 0 ? std::strlen(source) + 1 : static_cast<std::size_t>(source_length);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(source);
  std::u16string converted;
  for (std::size_t at = 0; at < length;) {
    char32_t code = DecodeUtf8(bytes, length, &at);
    if (code >= 0x10000) {
      converted += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      converted += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      converted += static_cast<char16_t>(code);
    }
  }
  return CopyOut(converted, destination, destination_length);
}

int WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR source, int source_length, LPSTR destination,
                        int destination_length, LPCSTR, BOOL* used_default_char) {
  if (!SupportedCodePage(code_page) || !source || source_length == 0 || destination_length < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t length = static_cast<std::size_t>(source_length);
  if (source_length < 0) length = std::char_traits<char16_t>::length(source) + 1;
  if (used_default_char) *used_default_char = FALSE;
  std::string converted = platform::Utf16ToUtf8(source, length);
  return CopyOut(converted, destination, destination_length);
}
