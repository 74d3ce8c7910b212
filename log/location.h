// SPDX-License-Identifier: Apache-2.0
// Where the log of this process lies, by one rule for the libraries' writer and for the
// hosts that tell their user where to look.
#pragma once

#include <string>

namespace platform {
struct LogFileApi;
}

// The environment variable that names the log folder outright, on every platform.
constexpr char kLogFolderVariable[] = "TIVOLAN_QUENLINK_LOG_DIR";

// The log file's full path: <folder><executable name up to its last dot>.log, the folder
// named by kLogFolderVariable, else the platform's (platform::DefaultLogFolder). Empty when
// the executable's path cannot be read or no folder can be named. Creates nothing.
std::string LogFileLocation(const platform::LogFileApi& files);

// The folder part of a path LogFileLocation gave, ending in a separator.
std::string LogFolderOf(const std::string& log_file_path);
