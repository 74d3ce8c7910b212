// SPDX-License-Identifier: Apache-2.0
// Counts the system calls a process makes, all its threads and children together, with
// a perf counter on the kernel's raw_syscalls:sys_enter tracepoint (inherited by every
// thread and process started after it opens). Counting in the kernel leaves the calls
// themselves untouched, unlike strace, which stops the process at each one. Needs root
// or perf_event_paranoid <= -1, and tracefs mounted somewhere (for the tracepoint's id).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace bench {

class SyscallCounter {
 public:
  SyscallCounter() = default;
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  // Counts the calls of `pid` (0: this process) from now on; `filter` is a tracepoint
  // filter on the call's number ("id == 74 || id == 75"), empty for every call.
  bool Open(pid_t pid, const std::string& filter, std::string* error);
  bool opened() const { return fd_ >= 0; }
  // The calls counted so far, or 0 if the counter is not open.
  uint64_t Read() const;

 private:
  int fd_ = -1;
};

}  // namespace bench
