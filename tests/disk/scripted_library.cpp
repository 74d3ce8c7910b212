// SPDX-License-Identifier: Apache-2.0
// Tivolan's exports over the scripted platform table, in a library of their own, so that a
// host test can have GetDiskList fill a map it owns with entries the library allocated.
#include <memory>
#include <string>

#include "common/export.h"
#include "tests/disk/scripted_disks.h"
#include "tests/fakes/fake_disk_api.h"

namespace {
std::unique_ptr<fakes::FakeDiskApi> g_script;
}

// From now on the platform reports `count` disks with the serial numbers of `round`.
LIBRARY_EXPORT void ScriptDisks(int round, int count) {
  g_script.reset();
  g_script.reset(new fakes::FakeDiskApi);
  for (int index = 0; index < count; ++index) {
    fakes::FakeDisk disk;
    std::string path = "\\\\?\\scripted-disk-" + std::to_string(index);  // opened by path: one each
    disk.path = fakes::WideString(path.begin(), path.end());
    disk.descriptor = fakes::Descriptor(scripted_disks::Serial(round, index));
    disk.number = scripted_disks::Number(index);
    g_script->disks.push_back(disk);
  }
}
