// SPDX-License-Identifier: Apache-2.0
#include "platform/log_platform.h"
#include "common/no_destructor.h"
#include "platform/posix/extensions.h"
#include "platform/posix/handles.h"
#include "platform/posix/utf16.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

namespace platform {

const char kPathSeparator = '/';

std::string HostExecutablePath() { return ExecutablePath().substr(0, 259); }  // as a MAX_PATH buffer holds it

bool PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void CreateFolder(const std::string& path) { mkdir(path.c_str(), 0777); }

namespace {

// The file AppendToFile opened last, kept open for the lines after it: an open of the log's
// path for every line cost more than the line's write. Replaced only by CloseKeptLogFile,
// which the writer calls when no line is being written, so a descriptor in use is never
// closed under its writer. The path outlives static destruction, as the writer's own does:
// the unload hook closes the file after it.
struct KeptFile {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};
std::mutex g_kept_lock;
NoDestructor<std::string> g_kept_path;
KeptFile g_kept;

bool SameFile(const struct stat& file, const KeptFile& kept) {
  return file.st_dev == kept.device && file.st_ino == kept.inode;
}

// A host that closes every descriptor (a daemon as it detaches) may have closed the kept one,
// and its number may now be another file's: lines go only to the file that was opened.
bool StillTheKeptFile(const KeptFile& kept) {
  struct stat now;
  return fstat(kept.fd, &now) == 0 && SameFile(now, kept);
}

// A log removed or rotated (renamed) meanwhile: the lines after it go to a new file at the path,
// as they did when every line opened it.
bool PathStillNames(const std::string& path, const KeptFile& kept) {
  struct stat named;
  return stat(path.c_str(), &named) == 0 && SameFile(named, kept);
}

int KeptDescriptorFor(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_kept_lock);
  if (g_kept.fd >= 0 && !StillTheKeptFile(g_kept)) g_kept = KeptFile{};  // not ours to close any more
  if (g_kept.fd >= 0 && *g_kept_path == path && !PathStillNames(path, g_kept)) {
    close(g_kept.fd);
    g_kept = KeptFile{};
  }
  if (g_kept.fd < 0) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    struct stat opened;
    if (fd >= 0 && fstat(fd, &opened) != 0) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) return -1;
    g_kept = KeptFile{fd, opened.st_dev, opened.st_ino};
    *g_kept_path = path;
  }
  return *g_kept_path == path ? g_kept.fd : -1;
}

bool WriteWhole(int fd, const char* bytes, std::size_t count) {
  ssize_t written;
  do {
    written = write(fd, bytes, count);
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(count);
}

// One write of the bytes to the file at path (the exports of both libraries hold a host's
// cancel off around it).
bool WriteToFile(const std::string& path, const char* bytes, std::size_t count) {
  int kept = KeptDescriptorFor(path);
  if (kept >= 0) return WriteWhole(kept, bytes, count);
  // Another file than the kept one: opened for this line alone.
  FileDescriptor fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  return fd.valid() && WriteWhole(fd.get(), bytes, count);
}

// The lines a thread holds between BeginLineBatch and EndLineBatch: a call that walks
// hundreds of disks logs three lines for each, and their writes, with the checks that the
// kept descriptor is still the log's, cost more than making the lines.
struct HeldLines {
  int depth = 0;
  unsigned long thread_id = 0;  // the thread's id, asked for once
  std::string path;
  std::string bytes;
};
// A plain pointer: a thread-local with a destructor would keep the unloaded library mapped.
thread_local HeldLines* t_held = nullptr;
constexpr std::size_t kMostHeldBytes = 64 * 1024;

// Also from EndLineBatch, where nothing may throw: lines that cannot be written are lost.
void WriteHeld(HeldLines* held) {
  try {
    if (!held->bytes.empty()) WriteToFile(held->path, held->bytes.data(), held->bytes.size());
  } catch (...) {
  }
  held->bytes.clear();
}

bool Hold(HeldLines* held, const std::string& path, const char* bytes, std::size_t count) {
  try {
    if (held->bytes.empty()) held->path = path;
    if (held->path != path) return false;
    held->bytes.append(bytes, count);
  } catch (...) {
    return false;  // out of memory: the line goes on its own
  }
  if (held->bytes.size() >= kMostHeldBytes) WriteHeld(held);
  return true;
}

}  // namespace

bool AppendToFile(const std::string& path, const char* bytes, std::size_t count) {
  HeldLines* held = t_held;
  if (held && Hold(held, path, bytes, count)) return true;
  if (held) WriteHeld(held);  // what came before goes first
  return WriteToFile(path, bytes, count);
}

void BeginLineBatch() {
  if (t_held) {
    ++t_held->depth;
    return;
  }
  t_held = new (std::nothrow) HeldLines;  // without memory the lines are written one by one
  if (!t_held) return;
  t_held->depth = 1;
  t_held->thread_id = KernelThreadId();
}

void EndLineBatch() {
  HeldLines* held = t_held;
  if (!held || --held->depth > 0) return;
  t_held = nullptr;
  WriteHeld(held);
  delete held;
}

void CloseKeptLogFile() {
  std::lock_guard<std::mutex> hold(g_kept_lock);
  if (g_kept.fd >= 0 && StillTheKeptFile(g_kept)) close(g_kept.fd);
  g_kept = KeptFile{};
  std::string().swap(*g_kept_path);
}

namespace {
// A forked child never goes through the C library's time zone code, whose lock a thread of the
// parent (of either library or the host) may have held at the fork and which is then never
// freed in the child: its lines use the offset from UTC that the parent's last line (or the
// fork's prepare step) found. Only a change of daylight saving time after the fork is missed.
// Every timestamp is made under the lock, and a fork holds it: the parent's logging threads
// wait here at the fork, none of them part way through the offset, and none in an allocator
// that a sanitizer's runtime does not hold across a fork.
std::mutex g_local_time_lock;
long g_utc_offset = 0;
bool g_utc_offset_known = false;
bool g_in_forked_child = false;

std::tm LocalTimeByTheCLibrary(std::time_t now) {
  std::tm local = {};
  localtime_r(&now, &local);
  g_utc_offset = local.tm_gmtoff;
  g_utc_offset_known = true;
  return local;
}

// The civil calendar's date of a day counted from 1970-01-01 (proleptic Gregorian).
std::tm LocalTimeByTheOffset(std::time_t now) {
  long long seconds = static_cast<long long>(now) + g_utc_offset;
  long long days = seconds / 86400;
  long long of_day = seconds % 86400;
  if (of_day < 0) {
    of_day += 86400;
    --days;
  }
  long long shifted = days + 719468;  // from 0000-03-01
  long long era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  long long of_era = shifted - era * 146097;
  long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  long long day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  long long month_index = (5 * day_of_year + 2) / 153;  // from March
  std::tm local = {};
  local.tm_mday = static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  local.tm_mon = static_cast<int>(month_index < 10 ? month_index + 2 : month_index - 10);
  local.tm_year = static_cast<int>(year_of_era + era * 400 + (local.tm_mon < 2 ? 1 : 0) - 1900);
  local.tm_hour = static_cast<int>(of_day / 3600);
  local.tm_min = static_cast<int>(of_day / 60 % 60);
  local.tm_sec = static_cast<int>(of_day % 60);
  return local;
}
}  // namespace

// The offset is taken here only when no line has found it yet: the prepare step runs before
// the fork, where the C library's lock is freed again by whoever holds it.
void HoldKeptLogFile() {
  g_kept_lock.lock();
  g_local_time_lock.lock();
  if (!g_in_forked_child && !g_utc_offset_known)
    LocalTimeByTheCLibrary(std::time(nullptr));
}
void ReleaseKeptLogFile(bool in_forked_child) {
  if (in_forked_child) g_in_forked_child = true;
  g_local_time_lock.unlock();
  g_kept_lock.unlock();
}

void WhenLogForked(void (*before)(), void (*in_parent)(), void (*in_child)()) {
  pthread_atfork(before, in_parent, in_child);
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

namespace {

bool CanWriteFolder(const std::string& path) {
  return faccessat(AT_FDCWD, path.empty() ? "/" : path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool IsSuperuser() { return geteuid() == 0; }

// Where the package manager puts programs: root may write there, and nothing else should.
bool InSystemProgramFolder(const std::string& folder) {
  for (const char* top : {"/usr", "/bin", "/sbin", "/opt"}) {
    std::string prefix = top;
    if (folder == prefix || folder.compare(0, prefix.size() + 1, prefix + "/") == 0) return true;
  }
  return false;
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

template <>
const LogFileApi& Seam<LogFileApi>::System() {
  static constexpr LogFileApi api = {HostExecutablePath, PathExists, CreateFolder, AppendToFile,
                                 EnvironmentValue, CanWriteFolder, IsSuperuser};
  return api;
}

std::string DefaultLogFolder(const LogFileApi& files, const std::string& executable_folder,
                             const std::string& name) {
  if (!InSystemProgramFolder(executable_folder) && files.CanWriteFolder(executable_folder))
    return executable_folder + "/log/";
  if (files.IsSuperuser()) return "/var/log/" + name + "/";
  // The XDG base directory rules: a relative value counts as not set.
  std::string state = files.EnvironmentValue("XDG_STATE_HOME");
  if (!IsAbsolute(state)) {
    std::string home = files.EnvironmentValue("HOME");
    if (!IsAbsolute(home)) return "";
    state = home + "/.local/state";
  }
  return state + "/" + name + "/";
}

unsigned long CurrentThreadId() { return t_held ? t_held->thread_id : KernelThreadId(); }

std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::lock_guard<std::mutex> lock(g_local_time_lock);
  return g_in_forked_child ? LocalTimeByTheOffset(now) : LocalTimeByTheCLibrary(now);
}

std::string WideToNarrow(const char16_t* text) {
  return Utf16ToUtf8(text, std::char_traits<char16_t>::length(text));
}

}  // namespace platform
