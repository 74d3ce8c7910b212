// What the Microsoft C++ library keeps in its static part and its headers call: call_once's
// forwarders to the one-time initialization API (Clang takes these instead of the linker's
// alternate names), std::shared_mutex over a slim reader/writer lock, the facet registry,
// system error texts, and the few filesystem calls used here. Wine's msvcp140 exports none.
#include <stdlib.h>
#include <windows.h>

#include <__msvc_system_error_abi.hpp>
#include <xfacet>
#include <xfilesystem_abi.h>

extern "C" {

int __stdcall __std_init_once_begin_initialize_clr(void** once, unsigned long flags, int* pending,
                                                   void** context) noexcept {
  return InitOnceBeginInitialize(reinterpret_cast<PINIT_ONCE>(once), flags, pending, context);
}

int __stdcall __std_init_once_complete_clr(void** once, unsigned long flags, void* context) noexcept {
  return InitOnceComplete(reinterpret_cast<PINIT_ONCE>(once), flags, context);
}

[[noreturn]] void __stdcall __std_init_once_link_alternate_names_and_abort() noexcept { abort(); }

void __cdecl _Smtx_lock_exclusive(void** lock) { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock)); }
void __cdecl _Smtx_lock_shared(void** lock) { AcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(lock)); }
int __cdecl _Smtx_try_lock_exclusive(void** lock) { return TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock)); }
int __cdecl _Smtx_try_lock_shared(void** lock) { return TryAcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(lock)); }
void __cdecl _Smtx_unlock_exclusive(void** lock) { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock)); }
void __cdecl _Smtx_unlock_shared(void** lock) { ReleaseSRWLockShared(reinterpret_cast<PSRWLOCK>(lock)); }

size_t __stdcall __std_system_error_allocate_message(unsigned long message_id, char** text) noexcept {
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, message_id, 0, reinterpret_cast<char*>(text), 0, nullptr);
  if (length == 0) {
    *text = nullptr;
    return 0;
  }
  while (length > 0 && ((*text)[length - 1] == '\r' || (*text)[length - 1] == '\n' || (*text)[length - 1] == ' ')) {
    --length;
  }
  return length;
}

void __stdcall __std_system_error_deallocate_message(char* text) noexcept { LocalFree(text); }

__std_code_page __stdcall __std_fs_code_page() noexcept {
  return AreFileApisANSI() ? static_cast<__std_code_page>(GetACP()) : static_cast<__std_code_page>(GetOEMCP());
}

__std_fs_convert_result __stdcall __std_fs_convert_narrow_to_wide(__std_code_page code_page, const char* input,
                                                                  int input_length, wchar_t* output,
                                                                  int output_length) noexcept {
  int length = MultiByteToWideChar(static_cast<UINT>(code_page), MB_ERR_INVALID_CHARS, input, input_length, output,
                                   output_length);
  return {length, length == 0 ? static_cast<__std_win_error>(GetLastError()) : __std_win_error::_Success};
}

__std_fs_convert_result __stdcall __std_fs_convert_wide_to_narrow_replace_chars(__std_code_page code_page,
                                                                                const wchar_t* input, int input_length,
                                                                                char* output,
                                                                                int output_length) noexcept {
  int length = WideCharToMultiByte(static_cast<UINT>(code_page), 0, input, input_length, output, output_length,
                                   nullptr, nullptr);
  return {length, length == 0 ? static_cast<__std_win_error>(GetLastError()) : __std_win_error::_Success};
}

__std_win_error __stdcall __std_fs_resize_file(const wchar_t* target, uintmax_t new_size) noexcept {
  HANDLE file = CreateFileW(target, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<__std_win_error>(GetLastError());
  LARGE_INTEGER size;
  size.QuadPart = static_cast<LONGLONG>(new_size);
  bool resized = SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  __std_win_error result = resized ? __std_win_error::_Success : static_cast<__std_win_error>(GetLastError());
  CloseHandle(file);
  return result;
}
}

// Facets the library creates on first use are registered here and released when the module
// exits, each once no locale refers to it any more.
namespace {
struct FacetNode {
  std::_Facet_base* facet;
  FacetNode* next;
};
SRWLOCK facet_lock = SRWLOCK_INIT;
FacetNode* facets = nullptr;

void __cdecl ReleaseFacets() {
  while (FacetNode* node = facets) {
    facets = node->next;
    delete node->facet->_Decref();
    delete node;
  }
}
}  // namespace

void __cdecl std::_Facet_Register(std::_Facet_base* facet) {
  AcquireSRWLockExclusive(&facet_lock);
  if (!facets) atexit(ReleaseFacets);
  facets = new FacetNode{facet, facets};
  ReleaseSRWLockExclusive(&facet_lock);
}
