// SPDX-License-Identifier: Apache-2.0
#include "log/location.h"

#include "platform/log_platform.h"

namespace {

constexpr std::size_t kPathLimit = 259;  // MAX_PATH less the terminator

// Only the last extension goes: "host.tar.gz" gives "host.tar", and a name without a dot stays
// whole.
std::string FileNameWithoutExtension(const std::string& file_name) {
  std::size_t dot = file_name.rfind('.');
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

}  // namespace

std::string LogFileLocation(const platform::LogFileApi& files) {
  std::string executable = files.HostExecutablePath();
  if (executable.empty()) return "";
  // Cut before the split, so an overlong path loses the end of its file name, and the log's name
  // with it.
  if (executable.size() > kPathLimit) executable.resize(kPathLimit);
  std::size_t separator = executable.rfind(platform::kPathSeparator);
  std::string folder = separator == std::string::npos ? executable : executable.substr(0, separator);
  std::string name = FileNameWithoutExtension(
      separator == std::string::npos ? executable : executable.substr(separator + 1));

  std::string log_folder = files.EnvironmentValue(kLogFolderVariable);
  if (log_folder.empty()) {
    log_folder = platform::DefaultLogFolder(files, folder, name);
    if (log_folder.empty()) return "";
  } else if (log_folder.back() != platform::kPathSeparator) {
    // The name is joined on directly below, so the folder must already end in a separator.
    log_folder += platform::kPathSeparator;
  }
  return log_folder + name + ".log";
}

std::string LogFolderOf(const std::string& log_file_path) {
  // Without a separator, npos + 1 wraps to 0 and the result is empty.
  return log_file_path.substr(0, log_file_path.rfind(platform::kPathSeparator) + 1);
}
