// SPDX-License-Identifier: Apache-2.0
// What the sample hosts, the benchmarks and the host smoke test share: where the log is,
// loading a library of this project as a host does, and parsing the hosts' values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/dynamic_library.h"

// A number of the host header as text, for usage texts: HOST_NUMBER_TEXT(QUENLINK_MAX_PORT)
// is "65535".
#define HOST_NUMBER_TEXT(number) HOST_TEXT_OF(number)
#define HOST_TEXT_OF(text) #text

namespace host {

// The log file both libraries append to: log/<executable name up to its last dot>.log
// beside the executable.
std::string LogFilePath();

// A failed call into a library: "PROGRAM: WHAT" on stderr and, when the log exists, the
// line "  the log may say more: PATH" (never for argument errors). Returns exit code 1.
int ReportFailure(const char* program, const std::string& what);

// "log: PATH" on stdout when the log exists.
void PrintLogPath();

// Makes stdout reach a pipe line by line, as on a terminal.
void FlushOutputByLine();

// Linux, first thing in main: Ctrl-C (SIGINT) and SIGTERM take effect however the host was
// started (a shell starts a background job with SIGINT ignored). `for_sigwait`: blocked, so
// that a thread takes them with sigwait and none is lost before it waits; else their default
// action. Nothing on Windows.
void TakeStopSignals(bool for_sigwait);

// The system's message for an errno (Linux) or a Win32 error number (Windows), and the number.
std::string SystemErrorText(int error);
// The same for the calling thread's last error (errno, GetLastError).
std::string LastSystemErrorText();

// The project's version, "1.0.0", and the --version line "PROGRAM VERSION".
std::string ProjectVersion();
void PrintVersion(const char* program);

// Loads "quenlink" or "tivolan" (on Linux by its soname): from the executable's folder, on
// Linux else from the installed library folder (bin/../lib) or the library search path. Null on failure, with
// `error` naming the file and the loader's reason.
std::unique_ptr<DynamicLibrary> LoadProjectLibrary(const std::string& name, std::string* error);

// The export `name` of a loaded library as F; on failure `error` names the missing export.
template <typename F>
bool GetExport(const DynamicLibrary& library, const char* name, F* function, std::string* error) {
  *function = library.Get<F>(name);
  if (*function) return true;
  *error = std::string("the library does not export ") + name;
  return false;
}

// A decimal count, optionally followed by K or M (KiB, MiB); false if not a number or
// above `max`.
bool ParseSize(const std::string& text, uint64_t max, uint64_t* value);

// Dotted IPv4 text as ClientNetConnect takes it: network byte order, the first octet in
// the lowest-addressed byte.
bool ParseIpv4(const std::string& text, uint32_t* address);

}  // namespace host
