// SPDX-License-Identifier: Apache-2.0
// The count of host threads inside the library's blocking exports (platform/leave.h).
#include "platform/leave.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "platform/sync.h"

namespace platform {
namespace {

static_assert(std::atomic<char*>::is_always_lock_free, "the C library stores into it as a plain pointer");

// What `departed` holds in a record nobody uses (any non-null pointer counts as left).
char g_unused_mark = 0;

constexpr int kSpares = 4;
Departure g_spares[kSpares] = {
    {{}, {&g_unused_mark}, &g_spares[1], true},
    {{}, {&g_unused_mark}, &g_spares[2], true},
    {{}, {&g_unused_mark}, &g_spares[3], true},
    {{}, {&g_unused_mark}, nullptr, true},
};

// Every record ever handed out: the spares, then the allocated ones. Guarded by g_lock;
// the text is written under it too, so the wait that frees a record is ordered after it.
Mutex g_lock;
Departure* g_records = &g_spares[0];

bool HasLeft(const Departure& record) { return record.departed.load(std::memory_order_acquire) != nullptr; }

// A record whose last user has left, allocated ones first; null if none. The caller holds g_lock.
Departure* FindUnused(bool spare) {
  for (Departure* record = g_records; record; record = record->next)
    if (record->spare == spare && HasLeft(*record)) return record;
  return nullptr;
}

Departure* Allocate() {
  Departure* record = new (std::nothrow) Departure{{}, {nullptr}, nullptr, false};
  if (!record) return nullptr;
  // After the spares: they stay at the head for good.
  record->next = g_spares[kSpares - 1].next;
  g_spares[kSpares - 1].next = record;
  return record;
}

}  // namespace

Departure* HostThreadEntering() {
  for (;;) {
    {
      std::lock_guard<Mutex> lock(g_lock);
      Departure* record = FindUnused(false);
      if (!record) record = Allocate();
      if (!record) record = FindUnused(true);
      if (record) {
        record->departed.store(nullptr, std::memory_order_relaxed);
        return record;
      }
    }
    // Every spare is with a thread that is refusing and about to leave.
    std::this_thread::yield();
  }
}

bool MayServe(const Departure* departure) { return !departure->spare; }

Departure* HostThreadLeaving(Departure* departure, int result) {
  std::lock_guard<Mutex> lock(g_lock);
  std::snprintf(departure->text, sizeof(departure->text), "%d", result);
  return departure;
}

bool WaitForHostThreadsToLeave(std::uint32_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<Mutex> lock(g_lock);
      bool all_left = true;
      for (Departure* record = g_records; record && all_left; record = record->next) all_left = HasLeft(*record);
      if (all_left) {
        for (Departure *record = g_spares[kSpares - 1].next, *next; record; record = next) {
          next = record->next;
          delete record;
        }
        g_spares[kSpares - 1].next = nullptr;
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace platform
