// SPDX-License-Identifier: Apache-2.0
// printf-style expansion, one conversion at a time, so that "%ws" (UTF-16 text) means
// the same on every runtime: glibc and MinGW's own stdio do not know it.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "log/log.h"
#include "platform/log_platform.h"

namespace {

// One conversion ("%-8.3ld"), split into its parts.
struct Conversion {
  std::string flags;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  std::string length;
  char type = 0;  // d, s, x, ...
};

const char* ParseDigits(const char* p, int* value) {
  if (*p < '0' || *p > '9') return p;
  int number = 0;
  while (*p >= '0' && *p <= '9') number = number * 10 + (*p++ - '0');
  *value = number;
  return p;
}

// Parses the conversion after '%'; returns the position after it, or null when malformed.
const char* ParseConversion(const char* p, Conversion* conversion, va_list& args) {
  while (*p && std::strchr("-+ #0", *p)) conversion->flags += *p++;
  if (*p == '*') {
    int width = va_arg(args, int);
    if (width < 0) conversion->flags += '-';  // a negative '*' width means left adjustment
    conversion->width = width < 0 ? -width : width;
    ++p;
  } else {
    p = ParseDigits(p, &conversion->width);
  }
  if (*p == '.') {
    conversion->precision = 0;
    if (*++p == '*') {
      int precision = va_arg(args, int);
      conversion->precision = precision < 0 ? -1 : precision;
      ++p;
    } else {
      p = ParseDigits(p, &conversion->precision);
    }
  }
  while (*p && std::strchr("hlLqjztw", *p)) conversion->length += *p++;
  if (!*p) return nullptr;
  conversion->type = *p;
  return p + 1;
}

// The conversion as printf text, with the given length modifier and type.
std::string ConversionText(const Conversion& conversion, const char* length, char type) {
  std::string text = "%" + conversion.flags;
  if (conversion.width >= 0) text += std::to_string(conversion.width);
  if (conversion.precision >= 0) text += "." + std::to_string(conversion.precision);
  return text + length + type;
}

template <typename T>
void AppendFormatted(std::string* out, const std::string& format_text, T value) {
  char small[128];
  int needed = std::snprintf(small, sizeof(small), format_text.c_str(), value);
  if (needed < 0) return;
  if (static_cast<std::size_t>(needed) < sizeof(small)) {
    out->append(small, static_cast<std::size_t>(needed));
    return;
  }
  std::string large(static_cast<std::size_t>(needed) + 1, '\0');
  std::snprintf(&large[0], large.size(), format_text.c_str(), value);
  out->append(large.data(), static_cast<std::size_t>(needed));
}

// No flags, width or precision: what snprintf would write, without its parse of a format.
bool IsPlain(const Conversion& conversion) {
  return conversion.flags.empty() && conversion.width < 0 && conversion.precision < 0;
}

template <typename T>
void AppendNumber(std::string* out, const Conversion& conversion, const char* length, T value) {
  if (IsPlain(conversion) && conversion.type != 'o' && conversion.type != 'X') {
    char digits[24];  // a 64-bit value in decimal, sign included
    std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), value, conversion.type == 'x' ? 16 : 10);
    out->append(digits, static_cast<std::size_t>(end.ptr - digits));
    return;
  }
  AppendFormatted(out, ConversionText(conversion, length, conversion.type), value);
}

void AppendInteger(std::string* out, const Conversion& conversion, va_list& args) {
  bool is_signed = conversion.type == 'd' || conversion.type == 'i';
  const std::string& l = conversion.length;
  if (l == "ll" || l == "q" || l == "j" || l == "l" || l == "z" || l == "t") {
    // 64-bit everywhere we build except 'l' on Windows (32-bit long).
    if (l == "l" && sizeof(long) == 4) {
      if (is_signed) AppendNumber(out, conversion, "", va_arg(args, long));
      else AppendNumber(out, conversion, "", va_arg(args, unsigned long));
      return;
    }
    if (is_signed) AppendNumber(out, conversion, "ll", va_arg(args, long long));
    else AppendNumber(out, conversion, "ll", va_arg(args, unsigned long long));
    return;
  }
  // int, short and char arguments all arrive promoted to int.
  int value = va_arg(args, int);
  if (l == "h") value = is_signed ? static_cast<short>(value) : static_cast<unsigned short>(value);
  if (l == "hh") value = is_signed ? static_cast<signed char>(value) : static_cast<unsigned char>(value);
  if (is_signed) AppendNumber(out, conversion, "", value);
  else AppendNumber(out, conversion, "", static_cast<unsigned>(value));
}

void AppendString(std::string* out, const Conversion& conversion, va_list& args) {
  if (conversion.length == "l") {
    AppendFormatted(out, ConversionText(conversion, "l", 's'), va_arg(args, const wchar_t*));
    return;
  }
  std::string narrow;
  const char* text;
  if (conversion.length == "w") {
    const char16_t* wide = va_arg(args, const char16_t*);
    narrow = wide ? platform::WideToNarrow(wide) : "(null)";
    text = narrow.c_str();
  } else {
    text = va_arg(args, const char*);
    if (!text) text = "(null)";
  }
  if (IsPlain(conversion)) {
    out->append(text);
    return;
  }
  AppendFormatted(out, ConversionText(conversion, "", 's'), text);
}

bool AppendConversion(std::string* out, const Conversion& conversion, va_list& args) {
  switch (conversion.type) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      AppendInteger(out, conversion, args);
      return true;
    case 'c':
      AppendFormatted(out, ConversionText(conversion, "", 'c'), va_arg(args, int));
      return true;
    case 's':
      AppendString(out, conversion, args);
      return true;
    case 'p':
      AppendFormatted(out, ConversionText(conversion, "", 'p'), va_arg(args, void*));
      return true;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      if (conversion.length == "L") AppendFormatted(out, ConversionText(conversion, "L", conversion.type), va_arg(args, long double));
      else AppendFormatted(out, ConversionText(conversion, "", conversion.type), va_arg(args, double));
      return true;
    case '%':
      *out += '%';
      return true;
    default:
      return false;  // unknown or "%n": the rest of the format is written as it stands
  }
}

}  // namespace

std::string FormatLogMessage(const char* format, va_list args) {
  std::string out;
  if (!format) return out;
  va_list walk;
  va_copy(walk, args);
  for (const char* p = format; *p;) {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      std::size_t count = next ? static_cast<std::size_t>(next - p) : std::strlen(p);
      out.append(p, count);
      p += count;
      continue;
    }
    Conversion conversion;
    const char* after = ParseConversion(p + 1, &conversion, walk);
    if (!after || !AppendConversion(&out, conversion, walk)) {
      out += p;
      break;
    }
    p = after;
  }
  va_end(walk);
  return out;
}
