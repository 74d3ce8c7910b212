// SPDX-License-Identifier: Apache-2.0
// What the log writer needs of the platform. Each port (win32/; posix/ with linux/) implements
// every function here; none of them throws, and none reports failure beyond its result.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "platform/seam.h"

namespace platform {

// Separator between folder levels in the paths below ('\\' on Windows, '/' on Linux).
extern const char kPathSeparator;

// Full path of the host executable (not of the library), in the system's narrow
// encoding; cut to 259 characters like a MAX_PATH buffer. Empty if it cannot be read.
std::string HostExecutablePath();

// True when something of that name exists (file or folder).
bool PathExists(const std::string& path);

// Creates the last level of the folder path; the parent must exist. Result ignored by callers.
void CreateFolder(const std::string& path);

// Appends the bytes to the file with one write on a descriptor opened for appending,
// creating the file if needed and allowing other writers to hold it open. False when
// the file cannot be opened or the write fails. POSIX keeps the descriptor open for the
// next call with the same path (Windows opens the file for each call).
bool AppendToFile(const std::string& path, const char* bytes, std::size_t count);

// Closes the file AppendToFile keeps open; the next call opens it again. Called only while
// no other thread appends (a new log path, the library's unload).
void CloseKeptLogFile();
// Hold the kept file's lock across a fork (log/log.h), so that the child finds it whole.
// From a release in a forked child on, LocalTimeNow no longer asks the C library (POSIX).
void HoldKeptLogFile();
void ReleaseKeptLogFile(bool in_forked_child);
// Registers the three to run around every fork (POSIX: pthread_atfork; Windows: nothing).
void WhenLogForked(void (*before)(), void (*in_parent)(), void (*in_child)());

// Between these two calls (paired, on one thread) the lines this thread appends may be held
// and written with fewer writes; all of them are in the file, in order, when
// EndLineBatch returns. POSIX holds them (one write per call instead of one per line);
// Windows writes each line as it comes.
void BeginLineBatch();
void EndLineBatch();

// The value of an environment variable, empty when it is not set.
std::string EnvironmentValue(const char* name);

// Numeric identifier of the calling thread, as the platform's thread id.
unsigned long CurrentThreadId();

// The current calendar time as local time (only the date and time fields are set). Never
// waits in a forked child for a lock the C library's time zone code may have left held.
std::tm LocalTimeNow();

// The file calls above in one table, which the writer reaches through its seam
// (Seam<LogFileApi>::Current()) so that a test can play any host: one whose path cannot be
// read, one installed in a system folder, run by root or by a user.
struct LogFileApi {
  std::string (*HostExecutablePath)();
  bool (*PathExists)(const std::string& path);
  void (*CreateFolder)(const std::string& path);
  bool (*AppendToFile)(const std::string& path, const char* bytes, std::size_t count);
  std::string (*EnvironmentValue)(const char* name);
  // POSIX only (null on Windows): whether this process may create files in the folder,
  // and whether it runs as the superuser.
  bool (*CanWriteFolder)(const std::string& path);
  bool (*IsSuperuser)();
};

// The operating system's: the functions above (a constant table: no guarded static, which
// MinGW's thread layer would make a record for on every host thread that reaches it).
template <>
const LogFileApi& Seam<LogFileApi>::System();
inline const LogFileApi& OsLogFileApi() { return Seam<LogFileApi>::System(); }

// The folder, ending in a separator, that the log of an executable in `executable_folder`
// named `name` (its file name up to the last dot) goes to when no folder is named in the
// environment; empty for no log. Windows: "log" beside the executable. POSIX: the same
// for a folder the user may write outside the system's program folders (/usr, /bin, /sbin,
// /opt); else /var/log/<name>/ for the superuser, and for anyone else
// $XDG_STATE_HOME/<name>/ ($HOME/.local/state/<name>/ when that is not set).
std::string DefaultLogFolder(const LogFileApi& files, const std::string& executable_folder,
                             const std::string& name);

// UTF-16 text (zero-terminated) in the system's narrow encoding: the ANSI code page
// on Windows, UTF-8 on Linux.
std::string WideToNarrow(const char16_t* text);

}  // namespace platform
