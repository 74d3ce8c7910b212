// SPDX-License-Identifier: Apache-2.0
// The disk library side by side with sgdisk and sfdisk: each writes the same empty GPT,
// and then the same label with one partition, on a loop device of its own (a fresh sparse
// image, attached with partition scanning, detached and deleted afterwards).
#pragma once

#include <string>

namespace bench {

// Runs every tool and operation, and returns the report's section (Markdown). `self` is
// the path of this program, which runs the library's side as a process of its own, as
// the tools run (RunLibraryOperation). `parent`: where the temporary folder goes.
std::string CompareWithDiskTools(const std::string& self, const std::string& parent, bool* passed);

// The library's side of one operation ("label" or "partition") on `device`, whose disk
// name for the library is `disk_name`; the process's exit code.
int RunLibraryOperation(const std::string& operation, const std::string& device, const std::string& disk_name);

}  // namespace bench
