// SPDX-License-Identifier: Apache-2.0
// The disk library's cost. As root, side by side with sgdisk and sfdisk on loop devices
// that it attaches to its own images and detaches again (disk_tools.h); then
// InitializeDisk alone on sparse image files of 1 GiB and 1 TiB: its time, the bytes it
// hands to write calls, and the blocks the image holds before and after. Every image is
// in a fresh temporary folder, removed afterwards; no other device is touched.
//   tivolan_bench [--out FOLDER] [--dir TEMP-PARENT]
// Writes FOLDER/disk.md (default: the current folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/disk_tools.h"
#include "bench/image_folder.h"
#include "tivolan.h"
#include "host/host_support.h"
#include "host/stats.h"

namespace {

using bench::ImageFolder;

const uint64_t kGiB = 1ull << 30;
const uint64_t kMiB = 1ull << 20;

// Bytes this process has handed to write calls so far, and how many calls (/proc/self/io).
struct WriteCounters {
  uint64_t bytes = 0, calls = 0;
};

// The file holds lines such as "wchar: 1234", so each pass reads a name, with its colon, and a
// number. The counters are running totals for the process, so a caller needs the difference of two
// readings. If the file cannot be opened, both stay 0.
WriteCounters ReadWriteCounters() {
  std::ifstream io("/proc/self/io");
  WriteCounters counters;
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") counters.bytes = value;
    if (name == "syscw:") counters.calls = value;
  }
  return counters;
}

uint64_t AllocatedBytes(int fd) {
  // File systems may delay choosing blocks until data is written back, so without this flush
  // st_blocks could miss recent writes.
  fsync(fd);
  struct stat status = {};
  fstat(fd, &status);
  // st_blocks counts units of 512 bytes whatever the file system's own block size is: 8 units are
  // 4096 bytes.
  return static_cast<uint64_t>(status.st_blocks) * 512;
}

// One run, which becomes one row of the table. An empty error means success; if the image could
// not be made, the time and the counters keep their zeros.
struct DiskMeasurement {
  uint64_t disk_size = 0;
  int32_t style = 0;
  std::string error;
  double milliseconds = 0;
  WriteCounters written;
  uint64_t allocated_before = 0, allocated_after = 0;
};

// Makes one new image, runs the function on it once and removes it. Failures come back in the
// result's error, so the caller still gets a row for each run.
DiskMeasurement Measure(decltype(&InitializeDisk) initialize_disk, const ImageFolder& folder, uint64_t disk_size,
                        int32_t style) {
  DiskMeasurement m;
  m.disk_size = disk_size;
  m.style = style;
  std::string path = folder.ImagePath();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Extending the file with ftruncate only sets its length and leaves a hole, so even the 1 TiB
  // image takes up almost no space before the call.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(disk_size)) != 0) {
    m.error = std::string("cannot make the sparse image: ") + std::strerror(errno);
  } else {
    m.allocated_before = AllocatedBytes(fd);
    // The counters are read outside the two clock readings, so the work of reading /proc is not
    // part of the time. The flush in AllocatedBytes is kept out of both the time and the counters
    // by its place before and after them.
    WriteCounters before = ReadWriteCounters();
    uint64_t started = NowNs();
    int result = initialize_disk(TivolanHandleFromFd(fd), style);
    m.milliseconds = static_cast<double>(NowNs() - started) / 1e6;
    WriteCounters after = ReadWriteCounters();
    m.written = {after.bytes - before.bytes, after.calls - before.calls};
    m.allocated_after = AllocatedBytes(fd);
    // Zero from the call means failure. The figures already taken are kept, so the row shows them
    // beside the error.
    if (!result) m.error = "InitializeDisk failed (see " + host::LogFilePath() + ")";
  }
  if (fd >= 0) close(fd);
  unlink(path.c_str());
  return m;
}

// Picks the unit by size: 1024 GiB prints as "1 TiB", 1 GiB as "1 GiB", and everything smaller in
// KiB, so 17408 bytes print as "17.0 KiB" and nothing allocated as "0.0 KiB".
std::string SizeText(uint64_t bytes) {
  char text[32];
  if (bytes >= 1024 * kGiB) std::snprintf(text, sizeof(text), "%.0f TiB", bytes / (1024.0 * kGiB));
  else if (bytes >= kGiB) std::snprintf(text, sizeof(text), "%.0f GiB", bytes / static_cast<double>(kGiB));
  else std::snprintf(text, sizeof(text), "%.1f KiB", bytes / 1024.0);
  return text;
}

std::string Report(const std::vector<DiskMeasurement>& measurements, const std::string& note) {
  std::ostringstream out;
  out << "## InitializeDisk on sparse images\n\n"
      << "Each image is a fresh sparse file of the\n"
      << "given size; the bytes written are what this process handed to write calls during the call\n"
      << "(`wchar` of /proc/self/io, log lines included), the allocation is the image's blocks after `fsync`.\n\n";
  if (!note.empty()) out << note << "\n\n";
  out << "| image | style | time ms | bytes written | write calls | allocated before | allocated after | result |\n"
      << "|---|---|---:|---:|---:|---:|---:|---|\n";
  // Starts false for an empty list, so that a report without runs cannot claim the target was met.
  bool all_small = !measurements.empty();
  for (const DiskMeasurement& m : measurements) {
    char time[32];
    std::snprintf(time, sizeof(time), "%.2f", m.milliseconds);
    out << "| " << SizeText(m.disk_size) << " | " << (m.style == 0 ? "MBR" : "GPT") << " | " << time << " | "
        << m.written.bytes << " | " << m.written.calls << " | " << SizeText(m.allocated_before) << " | "
        << SizeText(m.allocated_after) << " | " << (m.error.empty() ? "ok" : m.error) << " |\n";
    // One run is enough to miss the target: by an error, by 1 MiB or more written, or by 1 MiB or
    // more allocated. A failed run therefore counts as a miss however little it wrote.
    all_small = all_small && m.error.empty() && m.written.bytes < kMiB && m.allocated_after < kMiB;
  }
  out << "\nTarget (measured, not asserted): InitializeDisk writes under 1 MiB whatever the disk's size: "
      << (all_small ? "met" : measurements.empty() ? "not measured" : "**missed**") << ".\n";
  return out.str();
}

std::string SelfPath() {
  // readlink adds no terminating zero, so the string is built from the returned length.
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : "tivolan_bench";
}

}  // namespace

int main(int argc, char** argv) {
  // This mode does one library operation and exits with its result, so it is handled before the
  // options and writes no report. It needs exactly three arguments after the flag.
  if (argc == 5 && std::strcmp(argv[1], "--run-library") == 0) return bench::RunLibraryOperation(argv[2], argv[3], argv[4]);
  std::string out = ".", parent = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    else if (std::strcmp(argv[i], "--dir") == 0) parent = argv[i + 1];
  }
  std::string error;
  decltype(&InitializeDisk) initialize_disk = nullptr;
  std::unique_ptr<DynamicLibrary> library = host::LoadProjectLibrary("tivolan", &error);
  std::vector<DiskMeasurement> measurements;
  ImageFolder folder(parent);
  // The folder is checked only once the library and its export were found, so an earlier error is
  // not overwritten by this one.
  if (library && host::GetExport(*library, "InitializeDisk", &initialize_disk, &error) && !folder.created())
    error = "cannot make a temporary folder in " + parent;
  // Four runs in this order: 1 GiB as MBR and GPT, then 1 TiB as MBR and GPT. Comparing the sizes
  // shows whether the bytes written grow with the disk.
  if (initialize_disk && folder.created())
    for (uint64_t size : {kGiB, 1024 * kGiB})
      for (int32_t style : {0, 1}) measurements.push_back(Measure(initialize_disk, folder, size, style));
  std::string note = measurements.empty() ? "Not measured: " + error + "." : "";
  bool compared = getuid() == 0;
  std::string report = "# Disk library: time, CPU and writes\n\nWritten by `bench/tivolan_bench` (run `sh "
                       "scripts/bench.sh`).\n\n";
  // The flag goes in by address, so the comparison can report back through it, and the exit code
  // below depends on what it then holds.
  if (compared) report += bench::CompareWithDiskTools(SelfPath(), parent, &compared) + "\n";
  else report += "Not compared with sgdisk and sfdisk: loop devices need root.\n\n";
  report += Report(measurements, note);
  std::fputs(report.c_str(), stdout);
  std::ofstream(out + "/disk.md") << report;
  // Without root the skipped comparison does not count as a failure; as root it must have left the
  // flag true. A missed size target shows in the report only and leaves the exit code alone.
  bool passed = !measurements.empty() && (compared || getuid() != 0);
  for (const DiskMeasurement& m : measurements) passed = passed && m.error.empty();
  return passed ? 0 : 1;
}
