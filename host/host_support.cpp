// SPDX-License-Identifier: Apache-2.0
#include "host/host_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include "host/executable_path.h"
#include "host/command_line.h"
#include "log/location.h"
#include "platform/log_platform.h"

namespace host {

// Gives the host programs their shared plumbing: failure reports, output and signal setup, system
// error texts, library loading and value parsing. The log's path feeds both the failure report and
// the log line, which print it only when the file is there. Library loading settles on one path
// before it tries to load, and reports that path if the load fails. The IPv4 parser puts its
// octets through the size parser, so a change to the accepted number format reaches addresses too.
std::string LogFilePath() { return LogFileLocation(platform::OsLogFileApi()); }

namespace {

// With the error_code overload a failed lookup counts as "no log" instead of throwing, so
// reporting one failure does not raise another.
bool LogExists() {
  std::error_code error;
  std::string path = LogFilePath();
  return !path.empty() && std::filesystem::exists(path, error);
}

// The file a host loads: on Linux the soname (libquenlink.so.1), as the runtime package
// holds it without the development link.
std::string RuntimeFileName(const std::string& name) {
#ifdef _WIN32
  return LibraryFileName(name);
#else
  // The "." is joined to the version at compile time, so the macro has to be a string literal.
  return LibraryFileName(name) + "." TIVOLAN_QUENLINK_SOVERSION;
#endif
}

}  // namespace

int ReportFailure(const char* program, const std::string& what) {
  // Output already written goes out first, so that it precedes the error when both streams end in
  // the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  if (LogExists()) std::fprintf(stderr, "  the log may say more: %s\n", LogFilePath().c_str());
  return kExitFailed;
}

void PrintLogPath() {
  if (LogExists()) std::printf("log: %s\n", LogFilePath().c_str());
}

void FlushOutputByLine() {
#ifdef _WIN32
  // The Windows C runtime takes line buffering as full buffering.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
  // setvbuf has to come before any other use of the stream, so hosts call this before they print.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
#endif
}

void TakeStopSignals(bool for_sigwait) {
#ifdef _WIN32
  (void)for_sigwait;
#else
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking comes before the default action is restored: a signal arriving between the two steps
  // then stays pending for sigwait instead of ending the process. The mask belongs to the calling
  // thread and is inherited by threads it creates later.
  if (for_sigwait) pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // Unblocking comes last, so a signal that was pending meets the default action.
  if (!for_sigwait) pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
#endif
}

std::string SystemErrorText(int error) {
#ifdef _WIN32
  char text[512] = {};
  // No arguments are passed, so inserts such as %1 must be left alone. The loop below trims the
  // closing full stop and line break: "Access is denied." comes out as "Access is denied (error
  // 5)".
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(error), 0, text, sizeof(text), nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.')) --length;
  std::string message = length > 0 ? std::string(text, length) : "unknown error";
  return message + " (error " + std::to_string(error) + ")";
#else
  return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
#endif
}

// Call it straight after the failed call, as a later system call may replace the stored error.
std::string LastSystemErrorText() {
#ifdef _WIN32
  return SystemErrorText(static_cast<int>(GetLastError()));
#else
  return SystemErrorText(errno);
#endif
}

std::string ProjectVersion() { return TIVOLAN_QUENLINK_VERSION; }

void PrintVersion(const char* program) { std::printf("%s %s\n", program, TIVOLAN_QUENLINK_VERSION); }

std::unique_ptr<DynamicLibrary> LoadProjectLibrary(const std::string& name, std::string* error) {
  std::filesystem::path beside = executable::Folder() / RuntimeFileName(name);
  std::string path = beside.string(), where;
#ifndef _WIN32
  // Beside the executable (the build tree), else in the installed library folder, else on
  // the system's search path. The folder is looked at here rather than through a run path:
  // under a sanitizer, dlopen searches the sanitizer runtime's run path, not the executable's.
  std::filesystem::path installed =
      (executable::Folder() / TIVOLAN_QUENLINK_LIBDIR_FROM_BINDIR / RuntimeFileName(name)).lexically_normal();
  std::error_code missing;
  if (!std::filesystem::exists(beside, missing)) {
    // A bare file name, without a folder, is what makes the loader use its own search path.
    path = std::filesystem::exists(installed, missing) ? installed.string() : RuntimeFileName(name);
    if (path != installed.string())
      where = " (not beside the executable, not in " + installed.parent_path().string() +
              ", not on the library search path)";
  }
#endif
  // Only the chosen path is tried: a file that exists but does not load is an error, not a reason
  // to go on to the next place.
  auto library = std::make_unique<DynamicLibrary>(path);
  if (library->loaded()) return library;
  *error = "cannot load " + path + where + ": " + library->load_error();
  return nullptr;
}

bool ParseSize(const std::string& text, uint64_t max, uint64_t* value) {
  size_t digits = 0;
  uint64_t number = 0;
  // Nineteen digits fit in 64 bits whatever they are. A twentieth stays behind as the suffix and
  // is refused there.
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
    // ParseSize would take "0K" as 0, so the last character must be a digit as well.
    if (part.empty() || part.size() > 3 || !ParseSize(part, 255, &value) || part.back() > '9') return false;
    result |= static_cast<uint32_t>(value) << (8 * octet);
    position += part.size();
  }
  // Refuses what follows the fourth octet, as in "1.2.3.4.5".
  if (position != text.size()) return false;
  *address = result;
  return true;
}

}  // namespace host
