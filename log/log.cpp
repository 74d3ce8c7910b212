// SPDX-License-Identifier: Apache-2.0
#include "log/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/guarded.h"
#include "log/location.h"
#include "platform/log_platform.h"
#include "platform/sync.h"

NoDestructor<std::string> g_log_file_path;

namespace {

constexpr std::size_t kMessageLimit = 2047;  // a zero-filled 2048-byte buffer
// The path is built once, on the first line. Not std::call_once: on Windows its runtime
// keeps kernel handles that a library freed again never gives back.
platform::Mutex g_log_path_lock;
std::atomic<bool> g_log_path_built{false};

// The operating system's file calls unless a test installed its own.
const platform::LogFileApi& Files() { return platform::Seam<platform::LogFileApi>::Current(); }

// Every missing level of the folder, from the top: a state folder under the user's home
// may lack several. Beside an executable only "log" itself is ever missing.
void CreateMissingFolders(const std::string& folder) {
  for (std::size_t end = folder.find(platform::kPathSeparator, 1); end != std::string::npos;
       end = folder.find(platform::kPathSeparator, end + 1)) {
    std::string level = folder.substr(0, end + 1);
    if (!Files().PathExists(level)) Files().CreateFolder(level);
  }
}

// Not strftime: the C library's may take its time zone lock.
std::string Timestamp() {
  std::tm local = platform::LocalTimeNow();
  char text[48] = {};
  std::snprintf(text, sizeof(text), "[%04d-%02d-%02d %02d:%02d:%02d] ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// The flag's release publishes the finished path to every thread that passes here.
void BuildLogFilePathOnce() {
  if (g_log_path_built.load(std::memory_order_acquire)) return;
  std::lock_guard<platform::Mutex> lock(g_log_path_lock);
  if (g_log_path_built.load(std::memory_order_relaxed)) return;
  InitLogFilePath();
  g_log_path_built.store(true, std::memory_order_release);
}

// A line that cannot be written is lost; the caller must not notice. No cancel acts in the
// write: the exports hold cancellation off outside their waits (platform/host_cancel.h).
void LogLine(const char* level, const char* scope, const char* format, va_list args) {
  Guarded([](bool) {}, [&] { WriteLogLine(level, scope, format, args); });
}

}  // namespace

void InitLogFilePath() {
  platform::CloseKeptLogFile();  // it belongs to the path built before
  *g_log_file_path = LogFileLocation(Files());
  if (!g_log_file_path->empty()) CreateMissingFolders(LogFolderOf(*g_log_file_path));
}

void WriteLogLine(const char* level, const char* scope, const char* format, va_list args) {
  std::string message = FormatLogMessage(format, args);
  if (message.size() > kMessageLimit) message.resize(kMessageLimit);

  BuildLogFilePathOnce();
  const std::string& path = *g_log_file_path;
  if (path.empty()) return;

  std::string line = Timestamp();
  line.reserve(line.size() + message.size() + std::strlen(level) + std::strlen(scope) + 32);  // one allocation
  line += " [";
  line += std::to_string(platform::CurrentThreadId());
  line += "] ";
  line += level;
  line += ' ';
  line += scope;
  line += ':';
  line += message;
  line += "\r\n";
  Files().AppendToFile(path, line.data(), line.size());
}

void LogError(const char* scope, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine("ERROR", scope, format, args);
  va_end(args);
}

void LogInfo(const char* scope, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine("INFO", scope, format, args);
  va_end(args);
}

LogCallLines::LogCallLines() { platform::BeginLineBatch(); }
LogCallLines::~LogCallLines() { platform::EndLineBatch(); }

void ReleaseLogFilePath() {
  std::lock_guard<platform::Mutex> lock(g_log_path_lock);
  g_log_path_built.store(true, std::memory_order_release);  // a path built after this would leak
  std::string().swap(*g_log_file_path);
  platform::CloseKeptLogFile();
}

// The path's lock first, as ReleaseLogFilePath takes them.
void HoldLogAcrossFork() {
  g_log_path_lock.lock();
  platform::HoldKeptLogFile();
}

void ReleaseLogAfterFork() {
  platform::ReleaseKeptLogFile(false);
  g_log_path_lock.unlock();
}

void ReleaseLogInForkedChild() {
  platform::ReleaseKeptLogFile(true);
  g_log_path_lock.unlock();
}

void HoldLogAcrossForks() { platform::WhenLogForked(HoldLogAcrossFork, ReleaseLogAfterFork, ReleaseLogInForkedChild); }

void ReopenLogFilePath() {
  std::lock_guard<platform::Mutex> lock(g_log_path_lock);
  if (g_log_file_path->empty()) g_log_path_built.store(false, std::memory_order_release);
}
