#include "host/host_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <vector>

namespace host {
namespace {

#ifdef _WIN32
const char kSeparator = '\\';

std::string ExecutablePath() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}
#else
const char kSeparator = '/';

std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  return length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string();
}
#endif

}  // namespace

std::string ExecutableFolder() {
  std::string path = ExecutablePath();
  size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? "." : path.substr(0, separator);
}

std::string LogFilePath() {
  std::string path = ExecutablePath();
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return ExecutableFolder() + kSeparator + "log" + kSeparator + name + ".log";
}

std::unique_ptr<DynamicLibrary> LoadProjectLibrary(const std::string& name, std::string* error) {
  std::string path = ExecutableFolder() + kSeparator + LibraryFileName(name);
  auto library = std::make_unique<DynamicLibrary>(path);
  if (library->loaded()) return library;
  *error = "cannot load " + path;
  return nullptr;
}

}  // namespace host

namespace host {

bool ParseSize(const std::string& text, uint64_t max, uint64_t* value) {
  size_t digits = 0;
  uint64_t number = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 19)
    number = number * 10 + static_cast<uint64_t>(text[digits++] - '0');
  std::string suffix = text.substr(digits);
  if (digits == 0 || suffix.size() > 1) return false;
  if (suffix == "K" || suffix == "k") number *= 1024;
  else if (suffix == "M" || suffix == "m") number *= 1024 * 1024;
  else if (!suffix.empty()) return false;
  if (number > max) return false;
  *value = number;
  return true;
}

bool ParseIpv4(const std::string& text, uint32_t* address) {
  uint32_t result = 0;
  size_t position = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0 && (position >= text.size() || text[position++] != '.')) return false;
    uint64_t value = 0;
    size_t end = text.find('.', position);
    std::string part = text.substr(position, end == std::string::npos ? std::string::npos : end - position);
    if (part.empty() || part.size() > 3 || !ParseSize(part, 255, &value) || part.back() > '9') return false;
    result |= static_cast<uint32_t>(value) << (8 * octet);
    position += part.size();
  }
  if (position != text.size()) return false;
  *address = result;
  return true;
}

}  // namespace host
