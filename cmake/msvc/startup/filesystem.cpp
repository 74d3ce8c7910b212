// SPDX-License-Identifier: Apache-2.0
// The filesystem calls of the Microsoft C++ library's static part that std::filesystem makes
// in the libraries, hosts and tests, over the Win32 file API. Wine's msvcp140 exports none.
#include <windows.h>

#include <xfilesystem_abi.h>

namespace {
// Win32 error numbers pass through unchanged, since __std_win_error is an enumeration of the same
// codes. The value belongs to the last failing call of this thread, so it must be read before
// another API call can overwrite it.
__std_win_error LastError() { return static_cast<__std_win_error>(GetLastError()); }

// Both Win32 converters give 0 on failure, so a length of 0 is what selects the error. They refuse
// an input length of 0 as well, so an empty input comes back as an error and not as an empty
// success.
__std_fs_convert_result ConvertResult(int length) {
  return {length, length == 0 ? LastError() : __std_win_error::_Success};
}

// For a single-bit attribute this is a plain test. The caller has to rule out
// INVALID_FILE_ATTRIBUTES first: it has every bit set and would seem to include anything.
bool Includes(DWORD attributes, DWORD attribute) { return (attributes & attribute) != 0; }

// A path that cannot be read counts as no directory.
bool IsDirectory(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && Includes(attributes, FILE_ATTRIBUTE_DIRECTORY);
}

// What a handle tells of path, through its links or of the link itself; reading attributes
// needs no sharing, and directories open with backup semantics only.
__std_win_error ReadFileInformation(const wchar_t* path, bool follow_links, BY_HANDLE_FILE_INFORMATION* info,
                                    DWORD* reparse_tag) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT the system resolves the link during the open, and the
  // handle then describes the target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, flags, nullptr);
  // On this path neither info nor *reparse_tag has been written, so callers must look at the
  // result before using them.
  if (file == INVALID_HANDLE_VALUE) return LastError();
  // Starts at zero because the tag query below is skipped for anything that is no reparse point;
  // such files report tag 0.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // The order matters: the first call fills info, whose attributes then decide whether the second
  // call is needed.
  bool read = GetFileInformationByHandle(file, info) &&
              (!Includes(info->dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT) ||
               GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag));
  // The error is taken before CloseHandle, which may set a new one.
  __std_win_error result = read ? __std_win_error::_Success : LastError();
  CloseHandle(file);
  *reparse_tag = tag.ReparseTag;
  return result;
}

// A file index is unique within one volume only, so the volume serial number has to match too. Two
// hard links to one file compare equal although their paths differ.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1
// and low 2 give 4294967298.
unsigned long long Join(DWORD high, DWORD low) { return (static_cast<unsigned long long>(high) << 32) | low; }
}  // namespace

extern "C" {

// The narrow file functions of a process work in either the ANSI or the OEM code page; this
// follows the current setting, so narrow paths are read the way those functions would read them.
__std_code_page __stdcall __std_fs_code_page() noexcept {
  return AreFileApisANSI() ? static_cast<__std_code_page>(GetACP()) : static_cast<__std_code_page>(GetOEMCP());
}

__std_fs_convert_result __stdcall __std_fs_convert_narrow_to_wide(__std_code_page code_page, const char* input,
                                                                  int input_length, wchar_t* output,
                                                                  int output_length) noexcept {
  // MB_ERR_INVALID_CHARS makes a malformed sequence fail the call instead of turning into a
  // replacement character. With an output_length of 0 nothing is written and the length needed is
  // returned.
  return ConvertResult(MultiByteToWideChar(static_cast<UINT>(code_page), MB_ERR_INVALID_CHARS, input, input_length,
                                           output, output_length));
}

// A character the code page cannot hold fails the conversion: UTF-8 reports unpaired
// surrogates itself, other code pages say when they put in their default character.
__std_fs_convert_result __stdcall __std_fs_convert_wide_to_narrow(__std_code_page code_page, const wchar_t* input,
                                                                  int input_length, char* output,
                                                                  int output_length) noexcept {
  // The two cases cannot share arguments: WideCharToMultiByte rejects a used-default pointer for
  // UTF-8, and WC_ERR_INVALID_CHARS is not accepted for ordinary ANSI or OEM code pages.
  bool utf8 = code_page == __std_code_page::_Utf8;
  BOOL used_default = FALSE;
  int length = WideCharToMultiByte(static_cast<UINT>(code_page), utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS,
                                   input, input_length, output, output_length, nullptr, utf8 ? nullptr : &used_default);
  // Has to come before the length is looked at: the call succeeds with a nonzero length even when
  // it put in a default character. For UTF-8 the flag stays FALSE and the length alone decides.
  if (used_default) return {0, static_cast<__std_win_error>(ERROR_NO_UNICODE_TRANSLATION)};
  return ConvertResult(length);
}

// The lossy counterpart of the function above: with no flags and no used-default pointer, a
// character the code page lacks becomes a similar or default one and the conversion still
// succeeds.
__std_fs_convert_result __stdcall __std_fs_convert_wide_to_narrow_replace_chars(__std_code_page code_page,
                                                                                const wchar_t* input, int input_length,
                                                                                char* output,
                                                                                int output_length) noexcept {
  return ConvertResult(WideCharToMultiByte(static_cast<UINT>(code_page), 0, input, input_length, output, output_length,
                                           nullptr, nullptr));
}

// Every field is read whatever the caller asked for; the attribute hint only saves work.
__std_win_error __stdcall __std_fs_get_stats(const wchar_t* path, __std_fs_stats* stats, __std_fs_stats_flags flags,
                                             __std_fs_file_attr) noexcept {
  bool follow_links = (flags & __std_fs_stats_flags::_Follow_symlinks) != __std_fs_stats_flags::_None;
  BY_HANDLE_FILE_INFORMATION info;
  DWORD reparse_tag;
  __std_win_error error = ReadFileInformation(path, follow_links, &info, &reparse_tag);
  // On failure stats is left as the caller passed it, with _Available not updated.
  if (error != __std_win_error::_Success) return error;
  // The two halves of the FILETIME become one count of 100-nanosecond ticks.
  stats->_Last_write_time =
      static_cast<long long>(Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  stats->_File_size = Join(info.nFileSizeHigh, info.nFileSizeLow);
  stats->_Attributes = static_cast<__std_fs_file_attr>(info.dwFileAttributes);
  stats->_Reparse_point_tag = static_cast<__std_fs_reparse_tag>(reparse_tag);
  stats->_Link_count = info.nNumberOfLinks;
  // Tells the caller that all fields are valid, which holds because one handle query filled them
  // together.
  stats->_Available = __std_fs_stats_flags::_All_data;
  return __std_win_error::_Success;
}

// The iterator functions below pass the caller's buffer to the Win32 find calls through a cast.
// Were it smaller than WIN32_FIND_DATAW, those calls would write past its end.
static_assert(sizeof(__std_fs_find_data) == sizeof(WIN32_FIND_DATAW), "find data is WIN32_FIND_DATAW");

void __stdcall __std_fs_directory_iterator_close(__std_fs_dir_handle handle) noexcept {
  if (handle != __std_fs_dir_handle::_Invalid) FindClose(reinterpret_cast<HANDLE>(handle));
}

__std_win_error __stdcall __std_fs_directory_iterator_open(const wchar_t* path_spec, __std_fs_dir_handle* handle,
                                                           __std_fs_find_data* results) noexcept {
  // Ends a search the handle may still hold, so the caller must pass either an open search or
  // _Invalid, not an uninitialized value.
  __std_fs_directory_iterator_close(*handle);
  HANDLE found = FindFirstFileW(path_spec, reinterpret_cast<WIN32_FIND_DATAW*>(results));
  *handle = static_cast<__std_fs_dir_handle>(reinterpret_cast<intptr_t>(found));
  // The first entry is already in results on success; advance fetches the second and later ones.
  return found == INVALID_HANDLE_VALUE ? LastError() : __std_win_error::_Success;
}

__std_win_error __stdcall __std_fs_directory_iterator_advance(__std_fs_dir_handle handle,
                                                              __std_fs_find_data* results) noexcept {
  // The end of the listing also arrives as an error, ERROR_NO_MORE_FILES, which the caller has to
  // tell from a real failure.
  bool found = FindNextFileW(reinterpret_cast<HANDLE>(handle), reinterpret_cast<WIN32_FIND_DATAW*>(results));
  return found ? __std_win_error::_Success : LastError();
}

// An existing directory is no error, anything else of that name is.
__std_fs_create_directory_result __stdcall __std_fs_create_directory(const wchar_t* new_directory) noexcept {
  if (CreateDirectoryW(new_directory, nullptr)) return {true, __std_win_error::_Success};
  // Saved first, because the attribute query in IsDirectory can replace the thread's last error.
  __std_win_error error = LastError();
  // With a directory of that name the result is {false, _Success}; with a file it is {false,
  // _Already_exists}.
  if (error == __std_win_error::_Already_exists && IsDirectory(new_directory)) {
    return {false, __std_win_error::_Success};
  }
  return {false, error};
}

// A file or an empty directory; a link goes itself, not what it names. Nothing there is no error.
__std_fs_remove_result __stdcall __std_fs_remove(const wchar_t* target) noexcept {
  // This call reads the link's own attributes. A link to a directory carries the directory
  // attribute, so it takes the RemoveDirectoryW branch, which removes the link.
  DWORD attributes = GetFileAttributesW(target);
  // If the attributes cannot be read, no removal is tried and the error picked up below is that of
  // GetFileAttributesW.
  bool removed = attributes != INVALID_FILE_ATTRIBUTES &&
                 (Includes(attributes, FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(target) : DeleteFileW(target));
  if (removed) return {true, __std_win_error::_Success};
  __std_win_error error = LastError();
  return {false, __std_is_file_not_found(error) ? __std_win_error::_Success : error};
}

// Copies regular files only, never a file onto itself; an existing target is skipped, replaced,
// or replaced when older, as the options say, and otherwise an error.
__std_fs_copy_file_result __stdcall __std_fs_copy_file(const wchar_t* source, const wchar_t* target,
                                                       __std_fs_copy_options options) noexcept {
  BY_HANDLE_FILE_INFORMATION from, to;
  DWORD reparse_tag;
  // Links are followed for source and target alike, so the checks below concern the files that
  // would really be read and written.
  __std_win_error error = ReadFileInformation(source, true, &from, &reparse_tag);
  if (error != __std_win_error::_Success) return {false, error};
  // Needed because ReadFileInformation opens directories successfully too.
  if (Includes(from.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY)) return {false, __std_win_error::_Not_supported};
  error = ReadFileInformation(target, true, &to, &reparse_tag);
  bool exists = error == __std_win_error::_Success;
  // Only a missing target lets the copy go on; a target that exists but cannot be opened, for
  // example for lack of access, ends it here.
  if (!exists && !__std_is_file_not_found(error)) return {false, error};
  if (exists) {
    if (Includes(to.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY)) return {false, __std_win_error::_Not_supported};
    // Comes before the options, so even _Skip_existing reports _File_exists when both paths lead
    // to the same file.
    if (SameFile(from, to)) return {false, __std_win_error::_File_exists};
    // The mask drops unrelated option bits, which would otherwise keep the value from matching a
    // case.
    switch (options & __std_fs_copy_options::_Existing_mask) {
      case __std_fs_copy_options::_Skip_existing:
        return {false, __std_win_error::_Success};
      case __std_fs_copy_options::_Update_existing:
        // Equal times count as up to date. A source written at 10:00 over a target of 10:00
        // compares as 0 and is skipped; one written at 10:01 compares as 1 and is copied.
        if (CompareFileTime(&from.ftLastWriteTime, &to.ftLastWriteTime) <= 0) return {false, __std_win_error::_Success};
        break;
      case __std_fs_copy_options::_Overwrite_existing:
        break;
      default:
        return {false, __std_win_error::_File_exists};
    }
  }
  // The last argument asks CopyFileW to fail on an existing target. It is true when none was found
  // above, so a file created in between is not overwritten.
  if (!CopyFileW(source, target, !exists)) return {false, LastError()};
  return {true, __std_win_error::_Success};
}

// The folder with its closing backslash, as GetTempPathW gives it; _Max says it is no directory.
__std_ulong_and_error __stdcall __std_fs_get_temp_path(wchar_t* target) noexcept {
  DWORD length = GetTempPathW(static_cast<DWORD>(__std_fs_temp_path_max), target);
  if (length == 0) return {0, LastError()};
  // When the buffer is too small, GetTempPathW returns the size it needs and not the length
  // written, so target holds no usable path here.
  if (length >= __std_fs_temp_path_max) return {0, __std_win_error::_Filename_exceeds_range};
  DWORD attributes = GetFileAttributesW(target);
  if (attributes == INVALID_FILE_ATTRIBUTES) return {0, LastError()};
  return {length, Includes(attributes, FILE_ATTRIBUTE_DIRECTORY) ? __std_win_error::_Success : __std_win_error::_Max};
}

__std_win_error __stdcall __std_fs_resize_file(const wchar_t* target, uintmax_t new_size) noexcept {
  HANDLE file = CreateFileW(target, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  LARGE_INTEGER size;
  // A size above the signed 64-bit range turns negative here, and SetFilePointerEx refuses to move
  // before the start of the file.
  size.QuadPart = static_cast<LONGLONG>(new_size);
  // SetEndOfFile cuts or extends the file at the current position, so the pointer must be moved
  // first.
  bool resized = SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  __std_win_error result = resized ? __std_win_error::_Success : LastError();
  CloseHandle(file);
  return result;
}
}
