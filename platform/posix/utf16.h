// UTF-16 to UTF-8, shared by the log writer's "%ws" and WideCharToMultiByte of the Linux
// stand-in (the ANSI code page is UTF-8 here). A lone surrogate becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

inline void AppendUtf8(std::string* out, char32_t code) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The first length units of text in UTF-8.
inline std::string Utf16ToUtf8(const char16_t* text, std::size_t length) {
  std::string out;
  for (std::size_t at = 0; at < length; ++at) {
    char32_t code = text[at];
    bool high = code >= 0xD800 && code < 0xDC00;
    if (high && at + 1 < length && text[at + 1] >= 0xDC00 && text[at + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++at] - 0xDC00);
    } else if (code >= 0xD800 && code < 0xE000) {
      code = 0xFFFD;
    }
    AppendUtf8(&out, code);
  }
  return out;
}

}  // namespace platform
