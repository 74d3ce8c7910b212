// SPDX-License-Identifier: Apache-2.0
// Sample host of the disk library: each command calls one export and prints what it
// returns.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/utf16.h"
#endif

#include "tivolan.h"
#include "host/command_line.h"
#include "host/host_support.h"
#include "tools/status_names.h"

namespace {

const char kProgram[] = "tivolan_host";
const char kUsage[] =
    "usage: tivolan_host list\n"
    "       tivolan_host init DEVICE-OR-IMAGE mbr|gpt\n"
    "       tivolan_host create-partition DISK-NAME OFFSET SIZE mbr|gpt TYPE [BOOT]\n"
    "       tivolan_host unique-id VOLUME-PATH\n"
    "       tivolan_host add-access-path VOLUME-PATH ACCESS-PATH\n"
    "       tivolan_host --help\n"
    "  list              the disks with a serial number: serial -> \\\\?\\PhysicalDriveN\n"
    "  init              writes an empty partition table (destroys what the disk holds)\n"
    "  create-partition  OFFSET and SIZE in bytes (K, M suffixes); TYPE: the MBR type byte,\n"
    "                    or for GPT 2 (Microsoft Reserved) or 3 (basic data); BOOT: MBR\n"
    "                    boot indicator byte (default 0); prints the new volume's path\n"
    "  unique-id         prints the volume's unique id in hex\n"
    "  add-access-path   adds a drive letter (\"E:\\\") or a mount folder to the volume\n"
    "exit status: 0 done, 1 a library call failed, 2 the command line was refused\n";

// A library call failed.
int Fail(const std::string& what) { return host::ReportFailure(kProgram, what); }

// A command and its operands, checked before the library is loaded.
struct Request {
  std::string command;
  std::vector<std::string> operands;
  int32_t style = 0;
  uint64_t offset = 0, size = 0, type = 0, boot = 0;
};

bool ParsePartitionStyle(const std::string& text, int32_t* style) {
  if (text == "mbr") *style = 0;
  else if (text == "gpt") *style = 1;
  else return false;
  return true;
}

// What each command takes, for the count check and its refusal.
struct CommandShape {
  const char* name;
  size_t min_operands, max_operands;
  const char* operands;
};

const CommandShape kCommands[] = {
    {"list", 0, 0, "no operands"},
    {"init", 2, 2, "DEVICE-OR-IMAGE mbr|gpt"},
    {"create-partition", 5, 6, "DISK-NAME OFFSET SIZE mbr|gpt TYPE [BOOT]"},
    {"unique-id", 1, 1, "VOLUME-PATH"},
    {"add-access-path", 2, 2, "VOLUME-PATH ACCESS-PATH"},
};

bool ParseOperands(Request* request, std::string* reason) {
  const std::vector<std::string>& args = request->operands;
  if (request->command == "init" && !ParsePartitionStyle(args[1], &request->style)) {
    *reason = "the partition style is mbr or gpt, not '" + args[1] + "'";
  } else if (request->command == "create-partition") {
    const uint64_t max = UINT64_MAX / (1024 * 1024);
    if (!host::ParseSize(args[1], max, &request->offset) || !host::ParseSize(args[2], max, &request->size))
      *reason = "OFFSET and SIZE are byte counts";
    else if (!ParsePartitionStyle(args[3], &request->style))
      *reason = "the partition style is mbr or gpt, not '" + args[3] + "'";
    else if (!host::ParseSize(args[4], 255, &request->type) ||
             (args.size() > 5 && !host::ParseSize(args[5], 255, &request->boot)))
      *reason = "TYPE and BOOT are numbers 0..255";
  }
  return reason->empty();
}

// The disk or image file, opened for reading and writing, closed when the object goes.
class DiskFile {
 public:
#ifdef _WIN32
  explicit DiskFile(const std::string& path)
      : handle_(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~DiskFile() {
    if (opened()) CloseHandle(handle_);
  }
  bool opened() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
#else
  explicit DiskFile(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~DiskFile() {
    if (opened()) close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  HANDLE handle() const { return TivolanHandleFromFd(fd_); }
#endif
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
  int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(length > 0 ? length : 1, L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], length);
  wide.resize(wide.size() - 1);
  return wide;
#else
  return platform::Utf8ToUtf16(text.data(), text.size());
#endif
}

int List(const DynamicLibrary& library) {
  decltype(&GetDiskList) get_disk_list = nullptr;
  std::string error;
  if (!host::GetExport(library, "GetDiskList", &get_disk_list, &error)) return Fail(error);
  DiskMap disks;
  if (!get_disk_list(&disks)) return Fail("GetDiskList could not obtain the device list");
  std::printf("%zu disk(s) with a serial number\n", disks.size());
  for (const auto& disk : disks) std::printf("  \"%s\" -> %s\n", disk.first.c_str(), disk.second.c_str());
  return 0;
}

int Init(const DynamicLibrary& library, const Request& request) {
  decltype(&InitializeDisk) initialize_disk = nullptr;
  std::string error;
  const std::string& path = request.operands[0];
  if (!host::GetExport(library, "InitializeDisk", &initialize_disk, &error)) return Fail(error);
  DiskFile disk(path);
  if (!disk.opened()) return Fail("cannot open " + path + " for reading and writing");
  if (!initialize_disk(disk.handle(), request.style)) return Fail("InitializeDisk failed on " + path);
  std::printf("%s now holds an empty %s partition table\n", path.c_str(), request.style == 0 ? "MBR" : "GPT");
  return 0;
}

int CreatePartition(const DynamicLibrary& library, const Request& request) {
  decltype(&VDSCreatePartition) create_partition = nullptr;
  std::string error;
  if (!host::GetExport(library, "VDSCreatePartition", &create_partition, &error)) return Fail(error);
  char volume_path[260] = {};
  int32_t status = create_partition(request.operands[0].c_str(), request.offset, request.size, request.style,
                                    static_cast<int32_t>(request.type), static_cast<int32_t>(request.boot),
                                    volume_path, sizeof(volume_path));
  if (status < 0) return Fail("VDSCreatePartition returned " + host::StatusText(status));
  std::printf("partition created, status %s\nvolume path: %s\n", host::StatusText(status).c_str(),
              volume_path[0] ? volume_path : "(none: an extended or Microsoft Reserved partition holds no volume)");
  return 0;
}

int UniqueId(const DynamicLibrary& library, const Request& request) {
  decltype(&VDSGetVolumeUniqueIdByVolumePathName) get_unique_id = nullptr;
  std::string error;
  if (!host::GetExport(library, "VDSGetVolumeUniqueIdByVolumePathName", &get_unique_id, &error)) return Fail(error);
  std::vector<uint8_t> unique_id(TIVOLAN_MAX_UNIQUE_ID_SIZE);
  uint32_t size = 0;
  int32_t status = get_unique_id(request.operands[0].c_str(), &size, unique_id.data());
  if (status < 0) return Fail("VDSGetVolumeUniqueIdByVolumePathName returned " + host::StatusText(status));
  std::printf("unique id (%u bytes): ", size);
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
  int32_t status = add_access_path(volume_path.c_str(), ToUtf16(access_path).c_str());
  if (status < 0) return Fail("VDSAddAccessPath returned " + host::StatusText(status));
  std::printf("access path %s added to %s\n", access_path.c_str(), volume_path.c_str());
  return 0;
}

int Run(const DynamicLibrary& library, const Request& request) {
  if (request.command == "list") return List(library);
  if (request.command == "init") return Init(library, request);
  if (request.command == "create-partition") return CreatePartition(library, request);
  if (request.command == "unique-id") return UniqueId(library, request);
  return AddAccessPath(library, request);
}

// The command line as a request; false with a one-line reason if refused.
bool ParseRequest(int argc, char** argv, Request* request, bool* help, std::string* reason) {
  request->command = argv[1];
  const CommandShape* shape = nullptr;
  for (const CommandShape& known : kCommands)
    if (request->command == known.name) shape = &known;
  if (!shape) {
    *reason = "unknown command '" + request->command + "'";
    return false;
  }
  host::ParsedArguments arguments;
  if (!host::ParseArguments(argc - 1, argv + 1, {}, &arguments, reason)) return false;
  *help = arguments.help;
  request->operands = arguments.operands;
  if (*help) return true;
  if (request->operands.size() < shape->min_operands || request->operands.size() > shape->max_operands) {
    *reason = request->command + " takes " + shape->operands;
    return false;
  }
  return ParseOperands(request, reason);
}

}  // namespace

int main(int argc, char** argv) {
  host::FlushOutputByLine();
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return host::kExitUsage;
  }
  Request request;
  bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
  std::string reason;
  if (!help && !ParseRequest(argc, argv, &request, &help, &reason)) return host::RefuseArguments(kProgram, reason);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string error;
  std::unique_ptr<DynamicLibrary> library = host::LoadProjectLibrary("tivolan", &error);
  if (!library) return Fail(error);
  int result = Run(*library, request);
  if (result == 0) host::PrintLogPath();
  return result;
}
