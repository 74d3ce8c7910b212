// SPDX-License-Identifier: Apache-2.0
// Message expansion and the line format, through the writer linked into this test.
#include <gtest/gtest.h>

#include <cstdarg>
#include <regex>

#include "log/log.h"
#include "tests/common/test_support.h"

namespace {

// Lets the tests call FormatLogMessage, which takes a va_list, with plain arguments. These pass
// through varargs, so char and short values arrive as int and the length modifier in the format
// has to narrow them again.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatLogMessage(format, args);
  va_end(args);
  return text;
}

TEST(LogFormat, ExpandsPrintfConversions) {
  // The h and hh rows pass values too wide for their type, so only the low bits may show: 0x1AB
  // under %02hhx gives ab, and 0x18000 under %hd keeps 0x8000, which is -32768. 2.25 is exact in
  // binary, so %.1f meets a true tie and rounds to the even digit, 2.2. An unknown conversion such
  // as %y is copied through unchanged.
  struct Case { std::string got, want; } cases[] = {
      {Format("plain"), "plain"},
      {Format(""), ""},
      {Format("%d", -2147212283), "-2147212283"},
      {Format("error:%d", 10054), "error:10054"},
      {Format("%u %x %X %08X", 4294967295u, 255u, 255u, 0xABu), "4294967295 ff FF 000000AB"},
      {Format("%lld %llu", -1LL, 18446744073709551615ULL), "-1 18446744073709551615"},
      {Format("%zu", static_cast<size_t>(42)), "42"},
      {Format("%02hhx%04hx", 0x1AB, 0x12345), "ab2345"},
      {Format("%d|%i|%x|%x", -2147483647 - 1, 0, 0u, 4294967295u), "-2147483648|0|0|ffffffff"},
      {Format("%hd|%hu|%hhd|%hhu", 0x18000, 0x18000, 0x1FF, 0x1FF), "-32768|32768|-1|255"},
      {Format("%ld|%lu|%lx|%o", -5L, 5UL, 0xABCUL, 8u), "-5|5|abc|10"},
      {Format("[%5s|%-5s|%.2s]", "ab", "ab", "abcdef"), "[   ab|ab   |ab]"},
      {Format("[%*d|%-*d]", 4, 7, 3, 7), "[   7|7  ]"},
      {Format("%c%%", 'z'), "z%"},
      {Format("%s", static_cast<const char*>(nullptr)), "(null)"},
      {Format("%.1f", 2.25), "2.2"},
      {Format("bad %y rest", 1), "bad %y rest"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogFormat, ExpandsUtf16StringsItself) {
  EXPECT_EQ(Format("Get vds disk: %ws", u"\\\\?\\PhysicalDrive3"), "Get vds disk: \\\\?\\PhysicalDrive3");
  // The %d between two %ws shows that expanding a UTF-16 string uses up exactly one argument, so
  // the later ones stay in step.
  EXPECT_EQ(Format("%ws|%d|%ws", u"a", 5, u""), "a|5|");
  EXPECT_EQ(Format("[%6ws]", u"ab"), "[    ab]");
#ifndef _WIN32
  // The ANSI code page is UTF-8 on Linux.
  EXPECT_EQ(Format("%ws", u"\u00e9\u4e2d\U0001F600"), "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
#endif
}

TEST(LogLine, TimeThreadLevelScopeAndMessageInTheirPlaces) {
  // Made before the first log call, so that the indexes below count from this test's own lines.
  test_support::LogWatch watch;
  LogInfo("basic_net_server::CBasicNetServer::InitServerSocket", "InitServerSocket successful");
  LogError("Tivolan::InitializeDisk", "invalid partition style:%d", -1);
  LogInfo("net_protocol::Empty", "%s", "");
  std::vector<std::string> lines = watch.NewLines();
  ASSERT_EQ(lines.size(), 3u);
  // regex_match has to cover the whole line, so extra text at either end fails too.
  std::regex info(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]  \[[1-9]\d*\] INFO )"
                  R"(basic_net_server::CBasicNetServer::InitServerSocket:InitServerSocket successful)");
  std::regex error(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]  \[[1-9]\d*\] ERROR )"
                   R"(Tivolan::InitializeDisk:invalid partition style:-1)");
  EXPECT_TRUE(std::regex_match(lines[0], info)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], error)) << lines[1];
  // Both lines come from the same thread, so the time and the id take equal width and only the
  // unpadded level name shifts the scope.
  EXPECT_EQ(lines[0].find("basic_net_server") + 1, lines[1].find("Tivolan::")) << "INFO is one column shorter";
  EXPECT_EQ(test_support::ScopeAndMessage(lines[2]), "net_protocol::Empty:");
}

TEST(LogLine, OverlongMessageIsCutTo2047AndStillEndsInCrLf) {
  test_support::LogWatch watch;
  std::string huge(5000, 'q');
  LogError("scope", "%s", huge.c_str());
  LogInfo("scope", "after");
  std::string content = test_support::ReadFile(test_support::OwnLogPath());
  std::vector<std::string> lines = watch.NewLines();
  // Two lines also prove that the cut message kept its own line end; without it, the second entry
  // would have run on from the first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(test_support::ScopeAndMessage(lines[0]), "scope:" + std::string(2047, 'q'));
  EXPECT_EQ(test_support::ScopeAndMessage(lines[1]), "scope:after");
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
}

}  // namespace
