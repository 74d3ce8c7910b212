// SPDX-License-Identifier: Apache-2.0
// The filesystem calls of the start-up library (Wine has none of the Microsoft C++ library's
// static part), through std::filesystem as the hosts and tests use it.
#include <windows.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/common/test_support.h"

namespace fs = std::filesystem;

namespace {

class MsvcFilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "no temporary folder"; }

  fs::path Write(const fs::path& name, const std::string& content) {
    fs::path path = root_ / name;
    test_support::WriteFile(path.string(), content);
    return path;
  }

  test_support::TempDir dir_;
  fs::path root_{dir_.path()};
};

// Sets the last write time in the file time's own units (100 ns since 1601).
bool SetWriteTime(const fs::path& path, unsigned long long time) {
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME value{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  bool set = SetFileTime(file, nullptr, nullptr, &value);
  CloseHandle(file);
  return set;
}

constexpr unsigned long long kOlder = 132000000000000000ULL;
constexpr unsigned long long kNewer = kOlder + 10000000ULL;

TEST_F(MsvcFilesystemTest, StatusTellsFilesFoldersAndMissingNames) {
  fs::path file = Write("file", "12345");
  ASSERT_TRUE(SetWriteTime(file, kOlder));
  std::error_code error;
  EXPECT_EQ(fs::status(file, error).type(), fs::file_type::regular);
  EXPECT_EQ(fs::file_size(file, error), 5u);
  EXPECT_EQ(fs::hard_link_count(file, error), 1u);
  EXPECT_EQ(static_cast<unsigned long long>(fs::last_write_time(file, error).time_since_epoch().count()), kOlder);
  EXPECT_EQ(fs::symlink_status(root_, error).type(), fs::file_type::directory);
  EXPECT_FALSE(error) << error.message();

  EXPECT_EQ(fs::status(root_ / "missing", error).type(), fs::file_type::not_found);
  EXPECT_TRUE(error);
  for (const fs::path& missing : {root_ / "missing", root_ / "missing" / "below"}) {
    EXPECT_FALSE(fs::exists(missing, error)) << missing;
    EXPECT_FALSE(error) << missing << ": " << error.message();
  }
  EXPECT_TRUE(fs::is_directory(fs::temp_directory_path()));
}

TEST_F(MsvcFilesystemTest, CreatesAFolderOnceAndNotOverAFile) {
  std::error_code error;
  EXPECT_TRUE(fs::create_directory(root_ / "new", error));
  EXPECT_FALSE(fs::create_directory(root_ / "new", error));
  EXPECT_FALSE(error) << error.message();
  EXPECT_TRUE(fs::is_directory(root_ / "new"));
  EXPECT_FALSE(fs::create_directory(Write("file", "x"), error));
  EXPECT_TRUE(error);
  EXPECT_TRUE(fs::create_directories(root_ / "a" / "b" / "c", error));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
}

TEST_F(MsvcFilesystemTest, ListsAFolderWithoutItsDots) {
  Write("one", "1");
  Write("two", "2");
  fs::create_directory(root_ / "sub");
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"one", "sub", "two"}));
  EXPECT_TRUE(fs::is_empty(root_ / "sub"));

  std::error_code error;
  fs::directory_iterator missing(root_ / "missing", error);
  EXPECT_TRUE(error);
  EXPECT_EQ(missing, fs::directory_iterator());
}

TEST_F(MsvcFilesystemTest, RemovesFilesEmptyFoldersAndWholeTrees) {
  std::error_code error;
  EXPECT_FALSE(fs::remove(root_ / "missing", error));
  EXPECT_FALSE(error) << error.message();
  fs::path file = Write("file", "x");
  EXPECT_TRUE(fs::remove(file, error));
  EXPECT_FALSE(fs::exists(file));

  fs::create_directories(root_ / "tree" / "sub");
  Write("tree/a", "a");
  Write("tree/sub/b", "b");
  EXPECT_FALSE(fs::remove(root_ / "tree", error));
  EXPECT_TRUE(error) << "a folder with content is no empty folder";
  EXPECT_EQ(fs::remove_all(root_ / "tree", error), 4u);
  EXPECT_FALSE(error) << error.message();
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_EQ(fs::remove_all(root_ / "tree", error), 0u);
  EXPECT_FALSE(error) << error.message();
}

TEST_F(MsvcFilesystemTest, CopiesAFileAsTheOptionsSay) {
  using options = fs::copy_options;
  struct Case {
    const char* name;
    bool target_exists;
    unsigned long long source_time;
    options option;
    bool copied;
    bool failed;
  };
  const Case cases[] = {
      {"new target", false, kOlder, options::none, true, false},
      {"existing target", true, kOlder, options::none, false, true},
      {"skip existing", true, kNewer, options::skip_existing, false, false},
      {"overwrite existing", true, kOlder, options::overwrite_existing, true, false},
      {"update from older", true, kOlder, options::update_existing, false, false},
      {"update from newer", true, kNewer, options::update_existing, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path source = Write("source", "new");
    ASSERT_TRUE(SetWriteTime(source, c.source_time));
    fs::path target = root_ / "target";
    fs::remove(target);
    if (c.target_exists) {
      Write("target", "old");
      ASSERT_TRUE(SetWriteTime(target, kOlder + 1));
    }
    std::error_code error;
    EXPECT_EQ(fs::copy_file(source, target, c.option, error), c.copied);
    EXPECT_EQ(static_cast<bool>(error), c.failed) << error.message();
    EXPECT_EQ(test_support::ReadFile(target.string()), c.copied || !c.target_exists ? "new" : "old");
  }
}

TEST_F(MsvcFilesystemTest, CopiesNoFileOntoItselfAndNoFolder) {
  fs::path file = Write("file", "content");
  fs::create_directory(root_ / "folder");
  const fs::path refused[][2] = {{file, file}, {root_ / "folder", root_ / "copy"}, {file, root_ / "folder"}};
  for (const auto& pair : refused) {
    std::error_code error;
    EXPECT_FALSE(fs::copy_file(pair[0], pair[1], fs::copy_options::overwrite_existing, error)) << pair[0] << pair[1];
    EXPECT_TRUE(error) << pair[0] << " to " << pair[1];
  }
  EXPECT_EQ(test_support::ReadFile(file.string()), "content");
  EXPECT_FALSE(fs::exists(root_ / "copy"));
}

TEST(MsvcPathTest, NarrowsOnlyWhatTheCodePageHolds) {
  EXPECT_EQ(fs::path(L"caf\u00e9").u8string(), "caf\xc3\xa9");
  EXPECT_EQ(fs::u8path("caf\xc3\xa9").wstring(), L"caf\u00e9");
  // An unpaired surrogate has no narrow form in UTF-8 or any other code page.
  const fs::path unpaired(std::wstring(L"a") + static_cast<wchar_t>(0xD800));
  EXPECT_THROW((void)unpaired.u8string(), std::system_error);
  EXPECT_THROW((void)unpaired.string(), std::system_error);
}

}  // namespace
