// SPDX-License-Identifier: Apache-2.0
// The log writer: one line per call, appended to <executable name>.log in the folder
// log/location.h names (log/ beside the host executable unless it is installed). Compiled into each library, each with its own state. Never throws,
// never blocks for long, never reports failure: a line that cannot be written is lost.
//
// Formats follow printf, plus "%ws" for a zero-terminated UTF-16 string (const char16_t*
// on Linux, const wchar_t* on Windows), which the writer expands itself on both platforms.
// Every scope and message the libraries log is a fixed text (hosts and tools read them),
// misspellings included.
#pragma once

#include <cstdarg>
#include <string>

#include "common/no_destructor.h"

// Built on the first log call, then never changed until ReleaseLogFilePath.
extern NoDestructor<std::string> g_log_file_path;

void LogError(const char* scope, const char* format, ...);
void LogInfo(const char* scope, const char* format, ...);
void WriteLogLine(const char* level, const char* scope, const char* format, va_list args);
// Builds the path (LogFileLocation) and creates its missing folders; when the executable's
// path cannot be read, the path stays empty and lines are lost (nothing is made at the root
// of the file system).
void InitLogFilePath();

// The last step of a library's unload teardown: frees the path; later lines are lost.
void ReleaseLogFilePath();
// For a library that stayed loaded after its teardown and is used again: a released path
// is built anew by the next line.
void ReopenLogFilePath();
// Around a fork (POSIX): held before it, released after it in the parent and the child, so
// that the child's lines find the writer's state whole and its locks free.
// The child's release also keeps its lines' timestamps out of the C library's time zone code,
// whose lock another thread of the parent may have held at the fork.
void HoldLogAcrossFork();
void ReleaseLogAfterFork();
void ReleaseLogInForkedChild();
// For a library with no fork handler of its own: registers the three above, once at load.
void HoldLogAcrossForks();

// Held by an export for the length of its call: the lines the call logs are in the file, in
// order, by the time this ends, written with as few writes as the platform allows
// (platform::BeginLineBatch).
class LogCallLines {
 public:
  LogCallLines();
  ~LogCallLines();
  LogCallLines(const LogCallLines&) = delete;
  LogCallLines& operator=(const LogCallLines&) = delete;
};

// printf-style expansion with "%ws"; exposed for the writer's tests.
std::string FormatLogMessage(const char* format, va_list args);
