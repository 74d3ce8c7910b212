// What the sample hosts, the benchmarks and the host smoke test share: where the host
// executable and its log are, and loading a library of this project from beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/dynamic_library.h"

namespace host {

// Folder of the running executable, without a trailing separator.
std::string ExecutableFolder();

// The log file both libraries append to: log/<executable name up to its last dot>.log
// beside the executable.
std::string LogFilePath();

// Loads "quenlink" or "tivolan" from the executable's folder; null on failure, with
// `error` saying in plain words which file could not be loaded.
std::unique_ptr<DynamicLibrary> LoadProjectLibrary(const std::string& name, std::string* error);

// The export `name` of a loaded library as F; on failure `error` names the missing export.
template <typename F>
bool GetExport(const DynamicLibrary& library, const char* name, F* function, std::string* error) {
  *function = library.Get<F>(name);
  if (*function) return true;
  *error = std::string("the library does not export ") + name;
  return false;
}

}  // namespace host

namespace host {

// A decimal count, optionally followed by K or M (KiB, MiB); false if not a number or
// above `max`.
bool ParseSize(const std::string& text, uint64_t max, uint64_t* value);

// Dotted IPv4 text as ClientNetConnect takes it: network byte order, the first octet in
// the lowest-addressed byte.
bool ParseIpv4(const std::string& text, uint32_t* address);

}  // namespace host
