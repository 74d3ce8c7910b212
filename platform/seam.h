// SPDX-License-Identifier: Apache-2.0
// The one shape of every replaceable table of platform calls (the storage services, the
// sockets, the volume service's COM functions, the log writer's file calls): the core calls
// Current(), which is the system's table unless a test installed its own
// (tests/common/scoped_install.h). System() is defined once per table, beside the system's
// functions; every library has its own installed slot.
#pragma once

#include <atomic>

namespace platform {

template <typename Table>
class Seam {
 public:
  Seam() = delete;

  static const Table& System();

  static const Table& Current() {
    const Table* installed = installed_.load(std::memory_order_acquire);
    return installed ? *installed : System();
  }

  // Installs a table (it must outlive its use); null puts the system's back.
  static void Install(const Table* table) { installed_.store(table, std::memory_order_release); }

 private:
  static inline std::atomic<const Table*> installed_{nullptr};
};

}  // namespace platform
