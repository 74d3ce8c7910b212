// SPDX-License-Identifier: Apache-2.0
// The disks the scripted Tivolan library reports, known to both sides: the library that
// fills the host's map and the host test that checks and frees what it made.
#pragma once

#include <string>

namespace scripted_disks {

// Long enough that every key and name lives on the heap of the module that made it.
inline std::string Serial(int round, int index) {
  return "SCRIPTED-SERIAL-NUMBER-ROUND-" + std::to_string(round) + "-DISK-" + std::to_string(index);
}

inline unsigned long Number(int index) { return 100 + static_cast<unsigned long>(index); }

}  // namespace scripted_disks
