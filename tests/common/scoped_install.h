// SPDX-License-Identifier: Apache-2.0
// Installs a copy of a platform table for as long as the object lives, then puts the
// system's back: the one way the tests replace a seam (platform/seam.h).
#pragma once

#include "platform/seam.h"

namespace test_support {

template <typename Table>
class ScopedInstall {
 public:
  explicit ScopedInstall(const Table& table) : table_(table) { platform::Seam<Table>::Install(&table_); }
  ~ScopedInstall() { platform::Seam<Table>::Install(nullptr); }
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

 private:
  Table table_;
};

}  // namespace test_support
