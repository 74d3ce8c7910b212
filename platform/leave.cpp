// SPDX-License-Identifier: Apache-2.0
// The count of host threads inside the library's blocking exports (platform/leave.h).
#include "platform/leave.h"

#include <chrono>
#include <mutex>
#include <new>

#include "platform/sync.h"
#include "platform/thread_sanitizer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>
#endif


namespace platform {
namespace {

static_assert(std::atomic<char*>::is_always_lock_free, "the C library stores into it as a plain pointer");

// What `departed` holds in a record nobody has used yet (any non-null pointer counts as left).
char g_unused_mark = 0;

// The records a thread takes without a lock, each on a cache line of its own: two threads
// of one host in the exports at once do not pass a line between them at every call.
constexpr int kSlots = 64;
struct alignas(64) Slot {
  Departure record{{}, {&g_unused_mark}, nullptr, nullptr, false};
};
Slot g_slots[kSlots];

constexpr int kSpares = 4;
Departure g_spares[kSpares] = {
    {{}, {&g_unused_mark}, nullptr, nullptr, true},
    {{}, {&g_unused_mark}, nullptr, nullptr, true},
    {{}, {&g_unused_mark}, nullptr, nullptr, true},
    {{}, {&g_unused_mark}, nullptr, nullptr, true},
};

// The allocated records, for threads beyond the slots. Guarded by g_lock, which also keeps
// the wait's freeing apart from a thread that walks the list.
Mutex g_lock;
Departure* g_allocated = nullptr;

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

#ifndef _WIN32
void ClearCancelMarks() {
  for (Slot& slot : g_slots) sem_init(&slot.record.cancelled, 0, 0);
  for (Departure& spare : g_spares) sem_init(&spare.cancelled, 0, 0);
}

// Its value is the `cancelled` of a record whose thread is being cancelled; the C library
// posts it at the thread's exit, after the unwind. Made at load, deleted at the unload
// (static destruction, after the unload hook has waited for the threads).
struct CancelKey {
  pthread_key_t key;
  bool made;
  CancelKey() {
    ClearCancelMarks();
    // sem_post(sem_t*) called as a destructor, void(*)(void*): the same call on every ABI.
    made = pthread_key_create(&key, reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&sem_post))) == 0;
  }
  ~CancelKey() {
    if (made) pthread_key_delete(key);
  }
};
CancelKey g_cancel_key;

// A record whose cancelled thread has exited becomes free: its telling is the post.
bool LeftByCancel(Departure& record) {
  if (sem_trywait(&record.cancelled) != 0) return false;
  record.departed.store(&g_unused_mark, std::memory_order_release);
  return true;
}
#else
void ClearCancelMarks() {}
bool LeftByCancel(Departure&) { return false; }
#endif

bool HasLeft(Departure& record) {
  return record.departed.load(std::memory_order_acquire) != nullptr || LeftByCancel(record);
}

// Takes the record if its last user has left: the one who turns `departed` from its end
// pointer to null has it. The acquire orders the last user's writes before this one's.
bool Take(Departure& record) {
  char* mark = record.departed.load(std::memory_order_relaxed);
  return mark &&
         record.departed.compare_exchange_strong(mark, nullptr, std::memory_order_acquire, std::memory_order_relaxed);
}

Departure* TakeSlot() {
  for (Slot& slot : g_slots)
    if (Take(slot.record)) return &slot.record;
  return nullptr;
}

Departure* Allocate() {
  Departure* record = new (std::nothrow) Departure{{}, {nullptr}, nullptr, g_allocated, false};
  if (!record) return nullptr;
#ifndef _WIN32
  sem_init(&record->cancelled, 0, 0);
#endif
  g_allocated = record;
  return record;
}

// Past the lock-free entry: a slot or an allocated record freed by its cancelled thread's
// exit or by its last user, a new record, or a spare; null if none. Under g_lock.
Departure* TakeBeyondTheSlots() {
  for (Slot& slot : g_slots) {
    LeftByCancel(slot.record);
    if (Take(slot.record)) return &slot.record;
  }
  for (Departure* record = g_allocated; record; record = record->next) {
    LeftByCancel(*record);
    if (Take(*record)) return record;
  }
  if (Departure* record = Allocate()) return record;
  for (Departure& spare : g_spares) {
    LeftByCancel(spare);
    if (Take(spare)) return &spare;
  }
  return nullptr;
}

bool AllHaveLeft() {
  for (Slot& slot : g_slots)
    if (!HasLeft(slot.record)) return false;
  for (Departure& spare : g_spares)
    if (!HasLeft(spare)) return false;
  for (Departure* record = g_allocated; record; record = record->next)
    if (!HasLeft(*record)) return false;
  return true;
}

// Makes the record's writes visible before the C library's store of the end pointer.
// ThreadSanitizer sees neither that store nor fences, so it is told of a release on
// `departed`, which the next taker and the wait acquire.
void ReleaseBeforeTheTelling(Departure* departure) {
#ifdef PLATFORM_THREAD_SANITIZER
  __tsan_release(&departure->departed);
#else
  (void)departure;
  std::atomic_thread_fence(std::memory_order_release);
#endif
}

// Out of line: the common entry is a slot taken at once.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
Departure* EnterBeyondTheSlots() {
  for (;;) {
    if (Departure* record = TakeSlot()) return record;
    {
      std::lock_guard<Mutex> lock(g_lock);
      if (Departure* record = TakeBeyondTheSlots()) return record;
    }
    // Every spare is with a thread that is refusing and about to leave.
    Pause(true);
  }
}

}  // namespace

Departure* HostThreadEntering() {
  if (Departure* record = TakeSlot()) return record;
  return EnterBeyondTheSlots();
}

// The digits from the last one back, so the text needs no second pass; at most six and a
// sign fit before the text's final '\0'.
Departure* HostThreadLeaving(Departure* departure, int result) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static_assert(sizeof(kDigits) - 1 == kDepartureBase, "a digit for every value below the base");
  char* text = departure->text + sizeof(departure->text) - 1;
  unsigned magnitude = result < 0 ? 0u - static_cast<unsigned>(result) : static_cast<unsigned>(result);
  for (; magnitude != 0; magnitude /= kDepartureBase) *--text = kDigits[magnitude % kDepartureBase];
  if (result < 0) *--text = '-';
  departure->digits = text;
  ReleaseBeforeTheTelling(departure);
  return departure;
}

// Without the key's value (no memory for it) the record stays inside, and the unload waits
// out its bound for it, as for a thread that does not come back.
void HostThreadCancelled(Departure* departure) {
#ifdef _WIN32
  (void)departure;
#else
  if (g_cancel_key.made) pthread_setspecific(g_cancel_key.key, &departure->cancelled);
#endif
}

void ForgetHostThreads() {
  for (Slot& slot : g_slots) slot.record.departed.store(&g_unused_mark, std::memory_order_relaxed);
  for (Departure& spare : g_spares) spare.departed.store(&g_unused_mark, std::memory_order_relaxed);
  ClearCancelMarks();
  g_allocated = nullptr;
  new (&g_lock) Mutex();
}

bool WaitForHostThreadsToLeave(std::uint32_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<Mutex> lock(g_lock);
      if (AllHaveLeft()) {
        for (Departure *record = g_allocated, *next; record; record = next) {
          next = record->next;
          delete record;
        }
        g_allocated = nullptr;
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Pause(false);
  }
}

}  // namespace platform
