#include "platform/log_platform.h"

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
class LogFileLock {
 public:
  explicit LogFileLock(const std::string& path) {
    std::string name = "Local\\log-append-" + std::to_string(std::hash<std::string>()(path));
    mutex_ = CreateMutexA(nullptr, FALSE, name.c_str());
    if (mutex_) {
      DWORD wait = WaitForSingleObject(mutex_, 2000);  // never hold a caller for long
      held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
  }
  ~LogFileLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_) CloseHandle(mutex_);
  }
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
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
