// SPDX-License-Identifier: Apache-2.0
// How a host thread leaves the library, so that an unload may unmap it the moment the
// thread has said it is gone. Every export that can block is an assembler stub
// (platform/<os>/leave_<processor>.S, picked by platform/leave_asm.h):
//
//   stub:  call body            body counts the thread in (HostThreadEntering), does the
//                               work and returns HostThreadLeaving(departure, result)
//          jmp  <C library strtol>(departure->digits, &departure->departed, 36)
//
// strtol parses the result back from its text and returns it straight to the host;
// storing its end pointer into `departed` is the telling, and it comes after the last
// instruction of the library the thread runs, and after strtol's last read of the text
// (the end is known only once the text is read). So the result never depends on the
// telling, the telling cannot fail or be lost, and the count needs no descriptor or handle.
// The text is in base 36 (the fewest characters for strtol to read; upper-case letters,
// which every locale's toupper leaves alone) and 0 is the empty text, which strtol reads
// as no number: 0, its end pointer the text itself, errno untouched.
// The unload waits until every departure it handed out has its `departed` set; records
// are reused, and the allocated ones freed once all have left.
//
// A file of stubs for another processor (platform/<os>/leave_<processor>.S, named in
// platform/leave_asm.h; CMake refuses to build without one) defines the assembler macro
// HOST_THREAD_EXPORT name, body (and on Windows THREAD_EXIT name, body), each stub:
// - a global function `name` with the landing pad the build asks for (endbr64 under
//   __CET__; on arm64 `bti c` under __ARM_FEATURE_BTI_DEFAULT), exact CFI for every change
//   of the stack pointer, and .note.GNU-stack (plus the GNU property note of the features);
// - calls body with the export's arguments untouched (the register arguments only), saving
//   and restoring what the call needs (on arm64 x29/x30 on the stack: the return address
//   to the host must be back in the link register, authenticated if it was signed);
// - restores the stack to what it was at entry, puts the record's `digits` (offset 24) in
//   the first argument register, record + 16 in the second, 36 in the third (and 0 in the
//   fourth for __strtol_internal), and ends with a tail branch (arm64:
//   `b __strtol_internal`) into the C library: no instruction after it, no return anywhere
//   in the stub;
// - cmake/check-leaving.sh then finds the branch as each stub's last act.
// The writes of the record come before a release fence in HostThreadLeaving, and the C
// library's store of the end pointer after it, so a thread that takes the record next, or
// the wait that frees it, sees them done (both load `departed` with acquire); the store also
// depends on strtol's reads of the text, so even on a weakly ordered processor it becomes
// visible only after them.
//
// A host thread cancelled inside (pthread_cancel; Linux) never reaches the stub's jump: the
// C library unwinds it through the body and the stub (which carry exact CFI for that), and
// the body, on its way out, hands its record to HostThreadCancelled. The C library itself
// posts the record's `cancelled` at the thread's exit, once the unwind is done and no code
// or unwind table of the library is needed any more; the wait takes that as the telling.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#ifndef _WIN32
#include <semaphore.h>
#endif

namespace platform {

struct Departure {
  char text[16];                 // the export's result, written to end at text[15], always '\0'
  std::atomic<char*> departed;   // strtol's end pointer: null while the thread is inside
  const char* digits;            // where in `text` the result starts, strtol's first argument
  Departure* next;               // the count's list of the allocated records
  bool spare;                    // one of the few made at load, for refusals only
#ifndef _WIN32
  sem_t cancelled{};             // posted at the exit of a thread cancelled inside
#endif
};
// The stubs rely on this layout and base.
static_assert(offsetof(Departure, departed) == 16, "stubs pass &departed as strtol's end pointer");
static_assert(offsetof(Departure, digits) == 24, "stubs pass digits as strtol's text");
constexpr int kDepartureBase = 36;

// Counts the calling host thread in: without a lock in one of the records made at load
// while one is free, else in an allocated one. Never fails: when no record can be
// allocated the thread gets a spare one, made at load, and MayServe says no; it must then
// refuse with its failure result at once (the spares are few and come back as soon as it
// has left).
Departure* HostThreadEntering();
inline bool MayServe(const Departure* departure) { return !departure->spare; }
// The body's last act: writes result into the record for the stub's jump into strtol.
// Takes no lock and makes no call.
Departure* HostThreadLeaving(Departure* departure, int result);
// For a host thread that is being cancelled inside (the C library's forced unwind, which
// the body passes on): the record counts as left once the thread has exited. Windows
// unwinds no host thread out of the library: nothing there.
void HostThreadCancelled(Departure* departure);
// For a forked child, at the fork (platform/socket_api.h): the threads counted in are the
// parent's; every record counts as left, the allocated ones are forgotten (not freed) and
// the lock is made anew.
void ForgetHostThreads();
// True once every host thread counted in has left, waiting at most timeout_ms. Then the
// records are freed; otherwise they stay, for the threads still inside.
bool WaitForHostThreadsToLeave(std::uint32_t timeout_ms);

}  // namespace platform
