// SPDX-License-Identifier: Apache-2.0
#include "bench/syscall_counter.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {
namespace {

// The id of raw_syscalls:sys_enter from the first tracefs (or debugfs) in the mount table.
long TracepointId(std::string* error) {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, point, type;
    fields >> device >> point >> type;
    // A debugfs mount keeps the same tree one level down: one at /sys/kernel/debug gives
    // /sys/kernel/debug/tracing, while a tracefs mount point is used as it stands. Other types
    // give an empty string and are skipped.
    std::string events = type == "tracefs" ? point : type == "debugfs" ? point + "/tracing" : "";
    if (events.empty()) continue;
    std::ifstream id_file(events + "/events/raw_syscalls/sys_enter/id");
    long id = -1;
    // A mount whose id file cannot be read is passed over, so a later mount still gets its chance.
    if (id_file >> id) return id;
  }
  *error = "tracefs is not mounted (mount -t tracefs nodev /sys/kernel/tracing)";
  return -1;
}

}  // namespace

SyscallCounter::~SyscallCounter() {
  if (fd_ >= 0) close(fd_);
}

bool SyscallCounter::Open(pid_t pid, const std::string& filter, std::string* error) {
  // Being static, the id is looked up on the first call only, and later calls reuse it.
  static long id = TracepointId(error);
  if (id < 0) return false;
  perf_event_attr attr = {};
  attr.size = sizeof(attr);
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = static_cast<uint64_t>(id);
  attr.inherit = 1;
  attr.exclude_guest = 1;
  // With -1 for the CPU the counter follows the process onto whichever CPU it runs.
  fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd_ < 0) {
    *error = std::string("perf_event_open: ") + std::strerror(errno);
    return false;
  }
  // A refused filter closes the counter again, because left open it would count every call instead
  // of the chosen ones.
  if (!filter.empty() && ioctl(fd_, PERF_EVENT_IOC_SET_FILTER, filter.c_str()) != 0) {
    *error = std::string("tracepoint filter: ") + std::strerror(errno);
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

uint64_t SyscallCounter::Read() const {
  uint64_t count = 0;
  if (fd_ < 0 || read(fd_, &count, sizeof(count)) != sizeof(count)) return 0;
  return count;
}

}  // namespace bench
