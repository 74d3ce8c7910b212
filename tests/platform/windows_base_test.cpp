// SPDX-License-Identifier: Apache-2.0
// The Linux stand-in for code pages and COM behaves as the Windows calls it replaces.
#include <gtest/gtest.h>

#include <string>

#include "platform/posix/windows_calls.h"
#include "platform/windows_base.h"

namespace {

TEST(CodePage, Utf8ToUtf16AndBack) {
  struct Case { std::string narrow; std::u16string wide; } cases[] = {
      {"\\\\?\\PhysicalDrive0", u"\\\\?\\PhysicalDrive0"},
      {"", u""},
      {"caf\xC3\xA9 \xE4\xB8\xAD", u"caf\u00e9 \u4e2d"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const Case& c : cases) {
    WCHAR wide[32] = {};
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, c.narrow.c_str(), -1, wide, 32), static_cast<int>(c.wide.size() + 1));
    EXPECT_EQ(std::u16string(wide), c.wide);
    char narrow[32] = {};
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, 32, nullptr, nullptr),
              static_cast<int>(c.narrow.size() + 1));
    EXPECT_EQ(std::string(narrow), c.narrow);
  }
}

TEST(CodePage, MalformedInputBecomesReplacementAndSmallBuffersFail) {
  WCHAR wide[8] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\xFF\xC0\x80z", -1, wide, 8), 6);
  EXPECT_EQ(std::u16string(wide), u"a\uFFFD\uFFFD\uFFFDz");
  // What hosts pass on: Latin-1 text, an overlong slash, a lone FF (the sample host converts with this too).
  struct Case { std::string narrow; std::u16string wide; } cases[] = {
      {"/mnt/\xE9t\xE9", u"/mnt/\uFFFDt\uFFFD"}, {"/\xC0\xAF", u"/\uFFFD\uFFFD"}, {"\xFF", u"\uFFFD"}};
  for (const Case& c : cases) {
    WCHAR converted[16] = {};
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.narrow.c_str(), -1, converted, 16), static_cast<int>(c.wide.size() + 1));
    EXPECT_EQ(std::u16string(converted), c.wide);
  }
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", -1, nullptr, 0), 7) << "size query";
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", -1, wide, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(wide[0], u'a') << "nothing written on failure";
  char narrow[4] = {};
  const WCHAR lone_surrogate[] = {0xD800, u'x', 0};
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone_surrogate, -1, narrow, 4, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone_surrogate, -1, nullptr, 0, nullptr, nullptr), 5);
}

TEST(Com, InitialisationCountsPerThreadAndRefusesAnotherApartment) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "count back at zero";
  CoUninitialize();
}

TEST(Com, CreateInstanceNeedsComAndKnowsNoClassYet) {
  const CLSID any = {0x9C38ED61, 0xD565, 0x4728, {0xAE, 0xEE, 0xC8, 0x09, 0x52, 0xF0, 0xEC, 0xDE}};
  void* object = &object;
  EXPECT_EQ(CoCreateInstance(any, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
  CoUninitialize();
}

TEST(Com, GuidsAreVersion4AndDistinct) {
  GUID a = {}, b = {};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}

}  // namespace
