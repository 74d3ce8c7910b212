// SPDX-License-Identifier: Apache-2.0
// A copy of the network library for the unload tests: its host threads can be held back at
// their last step in a blocking export, the test learns when one is inside, and its
// unload's bound can be shortened.
#include <atomic>

#include "common/export.h"
#include "net/sockets.h"

namespace {

std::atomic<void (*)()> g_first_step{nullptr}, g_last_step{nullptr};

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
  return api;
}

platform::NetApi g_api = HeldNetApi();

struct Installer {
  Installer() { platform::Seam<platform::NetApi>::Install(&g_api); }
} g_installer;

}  // namespace

LIBRARY_EXPORT void HeldQuenlinkSetFirstStep(void (*hook)()) { g_first_step = hook; }
LIBRARY_EXPORT void HeldQuenlinkSetLastStep(void (*hook)()) { g_last_step = hook; }
// Called before the unload, on the thread that unloads.
LIBRARY_EXPORT void HeldQuenlinkSetUnloadWait(unsigned ms) { g_api.unload_wait_ms = ms; }
