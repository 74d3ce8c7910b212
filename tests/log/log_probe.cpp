// SPDX-License-Identifier: Apache-2.0
// A host executable for the log tests. Copied under other names into fresh folders, it
// loads the probe libraries found beside it and makes them log.
//   log_probe lines <scope> <message>...   one INFO line per message (library a), then one ERROR
//   log_probe flood <threads> <lines>      both libraries flood the log at once
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/dynamic_library.h"

#ifdef _WIN32
static const char* kProbeA = "log_probe_a.dll";
static const char* kProbeB = "log_probe_b.dll";
#else
static const char* kProbeA = "log_probe_a.so";
static const char* kProbeB = "log_probe_b.so";
#endif

static std::string Beside(const char* argv0, const char* name) {
  std::string path = argv0;
  std::size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? name : path.substr(0, separator + 1) + name;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  DynamicLibrary a(Beside(argv[0], kProbeA));
  DynamicLibrary b(Beside(argv[0], kProbeB));
  if (!a.loaded() || !b.loaded()) return 3;
  using LineFn = void (*)(const char*, const char*);
  using FloodFn = void (*)(const char*, int, int);

  if (std::strcmp(argv[1], "lines") == 0 && argc >= 3) {
    auto info = a.Get<LineFn>("ProbeInfo");
    auto error = a.Get<LineFn>("ProbeError");
    for (int i = 3; i < argc; ++i) info(argv[2], argv[i]);
    error(argv[2], "");
    return 0;
  }
  if (std::strcmp(argv[1], "flood") == 0 && argc == 4) {
    int threads = std::atoi(argv[2]);
    int lines = std::atoi(argv[3]);
    auto flood_a = a.Get<FloodFn>("ProbeFlood");
    auto flood_b = b.Get<FloodFn>("ProbeFlood");
    std::thread other([&] { flood_b("B", threads, lines); });
    flood_a("A", threads, lines);
    other.join();
    return 0;
  }
  return 2;
}
