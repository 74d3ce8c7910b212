// SPDX-License-Identifier: Apache-2.0
// Loads a shared library the way a host does (dlopen / LoadLibrary) and looks up exports.
// Header-only: used by the sample hosts, the benchmarks and the tests.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

class DynamicLibrary {
 public:
  explicit DynamicLibrary(const std::string& path) {
#ifdef _WIN32
    handle_ = LoadLibraryA(path.c_str());
    if (!handle_) load_error_ = SystemMessage(GetLastError());
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) load_error_ = dlerror();
#endif
  }
  ~DynamicLibrary() { Unload(); }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // The loader's own reason when loading failed (dlerror, FormatMessage).
  const std::string& load_error() const { return load_error_; }

  // The export's address as the function pointer type F, or null.
  template <typename F>
  F Get(const char* name) const {
    if (!handle_) return nullptr;
#ifdef _WIN32
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name)));
#else
    return reinterpret_cast<F>(dlsym(handle_, name));
#endif
  }

  void Unload() {
    if (!handle_) return;
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
  }

 private:
#ifdef _WIN32
  static std::string SystemMessage(DWORD code) {
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message(text ? text : "", length);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
      message.pop_back();
    return "error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
  }
#endif

  void* handle_ = nullptr;
  std::string load_error_;
};

// File name of a library of this project on this platform: "quenlink" gives
// libquenlink.so on Linux and Quenlink.dll on Windows.
inline std::string LibraryFileName(const std::string& name) {
#ifdef _WIN32
  return std::string(1, static_cast<char>(name[0] - 'a' + 'A')) + name.substr(1) + ".dll";
#else
  return "lib" + name + ".so";
#endif
}
