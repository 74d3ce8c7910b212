// Sample host of the disk library: each command calls one export and prints what it
// returns, and where the log is.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "tivolan.h"
#include "host/host_support.h"

namespace {

const char kUsage[] =
    "usage: tivolan_host list\n"
    "       tivolan_host init DEVICE-OR-IMAGE mbr|gpt\n"
    "       tivolan_host create-partition DISK-NAME OFFSET SIZE mbr|gpt TYPE [BOOT]\n"
    "       tivolan_host unique-id VOLUME-PATH\n"
    "       tivolan_host add-access-path VOLUME-PATH ACCESS-PATH\n"
    "  list              the disks with a serial number: serial -> \\\\?\\PhysicalDriveN\n"
    "  init              writes an empty partition table (destroys what the disk holds)\n"
    "  create-partition  OFFSET and SIZE in bytes (K, M suffixes); TYPE: the MBR type byte,\n"
    "                    or for GPT 2 (Microsoft Reserved) or 3 (basic data); BOOT: MBR\n"
    "                    boot indicator byte (default 0); prints the new volume's path\n"
    "  unique-id         prints the volume's unique id in hex\n"
    "  add-access-path   adds a drive letter (\"E:\\\") or a mount folder to the volume\n";

int Fail(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "tivolan_host: %s\n  details, if any, are in the log: %s\n", what.c_str(),
               host::LogFilePath().c_str());
  return 1;
}

void PrintLogPath() { std::printf("log: %s\n", host::LogFilePath().c_str()); }

// An HRESULT as the log prints it (decimal) and as it is usually written (hex).
std::string StatusText(int32_t status) {
  char text[48];
  std::snprintf(text, sizeof(text), "0x%08X (%d)", static_cast<unsigned>(status), status);
  return text;
}

bool ParsePartitionStyle(const std::string& text, int32_t* style) {
  if (text == "mbr") *style = 0;
  else if (text == "gpt") *style = 1;
  else return false;
  return true;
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

// Text from the command line as the UTF-16 VDSAddAccessPath takes: the ANSI code page on
// Windows, UTF-8 on Linux.
std::basic_string<TIVOLAN_WCHAR> ToUtf16(const std::string& text) {
#ifdef _WIN32
  int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(length > 0 ? length : 1, L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], length);
  wide.resize(wide.size() - 1);
  return wide;
#else
  std::u16string wide;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) code = code << 6 | (text[i + k] & 0x3F);
    i += extra + 1;
    if (code >= 0x10000) {
      wide += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      wide += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<char16_t>(code);
    }
  }
  return wide;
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
  PrintLogPath();
  return 0;
}

int Init(const DynamicLibrary& library, const std::string& path, const std::string& style_text) {
  decltype(&InitializeDisk) initialize_disk = nullptr;
  std::string error;
  int32_t style = 0;
  if (!ParsePartitionStyle(style_text, &style)) return Fail("the partition style is mbr or gpt");
  if (!host::GetExport(library, "InitializeDisk", &initialize_disk, &error)) return Fail(error);
  DiskFile disk(path);
  if (!disk.opened()) return Fail("cannot open " + path + " for reading and writing");
  if (!initialize_disk(disk.handle(), style)) return Fail("InitializeDisk failed on " + path);
  std::printf("%s now holds an empty %s partition table\n", path.c_str(), style == 0 ? "MBR" : "GPT");
  PrintLogPath();
  return 0;
}

int CreatePartition(const DynamicLibrary& library, char** args, int count) {
  decltype(&VDSCreatePartition) create_partition = nullptr;
  std::string error;
  uint64_t offset = 0, size = 0, type = 0, boot = 0;
  int32_t style = 0;
  if (!host::ParseSize(args[1], UINT64_MAX / (1024 * 1024), &offset) ||
      !host::ParseSize(args[2], UINT64_MAX / (1024 * 1024), &size))
    return Fail("OFFSET and SIZE are byte counts");
  if (!ParsePartitionStyle(args[3], &style)) return Fail("the partition style is mbr or gpt");
  if (!host::ParseSize(args[4], 255, &type) || (count > 5 && !host::ParseSize(args[5], 255, &boot)))
    return Fail("TYPE and BOOT are numbers 0..255");
  if (!host::GetExport(library, "VDSCreatePartition", &create_partition, &error)) return Fail(error);
  char volume_path[260] = {};
  int32_t status = create_partition(args[0], offset, size, style, static_cast<int32_t>(type),
                                    static_cast<int32_t>(boot), volume_path, sizeof(volume_path));
  if (status < 0) return Fail("VDSCreatePartition returned " + StatusText(status));
  std::printf("partition created, status %s\nvolume path: %s\n", StatusText(status).c_str(),
              volume_path[0] ? volume_path : "(none: an extended or Microsoft Reserved partition holds no volume)");
  PrintLogPath();
  return 0;
}

int UniqueId(const DynamicLibrary& library, const char* volume_path) {
  decltype(&VDSGetVolumeUniqueIdByVolumePathName) get_unique_id = nullptr;
  std::string error;
  if (!host::GetExport(library, "VDSGetVolumeUniqueIdByVolumePathName", &get_unique_id, &error)) return Fail(error);
  // The export is given no capacity; a volume's unique id is far shorter than this.
  std::vector<uint8_t> unique_id(4096);
  uint32_t size = 0;
  int32_t status = get_unique_id(volume_path, &size, unique_id.data());
  if (status < 0) return Fail("VDSGetVolumeUniqueIdByVolumePathName returned " + StatusText(status));
  std::printf("unique id (%u bytes): ", size);
  for (uint32_t i = 0; i < size && i < unique_id.size(); ++i) std::printf("%02x", unique_id[i]);
  std::printf("\n");
  PrintLogPath();
  return 0;
}

int AddAccessPath(const DynamicLibrary& library, const char* volume_path, const std::string& access_path) {
  decltype(&VDSAddAccessPath) add_access_path = nullptr;
  std::string error;
  if (!host::GetExport(library, "VDSAddAccessPath", &add_access_path, &error)) return Fail(error);
  int32_t status = add_access_path(volume_path, ToUtf16(access_path).c_str());
  if (status < 0) return Fail("VDSAddAccessPath returned " + StatusText(status));
  std::printf("access path %s added to %s\n", access_path.c_str(), volume_path);
  PrintLogPath();
  return 0;
}

int Run(const DynamicLibrary& library, const std::string& command, char** args, int count) {
  if (command == "list" && count == 0) return List(library);
  if (command == "init" && count == 2) return Init(library, args[0], args[1]);
  if (command == "create-partition" && (count == 5 || count == 6)) return CreatePartition(library, args, count);
  if (command == "unique-id" && count == 1) return UniqueId(library, args[0]);
  if (command == "add-access-path" && count == 2) return AddAccessPath(library, args[0], args[1]);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string error;
  std::unique_ptr<DynamicLibrary> library = host::LoadProjectLibrary("tivolan", &error);
  if (!library) return Fail(error);
  return Run(*library, argv[1], argv + 2, argc - 2);
}
