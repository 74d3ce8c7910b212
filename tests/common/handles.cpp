// SPDX-License-Identifier: Apache-2.0
#include "tests/common/handles.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#endif

namespace test_support {

#ifdef _WIN32
namespace {

// NtQuerySystemInformation class 64 (SystemExtendedHandleInformation): a count, a
// reserved word, then one record per handle in the system. x64 layout.
struct HandleRecord {
  // CountOwnHandles reads only process_id and handle_value; the other fields hold the places that
  // put those two at the right offsets.
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG handle_attributes;
  ULONG reserved;
};
// Three 8-byte words and then 4 + 2 + 2 + 4 + 4 bytes make 40. The records are walked by index, so
// a wrong size would misread those after the first.
static_assert(sizeof(HandleRecord) == 40, "x64 layout of the extended handle record");

struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  // Declared with one element, but stands for `count` records lying one after the other in the
  // buffer.
  HandleRecord records[1];
};

// NtQueryObject class 2 (ObjectTypeInformation) starts with the type's name.
struct CountedText {
  USHORT length;  // bytes
  USHORT maximum_length;
  WCHAR* buffer;
};

constexpr ULONG kExtendedHandleInformation = 64;
constexpr ULONG kObjectTypeInformation = 2;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

typedef LONG(WINAPI* QuerySystemInformation)(ULONG, void*, ULONG, ULONG*);
typedef LONG(WINAPI* QueryObject)(HANDLE, ULONG, void*, ULONG, ULONG*);

// The name is looked up at run time and gives null when ntdll lacks it, so check the result before
// calling it.
template <typename F>
F NtFunction(const char* name) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

std::string TypeName(QueryObject query, HANDLE handle) {
  // The buffer is read through a struct that holds a pointer, hence the 8-byte alignment.
  alignas(8) unsigned char info[1024];
  ULONG length = 0;
  if (query(handle, kObjectTypeInformation, info, sizeof(info), &length) != 0) return "?";
  const CountedText* name = reinterpret_cast<const CountedText*>(info);
  std::string text;
  // The length is in bytes and the characters are two bytes wide: 10 bytes for "Event" give five
  // turns.
  for (USHORT i = 0; i < name->length / 2; ++i) text += static_cast<char>(name->buffer[i]);
  return text;
}

}  // namespace

HandleCounts CountOwnHandles() {
  HandleCounts counts;
  auto query_system = NtFunction<QuerySystemInformation>("NtQuerySystemInformation");
  auto query_object = NtFunction<QueryObject>("NtQueryObject");
  if (!query_system || !query_object) return counts;
  std::vector<unsigned char> table(1 << 16);
  LONG status;
  // Handles open and close between two calls, so a size that was enough may fall short on the
  // next. After 16 mismatches the status is still an error and the counts go back unread.
  for (int attempt = 0; attempt < 16; ++attempt) {
    ULONG needed = 0;
    status = query_system(kExtendedHandleInformation, table.data(), static_cast<ULONG>(table.size()), &needed);
    if (status != kInfoLengthMismatch) break;
    // With a table of 65536 bytes and 200000 needed, the next try has 204096 rather than 131072.
    table.resize(std::max<std::size_t>(table.size() * 2, needed + 4096));
  }
  if (status != 0) return counts;
  const HandleTable* handles = reinterpret_cast<const HandleTable*>(table.data());
  for (ULONG_PTR i = 0; i < handles->count; ++i) {
    const HandleRecord& record = handles->records[i];
    // The table covers the whole system, and a handle's value has meaning only in the process that
    // owns it.
    if (record.process_id != GetCurrentProcessId()) continue;
    ++counts.total;
    ++counts.by_type[TypeName(query_object, reinterpret_cast<HANDLE>(record.handle_value))];
  }
  counts.read = true;
  return counts;
}
#else
HandleCounts CountOwnHandles() {
  HandleCounts counts;
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return counts;
  while (dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.') ++counts.total;
  closedir(folder);
  // The folder was still open while it was listed, so 10 entries mean 9 descriptors.
  --counts.total;  // the listing's own descriptor
  counts.by_type["fd"] = counts.total;
  counts.read = true;
  return counts;
}
#endif

long HandleCounts::Of(const std::string& type) const {
  auto found = by_type.find(type);
  return found == by_type.end() ? 0 : found->second;
}

std::string HandleCounts::Describe() const {
  std::ostringstream text;
  text << "total " << total << ":";
  for (const auto& entry : by_type) text << " " << entry.first << "=" << entry.second;
  return text.str();
}

namespace {

std::string Grown(const HandleCounts& before, long slack, const HandleCounts& now) {
  // This text is not empty, so HandlesLeft keeps trying until its deadline when a count cannot be
  // read.
  if (!before.read || !now.read) return "the handle table cannot be read";
  std::string grown;
  auto check = [&](const char* what, long was, long is) {
    // Growth equal to the slack passes: from 10 with slack 2, 12 is accepted and 13 gives "total
    // 10 -> 13".
    if (is > was + slack) grown += std::string(grown.empty() ? "" : ", ") + what + " " + std::to_string(was) + " -> " + std::to_string(is);
  };
  check("total", before.total, now.total);
  check("Thread", before.Of("Thread"), now.Of("Thread"));
  check("Event", before.Of("Event"), now.Of("Event"));
  return grown;
}

}  // namespace

std::string HandlesLeft(const HandleCounts& before, long slack, HandleCounts* after) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    *after = CountOwnHandles();
    std::string grown = Grown(before, slack, *after);
    // The deadline is looked at after a count, so at least one is made and *after is filled.
    if (grown.empty() || std::chrono::steady_clock::now() > deadline) return grown;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// thread_ is the last member declared, so the lock, the condition and the queue exist before Serve
// starts using them.
HostThread::HostThread() : thread_([this] { Serve(); }) {}

HostThread::~HostThread() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Set under the lock, or Serve could test its condition, miss the change and then sleep
    // through the notification.
    ending_ = true;
  }
  queued_.notify_all();
  thread_.join();
}

std::future<int> HostThread::Run(std::function<int()> task) {
  std::packaged_task<int()> packaged(std::move(task));
  // The future has to be taken before the task is moved into the queue.
  std::future<int> result = packaged.get_future();
  {
    std::lock_guard<std::mutex> lock(lock_);
    tasks_.push_back(std::move(packaged));
  }
  queued_.notify_all();
  return result;
}

void HostThread::Serve() {
  for (;;) {
    std::packaged_task<int()> task;
    {
      std::unique_lock<std::mutex> lock(lock_);
      queued_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
      // Ending alone does not stop the loop: it returns once the queue is empty too, so the
      // futures of queued tasks are fulfilled.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so Run can queue more meanwhile, even from inside the task. An
    // exception goes into the task's future and does not end the thread.
    task();
  }
}

}  // namespace test_support
