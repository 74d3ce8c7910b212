// SPDX-License-Identifier: Apache-2.0
// What the disk tests share: image files, opening them the host's way, and on Linux
// commands with their output and loop devices the test attaches itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tivolan.h"

namespace disk_test {

// A file of `size` bytes of zeros (sparse where the file system allows), like truncate -s.
void MakeImage(const std::string& path, uint64_t size);

// The file opened by the host: read-write, or read-only. Closed when the object goes.
class OpenedFile {
 public:
  OpenedFile(const std::string& path, bool writable);
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  bool valid() const;
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

#ifndef _WIN32
bool IsRoot();

struct CommandResult {
  int exit_code;
  std::string output;  // stdout and stderr
};
CommandResult RunCommand(const std::string& command);

// A loop device attached to an image for the test's lifetime, detached in every case;
// sector_size 0 leaves the kernel's default (512).
// A program of the test's own (args[0], from beside the test) with its standard input and
// output on pipes: the test writes lines or bytes to it and reads its lines. Waited for at
// the end; started() is false when the pipes or the process could not be made.
class PipedChild {
 public:
  explicit PipedChild(std::vector<std::string> args);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  bool Write(const std::string& bytes);
  std::string ReadLine();  // without its newline; empty at the end

 private:
  int pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// A partition the kernel lists for a loop device ("loop3", number 15), held open through a
// node of the test's own (udev's may come late or never): the kernel drops no partition
// that is open. held() is false when it is not listed or could not be opened.
class HeldKernelPartition {
 public:
  HeldKernelPartition(const std::string& loop_name, int number);
  ~HeldKernelPartition();
  HeldKernelPartition(const HeldKernelPartition&) = delete;
  HeldKernelPartition& operator=(const HeldKernelPartition&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class LoopDevice {
 public:
  // `options`: more losetup options, such as "--offset N --sizelimit N".
  explicit LoopDevice(const std::string& image, bool scan_partitions = false, unsigned sector_size = 0,
                      const std::string& options = "");
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool attached() const { return !path_.empty(); }
  const std::string& path() const { return path_; }  // "/dev/loop3"
  std::string name() const;                          // "loop3"

 private:
  std::string path_;
};
#endif

}  // namespace disk_test
