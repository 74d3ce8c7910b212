// The cost of InitializeDisk on sparse image files of 1 GiB and 1 TiB: its time, the
// bytes it hands to write calls, and the blocks the image holds before and after. Only
// plain files in a fresh temporary folder, removed afterwards; no device is touched.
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

#include "tivolan.h"
#include "host/host_support.h"
#include "host/stats.h"

namespace {

const uint64_t kGiB = 1ull << 30;
const uint64_t kMiB = 1ull << 20;

// A fresh folder for the images; removed, with whatever image is left in it, on the way out.
class ImageFolder {
 public:
  explicit ImageFolder(const std::string& parent) {
    std::string pattern = parent + "/tivolan_bench_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
  }
  ~ImageFolder() {
    if (path_.empty()) return;
    unlink(ImagePath().c_str());
    rmdir(path_.c_str());
  }
  ImageFolder(const ImageFolder&) = delete;
  ImageFolder& operator=(const ImageFolder&) = delete;

  bool created() const { return !path_.empty(); }
  std::string ImagePath() const { return path_ + "/disk.img"; }

 private:
  std::string path_;
};

// Bytes this process has handed to write calls so far, and how many calls (/proc/self/io).
struct WriteCounters {
  uint64_t bytes = 0, calls = 0;
};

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
  fsync(fd);
  struct stat status = {};
  fstat(fd, &status);
  return static_cast<uint64_t>(status.st_blocks) * 512;
}

struct DiskMeasurement {
  uint64_t disk_size = 0;
  int32_t style = 0;
  std::string error;
  double milliseconds = 0;
  WriteCounters written;
  uint64_t allocated_before = 0, allocated_after = 0;
};

DiskMeasurement Measure(decltype(&InitializeDisk) initialize_disk, const ImageFolder& folder, uint64_t disk_size,
                        int32_t style) {
  DiskMeasurement m;
  m.disk_size = disk_size;
  m.style = style;
  std::string path = folder.ImagePath();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(disk_size)) != 0) {
    m.error = std::string("cannot make the sparse image: ") + std::strerror(errno);
  } else {
    m.allocated_before = AllocatedBytes(fd);
    WriteCounters before = ReadWriteCounters();
    uint64_t started = NowNs();
    int result = initialize_disk(TivolanHandleFromFd(fd), style);
    m.milliseconds = static_cast<double>(NowNs() - started) / 1e6;
    WriteCounters after = ReadWriteCounters();
    m.written = {after.bytes - before.bytes, after.calls - before.calls};
    m.allocated_after = AllocatedBytes(fd);
    if (!result) m.error = "InitializeDisk failed (see " + host::LogFilePath() + ")";
  }
  if (fd >= 0) close(fd);
  unlink(path.c_str());
  return m;
}

std::string SizeText(uint64_t bytes) {
  char text[32];
  if (bytes >= 1024 * kGiB) std::snprintf(text, sizeof(text), "%.0f TiB", bytes / (1024.0 * kGiB));
  else if (bytes >= kGiB) std::snprintf(text, sizeof(text), "%.0f GiB", bytes / static_cast<double>(kGiB));
  else std::snprintf(text, sizeof(text), "%.1f KiB", bytes / 1024.0);
  return text;
}

std::string Report(const std::vector<DiskMeasurement>& measurements, const std::string& note) {
  std::ostringstream out;
  out << "# InitializeDisk on sparse images\n\n"
      << "Written by `bench/tivolan_bench` (run `sh scripts/bench.sh`). Each image is a fresh sparse file of the\n"
      << "given size; the bytes written are what this process handed to write calls during the call\n"
      << "(`wchar` of /proc/self/io, log lines included), the allocation is the image's blocks after `fsync`.\n\n";
  if (!note.empty()) out << note << "\n\n";
  out << "| image | style | time ms | bytes written | write calls | allocated before | allocated after | result |\n"
      << "|---|---|---:|---:|---:|---:|---:|---|\n";
  bool all_small = !measurements.empty();
  for (const DiskMeasurement& m : measurements) {
    char time[32];
    std::snprintf(time, sizeof(time), "%.2f", m.milliseconds);
    out << "| " << SizeText(m.disk_size) << " | " << (m.style == 0 ? "MBR" : "GPT") << " | " << time << " | "
        << m.written.bytes << " | " << m.written.calls << " | " << SizeText(m.allocated_before) << " | "
        << SizeText(m.allocated_after) << " | " << (m.error.empty() ? "ok" : m.error) << " |\n";
    all_small = all_small && m.error.empty() && m.written.bytes < kMiB && m.allocated_after < kMiB;
  }
  out << "\nTarget (measured, not asserted): InitializeDisk writes under 1 MiB whatever the disk's size: "
      << (all_small ? "met" : measurements.empty() ? "not measured" : "**missed**") << ".\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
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
  if (library && host::GetExport(*library, "InitializeDisk", &initialize_disk, &error) && !folder.created())
    error = "cannot make a temporary folder in " + parent;
  if (initialize_disk && folder.created())
    for (uint64_t size : {kGiB, 1024 * kGiB})
      for (int32_t style : {0, 1}) measurements.push_back(Measure(initialize_disk, folder, size, style));
  std::string note = measurements.empty() ? "Not measured: " + error + "." : "";
  std::string report = Report(measurements, note);
  std::fputs(report.c_str(), stdout);
  std::ofstream(out + "/disk.md") << report;
  bool passed = !measurements.empty();
  for (const DiskMeasurement& m : measurements) passed = passed && m.error.empty();
  return passed ? 0 : 1;
}
