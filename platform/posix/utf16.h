// SPDX-License-Identifier: Apache-2.0
// UTF-16 and UTF-8, as the Linux stand-in converts between its ANSI code page (UTF-8) and
// UTF-16: the log writer's "%ws", MultiByteToWideChar and WideCharToMultiByte, and the
// sample hosts. A lone surrogate, and malformed UTF-8 input, become U+FFFD.
#pragma once

#include "platform/port_only.h"

#include <cstddef>
#include <string>

namespace platform {

constexpr char32_t kReplacementCharacter = 0xFFFD;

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
      code = kReplacementCharacter;
    }
    AppendUtf8(&out, code);
  }
  return out;
}

// Decodes one UTF-8 sequence at text[*at], advancing *at past what it used. A sequence
// that is cut short, overlong, a surrogate or beyond U+10FFFF gives U+FFFD.
inline char32_t DecodeUtf8(const unsigned char* text, std::size_t length, std::size_t* at) {
  unsigned char lead = text[(*at)++];
  if (lead < 0x80) return lead;
  int extra = lead >= 0xF5 ? -1 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
  if (extra < 0) return kReplacementCharacter;
  char32_t code = lead & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    if (*at >= length || (text[*at] & 0xC0) != 0x80) return kReplacementCharacter;
    code = (code << 6) | (text[(*at)++] & 0x3F);
  }
  bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
  bool invalid = code > 0x10FFFF || (code >= 0xD800 && code < 0xE000);
  return overlong || invalid ? kReplacementCharacter : code;
}

// The first length bytes of text in UTF-16.
inline std::u16string Utf8ToUtf16(const char* text, std::size_t length) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  std::u16string out;
  for (std::size_t at = 0; at < length;) {
    char32_t code = DecodeUtf8(bytes, length, &at);
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

}  // namespace platform
