// SPDX-License-Identifier: Apache-2.0
// A library with its own log writer, exporting what the log tests drive.
#include <string>
#include <thread>
#include <vector>

#include "common/module_unload.h"
#include "log/log.h"

#ifdef _WIN32
#define PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PROBE_EXPORT void ProbeInfo(const char* scope, const char* message) { LogInfo(scope, "%s", message); }
PROBE_EXPORT void ProbeError(const char* scope, const char* message) { LogError(scope, "%s", message); }

// Lines "<tag> t<thread> n<index> <padding>" from many threads at once.
PROBE_EXPORT void ProbeFlood(const char* tag, int threads, int lines_per_thread) {
  std::string padding(300, 'x');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([=, &padding] {
      for (int n = 0; n < lines_per_thread; ++n) LogInfo("probe", "%s t%d n%d %s", tag, t, n, padding.c_str());
    });
  }
  for (std::thread& worker : workers) worker.join();
}

DEFINE_MODULE_UNLOAD(ReleaseLogFilePath)
