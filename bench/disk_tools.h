// SPDX-License-Identifier: Apache-2.0
// The disk library side by side with sgdisk and sfdisk: each writes the same empty GPT,
// and then the same label with one partition, on a loop device of its own (a fresh sparse
// image, attached with partition scanning, detached and deleted afterwards); and one
// creation beside few and many other loop devices that the benchmark attaches itself.
#pragma once

#include <string>

namespace bench {

// Runs every tool and operation, and returns the report's section (Markdown). `self` is
// the path of this program, which runs the library's side as a process of its own, as
// the tools run (RunLibraryOperation). `parent`: where the temporary folder goes.
std::string CompareWithDiskTools(const std::string& self, const std::string& parent, bool* passed);

// The library's side of one operation on `device`, named `disk_name` for the library:
// "label" (InitializeDisk), "partition" (that, then VDSCreatePartition) or "create"
// (VDSCreatePartition alone, on a device that holds a GPT); the process's exit code.
int RunLibraryOperation(const std::string& operation, const std::string& device, const std::string& disk_name);

}  // namespace bench
