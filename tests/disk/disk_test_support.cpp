// SPDX-License-Identifier: Apache-2.0
#include "tests/disk/disk_test_support.h"

#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/common/test_support.h"
#endif

namespace disk_test {

// Creates blank images and opens them as host handles, so a test can pass a real file or device to
// the code it exercises. On Linux it also runs shell commands, talks to a child process over pipes
// and attaches loop devices through RunCommand. Each class acquires in its constructor and
// releases in its destructor; a failed step leaves a sentinel that the state queries report and
// the destructors check.
void MakeImage(const std::string& path, uint64_t size) {
  // Truncating first drops old content, so the resize below yields only zeros even when the path
  // is reused.
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  std::filesystem::resize_file(path, size);
}

#ifdef _WIN32
OpenedFile::OpenedFile(const std::string& path, bool writable)
    : handle_(CreateFileA(path.c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0), FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr)) {}
OpenedFile::~OpenedFile() {
  if (valid()) CloseHandle(handle_);
}
bool OpenedFile::valid() const { return handle_ != INVALID_HANDLE_VALUE; }
#else
OpenedFile::OpenedFile(const std::string& path, bool writable)
    : handle_(TivolanHandleFromFd(open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC))) {}
OpenedFile::~OpenedFile() {
  if (valid()) close(TivolanFdFromHandle(handle_));
}
bool OpenedFile::valid() const { return TivolanFdFromHandle(handle_) >= 0; }

bool IsRoot() { return geteuid() == 0; }

PipedChild::PipedChild(std::vector<std::string> args) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which stay alive until the child has called execv.
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    // Reached only if execv fails; started() is still true then, and the child's exit shows up as
    // end of input in ReadLine.
    _exit(127);
  }
  // Were the parent to keep the write end of from_child, ReadLine would never see the end of the
  // child's output.
  close(to_child[0]);
  close(from_child[1]);
  to_ = to_child[1];
  from_ = fdopen(from_child[0], "r");
}

PipedChild::~PipedChild() {
  // Closing both pipes before waiting gives a child blocked on reading its end of input, and one
  // blocked on writing an error, so waitpid need not hang.
  if (to_ >= 0) close(to_);
  if (from_) fclose(from_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

bool PipedChild::Write(const std::string& bytes) {
  return to_ >= 0 && write(to_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string PipedChild::ReadLine() {
  std::string text;
  char buffer[4096];
  // A line longer than the buffer arrives in pieces, joined until the newline.
  while (from_ && std::fgets(buffer, sizeof(buffer), from_)) {
    text += buffer;
    if (text.back() == '\n') {
      text.pop_back();
      break;
    }
  }
  return text;
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result = {-1, ""};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

HeldKernelPartition::HeldKernelPartition(const std::string& loop_name, int number) {
  std::ifstream address("/sys/block/" + loop_name + "/" + loop_name + "p" + std::to_string(number) + "/dev");
  unsigned major_number = 0, minor_number = 0;
  char colon = 0;
  // The file reads like "259:7", giving major 259 and minor 7.
  if (!(address >> major_number >> colon >> minor_number) || colon != ':') return;
  test_support::TempDir folder;
  std::string node = test_support::JoinPath(folder.path(), "node");
  if (mknod(node.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number)) == 0)
    fd_ = open(node.c_str(), O_RDONLY | O_CLOEXEC);
}

HeldKernelPartition::~HeldKernelPartition() {
  if (fd_ >= 0) close(fd_);
}

LoopDevice::LoopDevice(const std::string& image, bool scan_partitions, unsigned sector_size, const std::string& more) {
  std::string options = scan_partitions ? "-P " : "";
  if (sector_size != 0) options += "-b " + std::to_string(sector_size) + " ";
  if (!more.empty()) options += more + " ";
  CommandResult attach = RunCommand("losetup -f --show " + options + "'" + image + "'");
  // Output includes stderr, so a warning printed ahead of the path leaves the object unattached.
  if (attach.exit_code == 0 && attach.output.rfind("/dev/", 0) == 0)
    path_ = attach.output.substr(0, attach.output.find('\n'));
}

LoopDevice::~LoopDevice() {
  if (attached()) RunCommand("losetup -d " + path_);
}

// With no path, rfind gives npos, which wraps to 0, so the name is empty.
std::string LoopDevice::name() const { return path_.substr(path_.rfind('/') + 1); }
#endif

}  // namespace disk_test
