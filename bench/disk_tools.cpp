// SPDX-License-Identifier: Apache-2.0
#include "bench/disk_tools.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "bench/image_folder.h"
#include "bench/syscall_counter.h"
#include "tivolan.h"
#include "host/host_support.h"
#include "host/stats.h"

namespace bench {
namespace {

// Builds a Markdown report by running partitioning commands as child processes on loop devices and
// measuring them from outside. CompareWithDiskTools drives CompareOperation and CompareCreations;
// both give a run its own ImageFolder and LoopDevice, pass a Command to Measure and turn the
// collected ToolRuns into table rows. Child holds a process at a gate, so that Measure can attach
// its counters before the command starts. The library's side is this program started again with
// --run-library, for RunLibraryOperation. A failed run travels as text in ToolRun::error, shows in
// the result column and clears *passed, while the report is still finished.
const uint64_t kImageBytes = 1ull << 30;
// Odd, so that Median's index 5 / 2 = 2 is the true middle of the sorted runs. It must stay above
// zero, because the range lambdas dereference the least and greatest of the runs.
const int kRepeats = 5;
// The partition every tool creates: 1 MiB in, 256 MiB long, GPT basic data.
const uint64_t kPartitionOffset = 1 << 20, kPartitionBytes = 256 << 20;
// Without a partition line the script leaves an empty table.
const char kSfdiskLabel[] = "label: gpt\n";
// In 512-byte sectors: 2048 * 512 = 1 MiB and 524288 * 512 = 256 MiB, the same place as
// kPartitionOffset and kPartitionBytes. HoldsResult searches for these numbers and this type, so
// the three change together.
const char kSfdiskPartition[] = "label: gpt\nstart=2048, size=524288, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
// Has no label line, since it extends the table that Label has already written.
const char kSfdiskAppend[] = "start=2048, size=524288, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
// The other devices beside the one a creation works on: small sparse images without a table.
const uint64_t kOtherImageBytes = 16ull << 20;
// In ascending order: CompareCreations takes the first count as "few" and the last as "many".
const int kOtherCounts[] = {1, 128};
// fsync, fdatasync, sync, syncfs, sync_file_range; nanosleep, clock_nanosleep (x86-64).
const char kSyncCalls[] = "id == 74 || id == 75 || id == 162 || id == 306 || id == 277";
// Kept apart from kSyncCalls because Measure opens one counter per filter.
const char kSleepCalls[] = "id == 35 || id == 230";

// execvp looks argv[0] up in PATH, so a bare tool name is enough.
struct Command {
  std::vector<std::string> argv;
  std::string input;  // given on standard input
};

// `error` stays the first member, because failed runs are built as {"message"} with the rest left
// at zero. Those zeros go into the medians too, beside the error in the result column.
struct ToolRun {
  std::string error;
  double wall_ms = 0, cpu_ms = 0;
  uint64_t bytes_written = 0, sync_calls = 0, sleep_calls = 0;
};

// Starts `command`, its standard output captured if `capture` (else dropped, as its
// standard error always is), and holds it before exec until Release(), so that counters
// can be opened on it first.
class Child {
 public:
  // Three pipes join parent and child: standard input, standard output and the gate. If one cannot
  // be made, pid_ stays -1, which callers take as "not started".
  Child(const Command& command, bool capture) {
    int input[2], output[2], gate[2];
    if (pipe(input) != 0 || pipe(output) != 0 || pipe(gate) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], 0);
      int null = open("/dev/null", O_WRONLY);
      dup2(capture ? output[1] : null, 1);
      dup2(null, 2);
      // If the child kept its own copy of the write end, a tool that reads its input to the end
      // would wait forever.
      close(input[1]);
      close(output[0]);
      close(gate[1]);
      char byte;
      // Blocks until Release() writes its byte. If the parent closes the gate instead, read
      // returns 0 and the process leaves without running the command.
      if (read(gate[0], &byte, 1) != 1) _exit(126);
      std::vector<char*> argv;
      for (const std::string& argument : command.argv) argv.push_back(const_cast<char*>(argument.c_str()));
      // execvp finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached only if execvp failed, for example because the tool is not installed;
      // TraceSequence reads 127 that way.
      _exit(127);
    }
    close(input[0]);
    // The parent must give up its copy of the write end, or the read loop in Wait() would never
    // see end of file.
    close(output[1]);
    close(gate[0]);
    // The inputs are a few lines, well inside a pipe's buffer.
    bool written = write(input[1], command.input.data(), command.input.size()) ==
                   static_cast<ssize_t>(command.input.size());
    // Closing the write end gives the tool end of file after its script.
    close(input[1]);
    output_fd_ = output[0];
    gate_fd_ = gate[1];
    if (!written) pid_ = -1;
  }
  ~Child() {
    if (output_fd_ >= 0) close(output_fd_);
    if (gate_fd_ >= 0) close(gate_fd_);
  }

  pid_t pid() const { return pid_; }
  // One byte opens the gate, and the child goes on to exec. Without this call Wait() would block,
  // since the held child neither writes nor exits.
  void Release() {
    char byte = 'g';
    if (write(gate_fd_, &byte, 1) != 1) return;
  }
  // Reads its output to the end, waits for it; its exit code (-1 if it did not exit).
  int Wait(std::string* output, rusage* usage) {
    // The output is drained before wait4: a child blocked on a full pipe would never exit. Without
    // capture nothing arrives, and the loop ends once the last copy of the write end is closed.
    char buffer[4096];
    ssize_t count;
    while ((count = read(output_fd_, buffer, sizeof(buffer))) > 0) output->append(buffer, static_cast<size_t>(count));
    int status = 0;
    // A child ended by a signal has no exit code and gives -1. wait4 also fills `usage` with the
    // CPU time of the child and of the descendants it waited for.
    if (wait4(pid_, &status, 0, usage) != pid_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1, gate_fd_ = -1;
};

// For helper commands that are not measured, so the gate opens at once. -1 means not started or
// ended by a signal; otherwise it is the exit code, with 127 for a command that could not be
// executed.
int Run(const Command& command, std::string* output) {
  Child child(command, true);
  if (child.pid() < 0) return -1;
  child.Release();
  rusage usage = {};
  return child.Wait(output, &usage);
}

// losetup ends the device path with a newline, which must go before the path is used as an
// argument or file name.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A loop device on a fresh sparse image, with partition scanning (so the tools' re-read of
// the table works as on a disk); detached on the way out.
class LoopDevice {
 public:
  // Any failure leaves device_ empty; callers test for that, and the destructor then detaches
  // nothing.
  explicit LoopDevice(const ImageFolder& folder) {
    std::string image = folder.ImagePath();
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // ftruncate sets the length without writing data, which keeps the 1 GiB image sparse.
    bool made = fd >= 0 && ftruncate(fd, static_cast<off_t>(kImageBytes)) == 0;
    if (fd >= 0) close(fd);
    std::string output;
    if (made && Run({{"losetup", "--find", "--show", "--partscan", image}, ""}, &output) == 0)
      device_ = Trimmed(output);
  }
  ~LoopDevice() {
    std::string output;
    if (!device_.empty()) Run({{"losetup", "-d", device_}, ""}, &output);
  }
  // A copy would detach the same device a second time.
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& device() const { return device_; }
  // "/dev/loop3" gives "loop3", the directory name under /sys/class/block.
  std::string SysfsName() const { return device_.substr(device_.rfind('/') + 1); }

  // The disk library's name of the device: \\?\PhysicalDriveN, N = major * 2^20 + minor.
  std::string DiskName() const {
    // The file holds "major:minor", read as number, character, number. For "7:3" the name ends in
    // 7 * 1048576 + 3 = 7340035.
    std::ifstream numbers("/sys/class/block/" + SysfsName() + "/dev");
    unsigned major = 0, minor = 0;
    char colon;
    numbers >> major >> colon >> minor;
    // Widened before the multiplication, because a major number of 4096 or more would overflow 32
    // bits.
    return "\\\\?\\PhysicalDrive" + std::to_string(static_cast<uint64_t>(major) * 1048576 + minor);
  }

  // Bytes that reached the device so far, once what waits in the page cache is flushed.
  uint64_t BytesWritten() const {
    // The device's counter rises only when data leaves the page cache, so the flush comes before
    // the read. Measure takes the difference of two such readings.
    int fd = open(device_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
    std::ifstream stat("/sys/class/block/" + SysfsName() + "/stat");
    uint64_t field[7] = {};
    for (uint64_t& value : field) stat >> value;
    // The seventh number of the stat file counts sectors of 512 bytes, whatever the device's
    // logical block size.
    return field[6] * 512;  // sectors written
  }

 private:
  std::string device_;
};

// `count` more loop devices, each on a small sparse image of its own in one fresh folder,
// that a creation on another device has beside it; detached and deleted on the way out.
class OtherLoopDevices {
 public:
  OtherLoopDevices(const std::string& parent, int count) {
    std::string pattern = parent + "/tivolan_bench_others_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return;
    folder_ = buffer.data();
    for (int i = 0; i < count; ++i) {
      std::string image = folder_ + "/other" + std::to_string(i) + ".img";
      // Noted before the file is created, so that the destructor also removes an image whose later
      // steps failed.
      images_.push_back(image);
      int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      bool made = fd >= 0 && ftruncate(fd, static_cast<off_t>(kOtherImageBytes)) == 0;
      if (fd >= 0) close(fd);
      std::string output;
      // Stops at the first failure. devices_ is then shorter than `count`, which attached()
      // reports, and the destructor still detaches those that were made.
      if (!made || Run({{"losetup", "--find", "--show", image}, ""}, &output) != 0) return;
      devices_.push_back(Trimmed(output));
    }
  }
  ~OtherLoopDevices() {
    std::string output;
    // The order matters: devices are detached before their images are unlinked, and rmdir works
    // only on an empty folder.
    for (const std::string& device : devices_) Run({{"losetup", "-d", device}, ""}, &output);
    for (const std::string& image : images_) unlink(image.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  OtherLoopDevices(const OtherLoopDevices&) = delete;
  OtherLoopDevices& operator=(const OtherLoopDevices&) = delete;

  // Takes the wanted count again because the constructor does not keep it; a partial set counts as
  // not attached.
  bool attached(int count) const { return static_cast<int>(devices_.size()) == count; }

 private:
  std::string folder_;
  std::vector<std::string> images_, devices_;
};

// Whether the device holds what the operation asked for, as sfdisk reads it back.
bool HoldsResult(const std::string& device, bool with_partition) {
  std::string dump;
  if (Run({{"sfdisk", "--dump", device}, ""}, &dump) != 0) return false;
  // sfdisk pads its columns, so "start=        2048, size=      524288" becomes
  // "start=2048,size=524288" and one fixed string can match it.
  dump.erase(std::remove(dump.begin(), dump.end(), ' '), dump.end());
  bool partition = dump.find("start=2048,size=524288,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7") != std::string::npos;
  // The comparison works both ways: a label-only run also fails if the partition is there.
  return dump.find("label:gpt") != std::string::npos && partition == with_partition;
}

ToolRun Measure(const Command& command, const LoopDevice& loop, bool with_partition) {
  ToolRun run;
  // Read before the child exists. The flush inside also puts earlier writes, such as those of
  // Label, into the baseline rather than into this run.
  uint64_t written_before = loop.BytesWritten();
  Child child(command, false);
  // Opened while the child waits at the gate, so that calls made from the command's very start are
  // counted.
  SyscallCounter sync_calls, sleep_calls;
  std::string error;
  if (child.pid() < 0 || !sync_calls.Open(child.pid(), kSyncCalls, &error) ||
      !sleep_calls.Open(child.pid(), kSleepCalls, &error)) {
    run.error = child.pid() < 0 ? "cannot start " + command.argv[0] : error;
    if (child.pid() > 0) kill(child.pid(), SIGKILL);
    return run;
  }
  // The clock starts just before the gate opens: exec and loading of the program count, while fork
  // and opening the counters do not.
  uint64_t started = NowNs();
  child.Release();
  rusage usage = {};
  std::string output;
  int code = child.Wait(&output, &usage);
  // Taken before the second BytesWritten(), whose flush would otherwise add to the wall time.
  run.wall_ms = static_cast<double>(NowNs() - started) / 1e6;
  // 1 s and 250000 us give 1000 + 250 = 1250 ms.
  auto ms = [](const timeval& time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; };
  run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  run.sync_calls = sync_calls.Read();
  run.sleep_calls = sleep_calls.Read();
  run.bytes_written = loop.BytesWritten() - written_before;
  // The exit code is judged first; only a run that ended with 0 is checked against the table on
  // the device. A run killed by a signal reads "ended with -1".
  if (code != 0) run.error = command.argv[0] + " ended with " + std::to_string(code);
  else if (!HoldsResult(loop.device(), with_partition)) run.error = "sfdisk --dump does not show the result";
  return run;
}

// The flushes, sleeps and table re-reads of one run in their order, as strace shows them
// ("fsync x5, sleep 0.250 s, sync, BLKRRPART"); the writes between them are left out.
std::string TraceSequence(const Command& command, const ImageFolder& folder) {
  std::string log = folder.path() + "/strace.txt";
  Command traced = command;
  // strace goes in front of the unchanged command, which still gets its script on standard input.
  // -f follows child processes and puts the process id on each line; -T appends the time spent in
  // a call, which the sleep step needs.
  traced.argv.insert(traced.argv.begin(), {"strace", "-f", "-qq", "-T", "-o", log, "-e",
                                           "trace=fsync,fdatasync,sync,syncfs,sync_file_range,nanosleep,"
                                           "clock_nanosleep,ioctl"});
  std::string output;
  int code = Run(traced, &output);
  std::ifstream lines(log);
  std::vector<std::string> steps;
  std::string line;
  while (std::getline(lines, line)) {
    std::string step;
    // Matches clock_nanosleep as well, since its name ends the same way.
    if (line.find("nanosleep(") != std::string::npos) {
      double seconds = 0;
      // A line ending in "<0.250123>" gives "sleep 0.250 s": the time the call took, not the time
      // it asked for.
      std::sscanf(line.c_str() + line.rfind('<'), "<%lf>", &seconds);
      char text[32];
      std::snprintf(text, sizeof(text), "sleep %.3f s", seconds);
      step = text;
    } else if (line.find("ioctl(") != std::string::npos) {
      // Other ioctl calls leave `step` empty and are dropped below.
      if (line.find("BLKRRPART") != std::string::npos) step = "BLKRRPART";
      else if (line.find("BLKPG") != std::string::npos) step = "BLKPG";
    } else {
      size_t name_end = line.find('(');
      // Skips the process id: in "812 fsync(3) = 0" the name starts at 4 and the parenthesis is at
      // 9, which leaves "fsync".
      size_t name_start = line.find_first_not_of(' ', line.find(' '));
      if (name_end != std::string::npos && name_start < name_end) step = line.substr(name_start, name_end - name_start);
    }
    if (!step.empty()) steps.push_back(step);
  }
  unlink(log.c_str());
  // A nonzero exit with some steps is still shown, because strace passes on the exit code of the
  // traced tool.
  if (code == 127 || (code != 0 && steps.empty())) return "(not traced: strace is missing or failed)";
  std::string sequence;
  // Folds equal neighbours: fsync, fsync, sync becomes "fsync x2, sync". Moving `i` to `same`
  // skips the whole group.
  for (size_t i = 0; i < steps.size();) {
    size_t same = i;
    while (same < steps.size() && steps[same] == steps[i]) ++same;
    if (!sequence.empty()) sequence += ", ";
    sequence += steps[i] + (same - i > 1 ? " x" + std::to_string(same - i) : "");
    i = same;
  }
  return sequence.empty() ? "none" : sequence;
}

// The command is a function because the device path is known only once a run has attached its loop
// device.
struct Tool {
  std::string name;
  std::function<Command(const LoopDevice&)> command;
};

// The order here is both the order of turns and the order of rows. The lambdas capture by copy,
// since they outlive this call and its arguments. With a partition, each command must produce the
// start, size and type that HoldsResult expects.
std::vector<Tool> ToolsFor(const std::string& self, bool with_partition) {
  const char* operation = with_partition ? "partition" : "label";
  return {
      {"disk library (`InitializeDisk`" + std::string(with_partition ? ", `VDSCreatePartition`)" : ")"),
       [=](const LoopDevice& loop) {
         return Command{{self, "--run-library", operation, loop.device(), loop.DiskName()}, ""};
       }},
      {with_partition ? "`sgdisk -o -n 1:2048:+256M -t 1:0700`" : "`sgdisk -o`",
       [=](const LoopDevice& loop) {
         std::vector<std::string> argv = {"sgdisk", "-o"};
         if (with_partition) argv.insert(argv.end(), {"-n", "1:2048:+256M", "-t", "1:0700"});
         argv.push_back(loop.device());
         return Command{argv, ""};
       }},
      {"`sfdisk` (script: " + std::string(with_partition ? "label and one partition)" : "label only)"),
       [=](const LoopDevice& loop) {
         return Command{{"sfdisk", "--quiet", loop.device()}, with_partition ? kSfdiskPartition : kSfdiskLabel};
       }},
  };
}

// snprintf cuts off what does not fit, so a long result is shortened rather than written past the
// buffer.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Takes its values by copy, so sorting leaves the caller's order alone. For an even count it is
// the upper of the two middle values: {1, 2, 3, 4} gives 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Every tool once per repeat, in turns, each time on a fresh loop device; one row per tool.
void CompareOperation(const std::string& self, const std::string& parent, bool with_partition,
                      std::ostringstream& out, bool* passed) {
  std::vector<Tool> tools = ToolsFor(self, with_partition);
  std::vector<std::vector<ToolRun>> runs(tools.size());
  std::vector<std::string> sequences(tools.size());
  // Runs one pass past kRepeats: passes 0 to 4 are measured and pass 5 is traced. With the tools
  // inside the pass, a slow drift of the machine touches them all alike.
  for (int repeat = 0; repeat <= kRepeats; ++repeat)
    for (size_t i = 0; i < tools.size(); ++i) {
      // Declared before the loop device and so destroyed after it: the device is detached before
      // its image's folder goes.
      ImageFolder folder(parent);
      LoopDevice loop(folder);
      if (loop.device().empty()) {
        runs[i].push_back({"cannot attach a loop device (root needed)"});
        continue;
      }
      Command command = tools[i].command(loop);
      // The last pass, under strace, shows the order of the calls, not their cost.
      if (repeat == kRepeats) sequences[i] = TraceSequence(command, folder);
      else runs[i].push_back(Measure(command, loop, with_partition));
    }
  out << "| tool | wall ms | CPU ms | off CPU ms | bytes written | fsync-type calls | sleep calls | result |\n"
      << "|---|---:|---:|---:|---:|---:|---:|---|\n";
  for (size_t i = 0; i < tools.size(); ++i) {
    std::string error;
    std::vector<double> wall, cpu, bytes, syncs, sleeps;
    for (const ToolRun& run : runs[i]) {
      // Keeps the first error only; one failed run is enough to replace "ok" in the row.
      if (!run.error.empty() && error.empty()) error = run.error;
      wall.push_back(run.wall_ms);
      cpu.push_back(run.cpu_ms);
      bytes.push_back(static_cast<double>(run.bytes_written));
      syncs.push_back(static_cast<double>(run.sync_calls));
      sleeps.push_back(static_cast<double>(run.sleep_calls));
    }
    auto range = [](const std::vector<double>& values, const char* format) {
      // Needs at least one value, which holds because each measured pass adds one entry per tool,
      // failed or not.
      auto [low, high] = std::minmax_element(values.begin(), values.end());
      return Format(format, Median(values)) + " (" + Format(format, *low) + "–" + Format(format, *high) + ")";
    };
    // Off CPU is the difference of two medians, not the median of differences: 80.0 ms wall and
    // 12.0 ms CPU give 68.0.
    out << "| " << tools[i].name << " | " << range(wall, "%.1f") << " | " << range(cpu, "%.1f") << " | "
        << Format("%.1f", Median(wall) - Median(cpu)) << " | " << Format("%.0f", Median(bytes)) << " | "
        << Format("%.0f", Median(syncs)) << " | " << Format("%.0f", Median(sleeps)) << " | "
        << (error.empty() ? "ok" : error) << " |\n";
    *passed = *passed && error.empty();
  }
  out << "\nIn order, under `strace` (writes left out):\n\n";
  for (size_t i = 0; i < tools.size(); ++i) out << "- " << tools[i].name << ": " << sequences[i] << "\n";
}

// A GPT on the device, written by sfdisk: what a creation starts from (not measured).
bool Label(const LoopDevice& loop) {
  std::string output;
  return Run({{"sfdisk", "--quiet", loop.device()}, kSfdiskLabel}, &output) == 0;
}

struct CreationCase {
  int others = 0;
  std::vector<ToolRun> library, sfdisk;
};

// One creation on a labelled device of its own, by the library and by `sfdisk --append`
// in turns, with `others` more loop devices attached meanwhile.
CreationCase MeasureCreations(const std::string& self, const std::string& parent, int others) {
  CreationCase result;
  result.others = others;
  // Lives through all the repeats, so attaching and detaching these devices stays outside the
  // measured time.
  OtherLoopDevices other_devices(parent, others);
  for (int repeat = 0; repeat < kRepeats; ++repeat)
    for (bool library : {true, false}) {
      std::vector<ToolRun>& runs = library ? result.library : result.sfdisk;
      ImageFolder folder(parent);
      LoopDevice loop(folder);
      // If the other devices are incomplete, every run of this case gets the error, so no row
      // shows figures for a wrong count.
      if (!other_devices.attached(others) || loop.device().empty() || !Label(loop)) {
        runs.push_back({"cannot attach and label the loop devices (root needed)"});
        continue;
      }
      // The library gets the disk by its own name as well as the path, while sfdisk takes the path
      // and the partition line on its input.
      Command command = library ? Command{{self, "--run-library", "create", loop.device(), loop.DiskName()}, ""}
                                : Command{{"sfdisk", "--quiet", "--append", loop.device()}, kSfdiskAppend};
      runs.push_back(Measure(command, loop, true));
    }
  return result;
}

struct Summary {
  std::string error;
  double wall = 0, cpu = 0, syncs = 0;
};

// Failed runs stay in the medians, so callers look at `error` before they judge the numbers.
Summary Summarize(const std::vector<ToolRun>& runs) {
  Summary summary;
  std::vector<double> wall, cpu, syncs;
  for (const ToolRun& run : runs) {
    if (!run.error.empty() && summary.error.empty()) summary.error = run.error;
    wall.push_back(run.wall_ms);
    cpu.push_back(run.cpu_ms);
    syncs.push_back(static_cast<double>(run.sync_calls));
  }
  summary.wall = Median(wall);
  summary.cpu = Median(cpu);
  summary.syncs = Median(syncs);
  return summary;
}

std::string CreationRow(const std::string& tool, int others, const std::vector<ToolRun>& runs) {
  std::vector<double> wall, cpu;
  for (const ToolRun& run : runs) {
    wall.push_back(run.wall_ms);
    cpu.push_back(run.cpu_ms);
  }
  auto range = [](const std::vector<double>& values) {
    // MeasureCreations adds an entry for each repeat even on failure, so the range is never empty
    // here.
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    return Format("%.1f", Median(values)) + " (" + Format("%.1f", *low) + "–" + Format("%.1f", *high) + ")";
  };
  Summary summary = Summarize(runs);
  return "| " + tool + " | " + std::to_string(others) + " | " + range(wall) + " | " + range(cpu) + " | " +
         Format("%.0f", summary.syncs) + " | " + (summary.error.empty() ? "ok" : summary.error) + " |\n";
}

void CompareCreations(const std::string& self, const std::string& parent, std::ostringstream& out, bool* passed) {
  std::vector<CreationCase> cases;
  for (int others : kOtherCounts) cases.push_back(MeasureCreations(self, parent, others));
  out << "| tool | other loop devices | wall ms | CPU ms | fsync-type calls | result |\n"
      << "|---|---:|---:|---:|---:|---|\n";
  for (const CreationCase& c : cases) out << CreationRow("disk library (`VDSCreatePartition`)", c.others, c.library);
  for (const CreationCase& c : cases) out << CreationRow("`sfdisk --append`", c.others, c.sfdisk);
  Summary few = Summarize(cases.front().library), many = Summarize(cases.back().library);
  bool ok = few.error.empty() && many.error.empty();
  // With 40 ms beside the fewest devices, up to 60 ms beside the most still meets the target. A
  // failed library run counts as missed.
  bool flat = ok && many.wall <= 1.5 * few.wall && many.cpu <= 1.5 * few.cpu;
  bool below = ok;
  // Every count has to pass for `below` to hold. Missed targets change only the text; *passed
  // falls only on a failed run.
  for (const CreationCase& c : cases) {
    Summary library = Summarize(c.library), sfdisk = Summarize(c.sfdisk);
    below = below && sfdisk.error.empty() && library.wall < sfdisk.wall && library.cpu < sfdisk.cpu;
    *passed = *passed && library.error.empty() && sfdisk.error.empty();
  }
  out << "\nBeside " << cases.back().others << " the library's creation takes "
      << Format("%.2f", few.wall > 0 ? many.wall / few.wall : 0) << "x its wall time and "
      << Format("%.2f", few.cpu > 0 ? many.cpu / few.cpu : 0) << "x its CPU time beside " << cases.front().others
      << ".\n\nTargets (measured, not asserted): beside " << cases.back().others << " at most 1.5x the cost beside "
      << cases.front().others << ", wall and CPU: " << (flat ? "met" : "**missed**")
      << "; below `sfdisk --append` at both counts, wall and CPU: " << (below ? "met" : "**missed**") << ".\n";
}

}  // namespace

// *passed is only ever cleared along the way, so the caller sets it to true first.
std::string CompareWithDiskTools(const std::string& self, const std::string& parent, bool* passed) {
  std::ostringstream out;
  out << "## Side by side with sgdisk and sfdisk\n\n"
      << "Each tool runs as a process of its own on a fresh 1 GiB sparse image attached as a loop device (with\n"
      << "partition scanning, so that re-reading the table works as on a disk); the library's side is this\n"
      << "program started again, which loads the library and calls its exports. " << kRepeats
      << " runs of each, taking turns;\n"
      << "the median, and in brackets the least and the greatest. Wall time is from the start of the process\n"
      << "to its end; CPU time is its user and system time (`wait4`); off CPU is the difference of the two\n"
      << "medians: sleeping and waiting for the device. Bytes written are what reached the loop device\n"
      << "(`/sys/class/block/*/stat`, after a flush of what the process left in the page cache). fsync-type\n"
      << "calls are `fsync`, `fdatasync`, `sync`, `syncfs` and `sync_file_range`, sleep calls `nanosleep` and\n"
      << "`clock_nanosleep`, counted by a perf counter on the kernel's `raw_syscalls:sys_enter` tracepoint. A\n"
      << "run counts only if `sfdisk --dump` shows the result afterwards. One more run of each under `strace`\n"
      << "gives the order of its flushes, sleeps and table re-reads (`BLKRRPART`, `BLKPG`).\n\n"
      << "### Empty GPT\n\n";
  CompareOperation(self, parent, false, out, passed);
  out << "\n### Empty GPT and one partition (1 MiB in, 256 MiB, basic data)\n\n";
  CompareOperation(self, parent, true, out, passed);
  out << "\n## One creation beside N other loop devices\n\n"
      << "The same partition, created on a device that already holds an empty GPT (written by sfdisk, not\n"
      << "measured), while N more loop devices are attached, each over a 16 MiB sparse image without a table\n"
      << "(attached before and detached after the runs). The library's side is one `VDSCreatePartition`, which\n"
      << "lists every disk of the machine and every volume on them as the volume service is walked; sfdisk's\n"
      << "is `sfdisk --append` with the partition's line. " << kRepeats
      << " runs of each, taking turns; medians, least and\n"
      << "greatest, measured as above (CPU: user and system time of the process and what it waited for).\n\n";
  CompareCreations(self, parent, out, passed);
  return out.str();
}

// Exit codes: 2 if the library or an export cannot be loaded, 3 if the device cannot be opened or
// initialized, 4 if the creation fails. Measure puts the code into the row's error text.
int RunLibraryOperation(const std::string& operation, const std::string& device, const std::string& disk_name) {
  std::string error;
  std::unique_ptr<DynamicLibrary> library = host::LoadProjectLibrary("tivolan", &error);
  // decltype takes the signatures from the library's header, so a changed declaration shows up
  // when this is compiled.
  decltype(&InitializeDisk) initialize_disk = nullptr;
  decltype(&VDSCreatePartition) create_partition = nullptr;
  if (!library || !host::GetExport(*library, "InitializeDisk", &initialize_disk, &error) ||
      !host::GetExport(*library, "VDSCreatePartition", &create_partition, &error))
    return 2;
  // "create" works by disk name alone and must keep the existing table, so the device is neither
  // opened nor initialized.
  int fd = operation == "create" ? -1 : open(device.c_str(), O_RDWR | O_CLOEXEC);
  bool initialized = operation == "create" || (fd >= 0 && initialize_disk(TivolanHandleFromFd(fd), 1));
  // Closed before the partition is created, since that step addresses the disk by name and does
  // not use this descriptor.
  if (fd >= 0) close(fd);
  if (!initialized) return 3;
  if (operation == "label") return 0;
  char volume_path[260] = {};
  int32_t status = create_partition(disk_name.c_str(), kPartitionOffset, kPartitionBytes, 1, 3, 0, volume_path,
                                    sizeof(volume_path));
  // Only a negative status is a failure; zero and positive values count as success.
  return status < 0 ? 4 : 0;
}

}  // namespace bench
