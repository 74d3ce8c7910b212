// SPDX-License-Identifier: Apache-2.0
// Where the running executable lies.
// Header-only: used by the sample hosts, the benchmarks and the tests.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace executable {

inline std::filesystem::path Path() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
    if (length < buffer.size()) return buffer.substr(0, length);
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
#endif
}

inline std::filesystem::path Folder() { return Path().parent_path(); }

}  // namespace executable
