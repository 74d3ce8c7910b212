// SPDX-License-Identifier: Apache-2.0
// The slim locks, condition variables and pause of platform/sync.h.
#include "platform/sync.h"

#include <windows.h>

namespace platform {
namespace {

// Both are one pointer that the system's initialiser sets to zero (SRWLOCK_INIT,
// CONDITION_VARIABLE_INIT), which the contract's members start as.
static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) == alignof(void*), "SRWLOCK");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*) && alignof(CONDITION_VARIABLE) == alignof(void*),
              "CONDITION_VARIABLE");

SRWLOCK* SlimLock(void** lock) { return reinterpret_cast<SRWLOCK*>(lock); }

}  // namespace

void Mutex::lock() { AcquireSRWLockExclusive(SlimLock(&lock_)); }
void Mutex::unlock() { ReleaseSRWLockExclusive(SlimLock(&lock_)); }
void Mutex::lock_shared() { AcquireSRWLockShared(SlimLock(&lock_)); }
void Mutex::unlock_shared() { ReleaseSRWLockShared(SlimLock(&lock_)); }

void ConditionVariable::notify_all() { WakeAllConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(&condition_)); }

void ConditionVariable::WaitAtMost(Mutex& held, std::chrono::milliseconds bound) {
  SleepConditionVariableSRW(reinterpret_cast<CONDITION_VARIABLE*>(&condition_), SlimLock(&held.lock_),
                            static_cast<DWORD>(bound.count()), 0);
}

void SleepFor(std::chrono::milliseconds pause) { Sleep(static_cast<DWORD>(pause.count())); }

}  // namespace platform
