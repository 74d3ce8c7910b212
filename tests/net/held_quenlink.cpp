// SPDX-License-Identifier: Apache-2.0
// A copy of the network library for the unload tests: its host threads can be held back at
// their first and last step in a blocking export, the test learns when one is inside, its
// unload's bound can be shortened, and it counts the Windows Sockets starts it has open.
#include <atomic>

#include "common/export.h"
#include "net/sockets.h"

namespace {

std::atomic<void (*)()> g_first_step{nullptr}, g_last_step{nullptr};
std::atomic<int> g_open_starts{0};  // Windows Sockets starts made through the table and not ended

int CountedStartup(WORD version, WSADATA* data) {
  int result = platform::OsNetApi().WSAStartup(version, data);
  if (result == 0) ++g_open_starts;
  return result;
}

int CountedCleanup() {
  int result = platform::OsNetApi().WSACleanup();
  if (result == 0) --g_open_starts;
  return result;
}

void FirstStep() {
  if (void (*hook)() = g_first_step.load()) hook();
}

void LastStep() {
  if (void (*hook)() = g_last_step.load()) hook();
}

platform::NetApi HeldNetApi() {
  platform::NetApi api = platform::OsNetApi();
  api.HostThreadFirstStep = FirstStep;
  api.HostThreadLastStep = LastStep;
  api.WSAStartup = CountedStartup;
  api.WSACleanup = CountedCleanup;
  return api;
}

platform::NetApi g_api = HeldNetApi();

struct Installer {
  Installer() { platform::Seam<platform::NetApi>::Install(&g_api); }
} g_installer;

}  // namespace

LIBRARY_EXPORT void HeldQuenlinkSetFirstStep(void (*hook)()) { g_first_step = hook; }
LIBRARY_EXPORT int HeldQuenlinkOpenStarts() { return g_open_starts.load(); }
LIBRARY_EXPORT void HeldQuenlinkSetLastStep(void (*hook)()) { g_last_step = hook; }
// Called before the unload, on the thread that unloads.
LIBRARY_EXPORT void HeldQuenlinkSetUnloadWait(unsigned ms) { g_api.unload_wait_ms = ms; }
