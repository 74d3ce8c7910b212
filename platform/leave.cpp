// SPDX-License-Identifier: Apache-2.0
// The count of host threads inside the library's blocking exports (platform/leave.h).
#include "platform/leave.h"

#include <chrono>
#include <mutex>
#include <new>

#include "platform/sync.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <time.h>
#endif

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

// Straight to the system: on Windows the C++ runtime's sleep and yield go through the
// POSIX thread layer, which gives the calling host thread a record (handles) that a freed
// copy of the library never gives back.
void Pause(bool yield_only) {
#ifdef _WIN32
  if (yield_only)
    SwitchToThread();
  else
    Sleep(1);
#else
  if (yield_only) {
    sched_yield();
  } else {
    timespec millisecond = {0, 1000000};
    nanosleep(&millisecond, nullptr);
  }
#endif
}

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
    Pause(true);
  }
}

bool MayServe(const Departure* departure) { return !departure->spare; }

// Decimal by hand: the C runtime's formatting is more than this needs (and on Windows it
// may reach the POSIX thread layer's per-thread records).
void WriteDecimal(int value, char* text) {
  char digits[12];
  int count = 0;
  long long rest = value < 0 ? -static_cast<long long>(value) : value;
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (value < 0) *text++ = '-';
  while (count > 0) *text++ = digits[--count];
  *text = '\0';
}

Departure* HostThreadLeaving(Departure* departure, int result) {
  std::lock_guard<Mutex> lock(g_lock);
  WriteDecimal(result, departure->text);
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
    Pause(false);
  }
}

}  // namespace platform
