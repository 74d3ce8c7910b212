// SPDX-License-Identifier: Apache-2.0
// Sample host of the disk library: each command calls one export and prints what it
// returns.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/linux/disk_number.h"
#include "platform/posix/utf16.h"
#endif

#include "tivolan.h"
#include "host/command_line.h"
#include "host/host_support.h"
#include "tools/status_names.h"

namespace {

// Carries out one disk or volume command per run. main answers version and help requests itself;
// otherwise ParseRequest turns the arguments into a Request, and only an accepted one leads to
// loading the library and to Run. Run picks the command's function, which looks up its export by
// name, calls it and prints the answer. Those functions index the operands without checking, so
// they depend on ParseRequest having checked the count. Their return value, 0 or what Fail gives,
// becomes the exit status.
const char kProgram[] = "tivolan_host";
#ifdef _WIN32
// A macro rather than a constant, because kUsage joins it with its neighbouring string literals at
// compile time.
#define ACCESS_PATHS "a drive letter (\"E:\\\") or an empty mount folder"
#else
#define ACCESS_PATHS "an empty mount folder (an absolute path; Linux has no drive letters)"
#endif
const char kUsage[] =
    "usage: tivolan_host list [--all]\n"
    "       tivolan_host init DEVICE-OR-IMAGE mbr|gpt\n"
    "       tivolan_host create-partition DISK-NAME OFFSET SIZE mbr|gpt TYPE [BOOT]\n"
    "       tivolan_host unique-id VOLUME-PATH\n"
    "       tivolan_host add-access-path VOLUME-PATH ACCESS-PATH\n"
    "       tivolan_host --help | --version\n"
    "  list              the disks with a serial number: serial -> \\\\?\\PhysicalDriveN;\n"
    "                    --all: every disk with its name, size and whether it has a serial\n"
    "  init              writes an empty partition table (destroys what the disk holds)\n"
    "  create-partition  OFFSET and SIZE in bytes (K, M suffixes); TYPE: the MBR type byte\n"
    "                    (decimal or hex: 131, 0x83), or for GPT 2 (Microsoft Reserved) or\n"
    "                    3 (basic data); BOOT: MBR boot indicator byte (default 0); prints\n"
    "                    the new volume's path\n"
    "  unique-id         prints the volume's unique id in hex\n"
    "  add-access-path   adds " ACCESS_PATHS " to the volume\n"
    "exit status: 0 done, 1 a library call failed, 2 the command line was refused\n";

// A library call failed.
int Fail(const std::string& what) { return host::ReportFailure(kProgram, what); }

// A command and its operands, checked before the library is loaded.
struct Request {
  std::string command;
  // In the order typed. For create-partition a sixth entry exists only if BOOT was given.
  std::vector<std::string> operands;
  int32_t style = 0;
  // Filled by create-partition only. ParseByte keeps type and boot within 255, so their later
  // casts to int32_t lose nothing; boot stays 0 when BOOT is left out.
  uint64_t offset = 0, size = 0, type = 0, boot = 0;
  bool all = false;  // list --all
};

// Matches lower case exactly, so "GPT" is refused. On false, *style keeps its old value.
bool ParsePartitionStyle(const std::string& text, int32_t* style) {
  if (text == "mbr") *style = TIVOLAN_PARTITION_STYLE_MBR;
  else if (text == "gpt") *style = TIVOLAN_PARTITION_STYLE_GPT;
  else return false;
  return true;
}

// A byte 0..255, decimal or hex with 0x (partition type bytes are usually written in hex).
bool ParseByte(const std::string& text, uint64_t* value) {
  // Only 0x with one or two digits counts as hex; the rest goes to ParseSize with a limit of 255.
  // The last character must be a digit because sizes may carry a suffix: "0K" would otherwise pass
  // as 0.
  if (text.size() < 3 || text.size() > 4 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return host::ParseSize(text, 255, value) && text.back() >= '0' && text.back() <= '9';
  uint64_t number = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    char c = text[i];
    // "0x83" gives 8, then 8 * 16 + 3 = 131. Two digits reach 255 at most, so number cannot
    // overflow.
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // Returns before *value is written, so a bad digit leaves the caller's value alone.
    if (digit < 0) return false;
    number = number * 16 + static_cast<uint64_t>(digit);
  }
  *value = number;
  return true;
}

// What each command takes, for the count check and its refusal.
struct CommandShape {
  const char* name;
  size_t min_operands, max_operands;
  // Completes the refusal "<command> takes ...", so it is worded to follow those words.
  const char* operands;
};

// A command missing here is refused as unknown. A new row also needs a branch in Run, and its
// operands need a check in ParseOperands if they have a fixed form.
const CommandShape kCommands[] = {
    {"list", 0, 0, "no operands (and --all)"},
    {"init", 2, 2, "DEVICE-OR-IMAGE mbr|gpt"},
    {"create-partition", 5, 6, "DISK-NAME OFFSET SIZE mbr|gpt TYPE [BOOT]"},
    {"unique-id", 1, 1, "VOLUME-PATH"},
    {"add-access-path", 2, 2, "VOLUME-PATH ACCESS-PATH"},
};

// Indexes args directly, so the count must already match kCommands. Success is judged by *reason
// being empty, so the caller has to pass it in empty.
bool ParseOperands(Request* request, std::string* reason) {
  const std::vector<std::string>& args = request->operands;
  if (request->command == "init" && !ParsePartitionStyle(args[1], &request->style)) {
    *reason = "the partition style is mbr or gpt, not '" + args[1] + "'";
  } else if (request->command == "create-partition") {
    // This is 2^44 - 1, the largest count that still fits in 64 bits after multiplication by 1024
    // * 1024.
    const uint64_t max = UINT64_MAX / (1024 * 1024);
    if (!host::ParseSize(args[1], max, &request->offset) || !host::ParseSize(args[2], max, &request->size))
      *reason = "OFFSET and SIZE are byte counts";
    else if (!ParsePartitionStyle(args[3], &request->style))
      *reason = "the partition style is mbr or gpt, not '" + args[3] + "'";
    else if (!ParseByte(args[4], &request->type) || (args.size() > 5 && !ParseByte(args[5], &request->boot)))
      *reason = "TYPE and BOOT are numbers 0..255 (decimal, or hex as 0x83)";
    else if (request->style == TIVOLAN_PARTITION_STYLE_GPT && request->type != TIVOLAN_GPT_TYPE_MSR &&
             request->type != TIVOLAN_GPT_TYPE_BASIC_DATA)
      *reason = "a GPT TYPE is 2 (Microsoft Reserved) or 3 (basic data), not " + args[4];
    else if (request->style == TIVOLAN_PARTITION_STYLE_MBR && request->type == 0)
      *reason = "an MBR TYPE is a type byte 1..255 (e.g. 0x83 Linux, 0x07 NTFS), not 0";
  }
  return reason->empty();
}

// The disk or image file, opened for reading and writing, closed when the object goes.
class DiskFile {
 public:
#ifdef _WIN32
  // OPEN_EXISTING makes a mistyped path fail instead of creating a file. The sharing flags let
  // other programs keep the disk open for reading and writing.
  explicit DiskFile(const std::string& path)
      : handle_(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~DiskFile() {
    if (opened()) CloseHandle(handle_);
  }
  bool opened() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
#else
  // Without O_CREAT a mistyped path fails instead of leaving a new file behind.
  explicit DiskFile(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~DiskFile() {
    if (opened()) close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  // The object still owns the descriptor and closes it, so the handle must not be used after the
  // DiskFile is gone.
  HANDLE handle() const { return TivolanHandleFromFd(fd_); }
#endif
  // A copy would close the same handle or descriptor a second time.
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

 private:
#ifdef _WIN32
  HANDLE handle_;
#else
  int fd_;
#endif
};

// Text from the command line as the UTF-16 VDSAddAccessPath takes, converted as the library
// converts its own text: from the ANSI code page on Windows, from UTF-8 on Linux (malformed
// input becomes U+FFFD).
std::basic_string<TIVOLAN_WCHAR> ToUtf16(const std::string& text) {
#ifdef _WIN32
  // With -1 as the input length the count includes the terminating null: "E:\" gives 4, and the
  // resize below cuts the string back to 3. If the conversion fails the count is 0, and the
  // one-character buffer shrinks to an empty string.
  int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(length > 0 ? length : 1, L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], length);
  wide.resize(wide.size() - 1);
  return wide;
#else
  return platform::Utf8ToUtf16(text.data(), text.size());
#endif
}

// A disk as the system lists it, with the name the library gives it.
struct SystemDisk {
  std::string name;    // \\?\PhysicalDriveN
  std::string device;  // /dev/sda, \\.\PhysicalDrive0
  uint64_t size = 0;   // bytes
};

#ifdef _WIN32
// \\.\PhysicalDriveN answers for N up to the number of disks (gaps are possible).
std::vector<SystemDisk> SystemDisks() {
  std::vector<SystemDisk> disks;
  for (int number = 0; number < 64; ++number) {
    std::string device = "\\\\.\\PhysicalDrive" + std::to_string(number);
    HANDLE disk = CreateFileA(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) continue;
    GET_LENGTH_INFORMATION length = {};
    DWORD returned = 0;
    if (DeviceIoControl(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length), &returned, nullptr))
      disks.push_back({"\\\\?\\PhysicalDrive" + std::to_string(number), device,
                       static_cast<uint64_t>(length.Length.QuadPart)});
    CloseHandle(disk);
  }
  return disks;
}
#else
// A missing or unreadable file gives an empty string, which the callers' sscanf tests then treat
// as no match.
std::string FirstLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The whole disks of /sys/block that hold a medium, named by the library's disk-number rule.
std::vector<SystemDisk> SystemDisks() {
  std::vector<SystemDisk> disks;
  std::error_code error;
  // The error_code overload turns a /sys/block that cannot be opened into an empty list instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    unsigned major_number = 0, minor_number = 0;
    unsigned long long sectors = 0;
    // "8:16" reads as major 8, minor 16. An entry with either value unreadable is skipped, as is
    // one of size 0, such as a card reader with no card.
    if (std::sscanf(FirstLine(entry.path() / "dev").c_str(), "%u:%u", &major_number, &minor_number) != 2 ||
        std::sscanf(FirstLine(entry.path() / "size").c_str(), "%llu", &sectors) != 1 || sectors == 0)
      continue;
    uint32_t number = platform::DiskNumberOfDevice(makedev(major_number, minor_number));
    // sysfs counts size in 512-byte units whatever the disk's own sector size: 2097152 becomes
    // 1073741824 bytes, 1 GiB.
    disks.push_back({platform::DiskNameOfNumber(number), "/dev/" + entry.path().filename().string(), sectors * 512});
  }
  return disks;
}
#endif

// Switches to GiB at exactly 2^30 bytes: 536870912 prints as "512.0 MiB", 1610612736 as "1.5 GiB".
std::string SizeText(uint64_t bytes) {
  char text[32];
  if (bytes >= (1ull << 30)) std::snprintf(text, sizeof(text), "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
  else std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
  return text;
}

// Both forms call GetDiskList, so its failure ends list --all too. An empty map is not a failure
// and prints a count of 0.
int List(const DynamicLibrary& library, bool all) {
  // decltype takes only the function's type from tivolan.h. The operand is not evaluated, so the
  // program needs no link to the library, and the address comes from GetExport at run time.
  decltype(&GetDiskList) get_disk_list = nullptr;
  std::string error;
  if (!host::GetExport(library, "GetDiskList", &get_disk_list, &error)) return Fail(error);
  DiskMap disks;
  if (!get_disk_list(&disks)) return Fail("GetDiskList could not obtain the device list");
  if (!all) {
    std::printf("%zu disk(s) with a serial number\n", disks.size());
    for (const auto& disk : disks) std::printf("  \"%s\" -> %s\n", disk.first.c_str(), disk.second.c_str());
    return 0;
  }
  // The map runs from serial to disk name. Collecting the names lets each system disk be looked up
  // by its own, which works only while SystemDisks spells names exactly as the library does.
  std::set<std::string> with_serial;
  for (const auto& disk : disks) with_serial.insert(disk.second);
  std::vector<SystemDisk> system_disks = SystemDisks();
  std::printf("%zu disk(s); the name is what create-partition takes\n", system_disks.size());
  for (const SystemDisk& disk : system_disks)
    std::printf("  %-30s %-20s %10s  %s\n", disk.name.c_str(), disk.device.c_str(), SizeText(disk.size).c_str(),
                with_serial.count(disk.name) ? "serial number" : "no serial number (not in list)");
  return 0;
}

int Init(const DynamicLibrary& library, const Request& request) {
  decltype(&InitializeDisk) initialize_disk = nullptr;
  std::string error;
  const std::string& path = request.operands[0];
  if (!host::GetExport(library, "InitializeDisk", &initialize_disk, &error)) return Fail(error);
  // Opened after the export has been found, so a failed lookup leaves the disk untouched. The
  // destructor closes it on each return below.
  DiskFile disk(path);
  if (!disk.opened()) return Fail("cannot open " + path + " for reading and writing: " + host::LastSystemErrorText());
  if (!initialize_disk(disk.handle(), request.style)) return Fail("InitializeDisk failed on " + path);
  // The literal 0 has to agree with TIVOLAN_PARTITION_STYLE_MBR; ParsePartitionStyle lets through
  // just the two styles.
  std::printf("%s now holds an empty %s partition table\n", path.c_str(), request.style == 0 ? "MBR" : "GPT");
  return 0;
}

#ifdef _WIN32
// The host does not read the disk's layout on Windows: the library's answer is the same both ways.
bool PartitionExists(const std::string&, uint64_t, uint64_t) { return false; }
// PartitionExists is always false on Windows, so this wording has to cover both outcomes.
const char* PartitionMade() { return "partition created (or it already existed exactly so)"; }
#else
// Whether the kernel lists a partition of the named disk at exactly this offset and size
// (sysfs counts both in 512-byte units); the library then returns it as if created.
bool PartitionExists(const std::string& disk_name, uint64_t offset, uint64_t size) {
  uint32_t number = 0;
  // A name that gives no disk number counts as no match, which leaves the verdict on it to the
  // library.
  if (!platform::DiskNumberOfName(disk_name, &number)) return false;
  dev_t device = platform::DeviceOfDiskNumber(number);
  // A device with major 8 and minor 0 leads to /sys/dev/block/8:0, the disk's directory, where
  // each partition has a subdirectory.
  std::filesystem::path disk =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(disk, error)) {
    unsigned long long start = 0, sectors = 0;
    // Partition directories hold a file named "partition"; other entries of the disk, such as
    // queue, do not and are passed over.
    if (!std::filesystem::exists(entry.path() / "partition", error)) continue;
    // A start of 2048 matches an offset of 1048576. Both offset and size must agree, so a
    // partition that merely overlaps the range is no match.
    if (std::sscanf(FirstLine(entry.path() / "start").c_str(), "%llu", &start) == 1 &&
        std::sscanf(FirstLine(entry.path() / "size").c_str(), "%llu", &sectors) == 1 && start * 512 == offset &&
        sectors * 512 == size)
      return true;
  }
  return false;
}
const char* PartitionMade() { return "partition created"; }
#endif

int CreatePartition(const DynamicLibrary& library, const Request& request) {
  decltype(&VDSCreatePartition) create_partition = nullptr;
  std::string error;
  if (!host::GetExport(library, "VDSCreatePartition", &create_partition, &error)) return Fail(error);
  // Zeroed so that it reads as an empty string if the call writes no path, which the message below
  // tests for.
  char volume_path[260] = {};
  // Must come before the call: afterwards a newly made partition would match as well and be
  // reported as having existed.
  bool existed = PartitionExists(request.operands[0], request.offset, request.size);
  int32_t status = create_partition(request.operands[0].c_str(), request.offset, request.size, request.style,
                                    static_cast<int32_t>(request.type), static_cast<int32_t>(request.boot),
                                    volume_path, sizeof(volume_path));
  // Negative statuses are failures, as with HRESULT. A success status other than 0 passes and is
  // shown in the message.
  if (status < 0) return Fail("VDSCreatePartition returned " + host::StatusText(status));
  std::printf("%s, status %s\nvolume path: %s\n", existed ? "the partition already existed" : PartitionMade(),
              host::StatusText(status).c_str(),
              volume_path[0] ? volume_path : "(none: an extended or Microsoft Reserved partition holds no volume)");
  return 0;
}

int UniqueId(const DynamicLibrary& library, const Request& request) {
  decltype(&VDSGetVolumeUniqueIdByVolumePathName) get_unique_id = nullptr;
  std::string error;
  if (!host::GetExport(library, "VDSGetVolumeUniqueIdByVolumePathName", &get_unique_id, &error)) return Fail(error);
  // The export is given no capacity, since size goes in as 0, so the buffer must have room for the
  // largest id.
  std::vector<uint8_t> unique_id(TIVOLAN_MAX_UNIQUE_ID_SIZE);
  uint32_t size = 0;
  int32_t status = get_unique_id(request.operands[0].c_str(), &size, unique_id.data());
  if (status < 0) return Fail("VDSGetVolumeUniqueIdByVolumePathName returned " + host::StatusText(status));
  std::printf("unique id (%u bytes): ", size);
  // The second bound keeps the loop inside the buffer whatever size was returned. Two digits per
  // byte keep leading zeros, so 7 prints as "07".
  for (uint32_t i = 0; i < size && i < unique_id.size(); ++i) std::printf("%02x", unique_id[i]);
  std::printf("\n");
  return 0;
}

int AddAccessPath(const DynamicLibrary& library, const Request& request) {
  decltype(&VDSAddAccessPath) add_access_path = nullptr;
  std::string error;
  const std::string& volume_path = request.operands[0];
  const std::string& access_path = request.operands[1];
  if (!host::GetExport(library, "VDSAddAccessPath", &add_access_path, &error)) return Fail(error);
  // The converted string is a temporary that lives until the call returns, so its pointer is good
  // for this call only. The volume path goes in as typed, without conversion.
  int32_t status = add_access_path(volume_path.c_str(), ToUtf16(access_path).c_str());
  if (status < 0) return Fail("VDSAddAccessPath returned " + host::StatusText(status));
  std::printf("access path %s added to %s\n", access_path.c_str(), volume_path.c_str());
  return 0;
}

int Run(const DynamicLibrary& library, const Request& request) {
  if (request.command == "list") return List(library, request.all);
  if (request.command == "init") return Init(library, request);
  if (request.command == "create-partition") return CreatePartition(library, request);
  if (request.command == "unique-id") return UniqueId(library, request);
  // Taken for whatever the tests above did not match. ParseRequest has already refused unknown
  // names, so this can only be add-access-path; a new command needs its test above this line.
  return AddAccessPath(library, request);
}

// The command line as a request; false with a one-line reason if refused.
bool ParseRequest(int argc, char** argv, Request* request, bool* help, std::string* reason) {
  // main has made sure that argv[1] exists.
  request->command = argv[1];
  const CommandShape* shape = nullptr;
  for (const CommandShape& known : kCommands)
    if (request->command == known.name) shape = &known;
  if (!shape) {
    *reason = "unknown command '" + request->command + "'";
    return false;
  }
  host::ParsedArguments arguments;
  std::vector<host::KnownOption> options;
  // Made known for list alone; for the other commands request->all stays false.
  if (request->command == "list") options.push_back({"all", false});
  // Passes the arguments from the command on, so the command stands where a full argv has the
  // program name.
  if (!host::ParseArguments(argc - 1, argv + 1, options, &arguments, reason)) return false;
  *help = arguments.help;
  request->all = arguments.options.count("all") != 0;
  request->operands = arguments.operands;
  // Ahead of the count check, so that "init --help" shows the usage although its operands are
  // missing.
  if (*help) return true;
  if (request->operands.size() < shape->min_operands || request->operands.size() > shape->max_operands) {
    *reason = request->command + " takes " + shape->operands;
    return false;
  }
  return ParseOperands(request, reason);
}

}  // namespace

int main(int argc, char** argv) {
  host::TakeStopSignals(false);
  host::FlushOutputByLine();
  // A missing command is an error, so the usage goes to stderr with the usage status; requested
  // help goes to stdout with 0.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return host::kExitUsage;
  }
  Request request;
  // Compared before ParseRequest, which would take it for an unknown command.
  if (std::strcmp(argv[1], "--version") == 0) {
    host::PrintVersion(kProgram);
    return 0;
  }
  bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
  std::string reason;
  // ParseRequest can also set help, when the option follows a command, so help is tested again
  // below.
  if (!help && !ParseRequest(argc, argv, &request, &help, &reason)) return host::RefuseArguments(kProgram, reason);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string error;
  // Loaded only once the arguments are accepted, so a refused command line gets its answer even
  // where the library cannot be loaded. The pointer lives until main returns, which keeps the
  // library object alive throughout Run.
  std::unique_ptr<DynamicLibrary> library = host::LoadProjectLibrary("tivolan", &error);
  if (!library) return Fail(error);
  int result = Run(*library, request);
  if (result == 0) host::PrintLogPath();
  return result;
}
