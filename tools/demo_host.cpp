// The sample host: loads both libraries from its own folder as a host does and shows
// where their log goes.
#include <cstdio>
#include <string>

#include "common/dynamic_library.h"

static std::string FolderOf(const char* argv0) {
  std::string path = argv0;
  std::size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? "." : path.substr(0, separator);
}

int main(int, char** argv) {
  std::string folder = FolderOf(argv[0]);
  for (const char* name : {"tivolan", "quenlink"}) {
    std::string path = folder + "/" + LibraryFileName(name);
    DynamicLibrary library(path);
    std::printf("%-10s %s: %s\n", name, path.c_str(), library.loaded() ? "loaded" : "NOT loaded");
    if (!library.loaded()) return 1;
  }
  std::printf("log folder: %s/log\n", folder.c_str());
  return 0;
}
