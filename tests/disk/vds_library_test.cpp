// SPDX-License-Identifier: Apache-2.0
// The volume service exports as a host reaches them: the shared library loaded by name,
// over the system's COM. Wine has no volume service and neither has the Linux stand-in
// yet, so each export takes its logged not-found path.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/dynamic_library.h"
#include "platform/vds.h"
#include "tests/common/log_texts.h"
#include "tests/common/test_support.h"
#include "tivolan.h"

namespace {

using namespace log_texts;
using test_support::LogWatch;

// Whether this machine serves the loader; the not-found path needs it not to.
bool LoaderServed() {
  // A failed COM start counts as not served, so the tests go on. S_FALSE, for a thread already
  // initialized, passes FAILED and still needs the CoUninitialize below.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return false;
  IUnknown* loader = nullptr;
  // Creating the loader is the whole probe: no service is loaded and no disk is touched.
  HRESULT result = CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader,
                                    reinterpret_cast<LPVOID*>(&loader));
  // The pointer stays null when creation fails, hence the guard. The release has to come before
  // CoUninitialize, after which the interface may no longer be used.
  if (loader) loader->Release();
  CoUninitialize();
  return SUCCEEDED(result);
}

// Log lines carry an HRESULT as signed decimal: REGDB_E_CLASSNOTREG, 0x80040154, reads
// -2147221164.
std::string Decimal(HRESULT status) { return std::to_string(static_cast<int32_t>(status)); }

// Calls three exports in turn and compares status, output arguments and the complete list of log
// entries. An added, missing or reordered line therefore fails the test.
TEST(VdsLibrary, WithoutTheServiceEachExportLogsItsNotFoundPath) {
  if (LoaderServed()) GTEST_SKIP() << "a volume service is served here: the not-found path cannot be reached";
  DynamicLibrary library(test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("tivolan")));
  ASSERT_TRUE(library.loaded());
  // The pointer types come from the declarations in tivolan.h, so a changed signature there
  // changes these calls at compile time.
  auto create = library.Get<decltype(&VDSCreatePartition)>("VDSCreatePartition");
  auto unique_id = library.Get<decltype(&VDSGetVolumeUniqueIdByVolumePathName)>("VDSGetVolumeUniqueIdByVolumePathName");
  auto add_access_path = library.Get<decltype(&VDSAddAccessPath)>("VDSAddAccessPath");
  ASSERT_TRUE(create && unique_id && add_access_path);

  // The failed connection is logged first by each call; the lookup then runs on empty lists and
  // adds its own not-found line.
  const std::string no_loader = Error(scope::kVdsInit, Fill(kUnableToCoCreateInstance, Decimal(REGDB_E_CLASSNOTREG)));
  const char* volume = "\\\\?\\Volume{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}\\";
  {
    // A watch per block keeps the entries of one call out of the next comparison.
    LogWatch log;
    char path[64] = "untouched";
    EXPECT_EQ(create("\\\\?\\PhysicalDrive0", 1 << 20, 1 << 30, 1, 3, 0, path, sizeof(path)), E_UNEXPECTED);
    EXPECT_STREQ(path, "untouched");
    EXPECT_EQ(log.NewEntries(), (std::vector<std::string>{
                                    no_loader, Error(scope::kGetDiskByName, kFailedToFindTheDiskName),
                                    Error(scope::kCreatePartitionEx, Fill(kUnableToGetDiskByName, "\\\\?\\PhysicalDrive0"))}));
  }
  {
    LogWatch log;
    // The 7 and the 42 are markers: a failed lookup must leave both the size and the id bytes as
    // the caller set them.
    uint32_t size = 7;
    uint8_t id[256] = {42};
    EXPECT_EQ(unique_id(volume, &size, id), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(id[0], 42);
    EXPECT_EQ(log.NewEntries(), (std::vector<std::string>{
                                    no_loader, Error(scope::kGetVolumeUniqueIdByVolumePathName, kFailedToFindTheVolumeId)}));
  }
  {
    LogWatch log;
    EXPECT_EQ(add_access_path(volume, WSTR("E:\\")), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(log.NewEntries(),
              (std::vector<std::string>{no_loader, Error(scope::kAddAccessPath, kFailedToFindTheVolumeId)}));
  }
}

// Each call builds its own connection on its own thread: nothing shared, nothing locked.
TEST(VdsLibrary, CallsOnSeveralThreadsAtOnceEachTakeTheirOwnPath) {
  if (LoaderServed()) GTEST_SKIP() << "a volume service is served here: the not-found path cannot be reached";
  DynamicLibrary library(test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("tivolan")));
  auto add_access_path = library.Get<decltype(&VDSAddAccessPath)>("VDSAddAccessPath");
  ASSERT_TRUE(add_access_path);
  LogWatch log;
  const int threads = 4, calls = 10;
  // Atomic because the workers increment it concurrently. Expectations are checked on the main
  // thread after the joins.
  std::atomic<int> not_found{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int n = 0; n < calls; ++n)
        if (add_access_path("\\\\?\\Volume{0}\\", WSTR("E:\\")) == VDS_E_OBJECT_NOT_FOUND) ++not_found;
    });
  // Joining before the checks ensures that the count and the log are complete.
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(not_found, threads * calls);
  // Two lines per call, the missing loader and the missing volume: 2 * 4 * 10 = 80. Only the
  // number is checked, since lines of different threads may interleave.
  EXPECT_EQ(log.NewEntries().size(), static_cast<std::size_t>(2 * threads * calls));
}

}  // namespace
