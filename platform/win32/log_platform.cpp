// SPDX-License-Identifier: Apache-2.0
#include "platform/log_platform.h"

#include "common/scoped_handle.h"

#include <io.h>
#include <windows.h>

#include <functional>

namespace platform {

const char kPathSeparator = '\\';

std::string HostExecutablePath() {
  char buffer[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  return buffer;
}

bool PathExists(const std::string& path) { return _access(path.c_str(), 0) == 0; }

void CreateFolder(const std::string& path) { CreateDirectoryA(path.c_str(), nullptr); }

namespace {

// Every writer of one log file, in any module or process, takes the same named mutex.
// Windows makes each FILE_APPEND_DATA write atomic by itself, but Wine seeks and writes,
// so concurrent appends from two handles can overwrite each other there.
struct MutexTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle mutex) { CloseHandle(mutex); }
};
struct HeldMutexTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle mutex) { ReleaseMutex(mutex); }
};

// The mutex, or null when it is not held.
HANDLE Acquire(HANDLE mutex) {
  if (!mutex) return nullptr;
  DWORD wait = WaitForSingleObject(mutex, 2000);  // never hold a caller for long
  return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED ? mutex : nullptr;
}

std::string LockName(const std::string& path) {
  return "Local\\log-append-" + std::to_string(std::hash<std::string>()(path));
}

// Released before it is closed: members go in reverse order.
class LogFileLock {
 public:
  explicit LogFileLock(const std::string& path)
      : mutex_(CreateMutexA(nullptr, FALSE, LockName(path).c_str())), held_(Acquire(mutex_.get())) {}

 private:
  ScopedHandle<MutexTraits> mutex_;
  ScopedHandle<HeldMutexTraits> held_;
};

}  // namespace

bool AppendToFile(const std::string& path, const char* bytes, std::size_t count) {
  LogFileLock lock(path);
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, bytes, static_cast<DWORD>(count), &written, nullptr);
  CloseHandle(file);
  return ok && written == count;
}

void CloseKeptLogFile() {}  // nothing is kept: each line opens the file under its lock
// Windows does not fork.
void HoldKeptLogFile() {}
void ReleaseKeptLogFile(bool) {}
void WhenLogForked(void (*)(), void (*)(), void (*)()) {}

void BeginLineBatch() {}
void EndLineBatch() {}

std::string EnvironmentValue(const char* name) {
  DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) return std::string();
  std::string value(size, '\0');
  DWORD length = GetEnvironmentVariableA(name, &value[0], size);
  value.resize(length < size ? length : 0);
  return value;
}

template <>
const LogFileApi& Seam<LogFileApi>::System() {
  static constexpr LogFileApi api = {HostExecutablePath, PathExists, CreateFolder, AppendToFile,
                                 EnvironmentValue, nullptr, nullptr};
  return api;
}

// Windows keeps every log beside its executable: a program folder the user may not write
// gets no log, as it always had.
std::string DefaultLogFolder(const LogFileApi&, const std::string& executable_folder, const std::string&) {
  return executable_folder + "\\log\\";
}

unsigned long CurrentThreadId() { return GetCurrentThreadId(); }

std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_s(&local, &now);
  return local;
}

std::string WideToNarrow(const char16_t* text) {
  const wchar_t* wide = reinterpret_cast<const wchar_t*>(text);
  int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, -1, &out[0], size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

}  // namespace platform
