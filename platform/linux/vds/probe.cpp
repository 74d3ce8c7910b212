// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/vds/probe.h"

#include <blkid.h>

#include <cstring>
#include <memory>

namespace linux_vds {
namespace {

// Asks libblkid's superblock probing which file system a device holds and answers an empty string
// for every other outcome. A unique_ptr owns the probe, and this deleter frees it on each way out.
struct ProbeFree {
  void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};

std::string Value(blkid_probe probe, const char* name) {
  const char* data = nullptr;
  // The text belongs to the probe, so it is copied into a string before the probe is freed.
  return blkid_probe_lookup_value(probe, name, &data, nullptr) == 0 && data ? data : "";
}

}  // namespace

std::string ProbeFileSystem(const std::string& device_path) {
  std::unique_ptr<blkid_struct_probe, ProbeFree> probe(blkid_new_probe_from_filename(device_path.c_str()));
  if (!probe) return "";
  blkid_probe_enable_partitions(probe.get(), 0);
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
  if (blkid_do_safeprobe(probe.get()) != 0) return "";  // nothing found, ambiguous, or unreadable
  return Value(probe.get(), "USAGE") == "filesystem" ? Value(probe.get(), "TYPE") : "";
}

}  // namespace linux_vds
