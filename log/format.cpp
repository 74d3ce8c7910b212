// printf-style expansion, one conversion at a time, so that "%ws" (UTF-16 text) means
// the same on every runtime: glibc and MinGW's own stdio do not know it.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "log/log.h"
#include "platform/log_platform.h"

namespace {

// One conversion specification, split into its parts.
struct Spec {
  std::string flags;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  std::string length;
  char conversion = 0;
};

const char* ParseDigits(const char* p, int* value) {
  if (*p < '0' || *p > '9') return p;
  int number = 0;
  while (*p >= '0' && *p <= '9') number = number * 10 + (*p++ - '0');
  *value = number;
  return p;
}

// Parses the specification after '%'; returns the position after it, or null when malformed.
const char* ParseSpec(const char* p, Spec* spec, va_list& args) {
  while (*p && std::strchr("-+ #0", *p)) spec->flags += *p++;
  if (*p == '*') {
    int width = va_arg(args, int);
    if (width < 0) spec->flags += '-';  // a negative '*' width means left adjustment
    spec->width = width < 0 ? -width : width;
    ++p;
  } else {
    p = ParseDigits(p, &spec->width);
  }
  if (*p == '.') {
    spec->precision = 0;
    if (*++p == '*') {
      int precision = va_arg(args, int);
      spec->precision = precision < 0 ? -1 : precision;
      ++p;
    } else {
      p = ParseDigits(p, &spec->precision);
    }
  }
  while (*p && std::strchr("hlLqjztw", *p)) spec->length += *p++;
  if (!*p) return nullptr;
  spec->conversion = *p;
  return p + 1;
}

std::string SpecText(const Spec& spec, const char* length, char conversion) {
  std::string text = "%" + spec.flags;
  if (spec.width >= 0) text += std::to_string(spec.width);
  if (spec.precision >= 0) text += "." + std::to_string(spec.precision);
  return text + length + conversion;
}

template <typename T>
void AppendFormatted(std::string* out, const std::string& spec_text, T value) {
  char small[128];
  int needed = std::snprintf(small, sizeof(small), spec_text.c_str(), value);
  if (needed < 0) return;
  if (static_cast<std::size_t>(needed) < sizeof(small)) {
    out->append(small, static_cast<std::size_t>(needed));
    return;
  }
  std::string large(static_cast<std::size_t>(needed) + 1, '\0');
  std::snprintf(&large[0], large.size(), spec_text.c_str(), value);
  out->append(large.data(), static_cast<std::size_t>(needed));
}

void AppendInteger(std::string* out, const Spec& spec, va_list& args) {
  bool is_signed = spec.conversion == 'd' || spec.conversion == 'i';
  const std::string& l = spec.length;
  if (l == "ll" || l == "q" || l == "j" || l == "l" || l == "z" || l == "t") {
    // 64-bit everywhere we build except 'l' on Windows (32-bit long).
    if (l == "l" && sizeof(long) == 4) {
      if (is_signed) AppendFormatted(out, SpecText(spec, "", spec.conversion), va_arg(args, long));
      else AppendFormatted(out, SpecText(spec, "", spec.conversion), va_arg(args, unsigned long));
      return;
    }
    if (is_signed) AppendFormatted(out, SpecText(spec, "ll", spec.conversion), va_arg(args, long long));
    else AppendFormatted(out, SpecText(spec, "ll", spec.conversion), va_arg(args, unsigned long long));
    return;
  }
  // int, short and char arguments all arrive promoted to int.
  int value = va_arg(args, int);
  if (l == "h") value = is_signed ? static_cast<short>(value) : static_cast<unsigned short>(value);
  if (l == "hh") value = is_signed ? static_cast<signed char>(value) : static_cast<unsigned char>(value);
  if (is_signed) AppendFormatted(out, SpecText(spec, "", spec.conversion), value);
  else AppendFormatted(out, SpecText(spec, "", spec.conversion), static_cast<unsigned>(value));
}

void AppendString(std::string* out, const Spec& spec, va_list& args) {
  if (spec.length == "l") {
    AppendFormatted(out, SpecText(spec, "l", 's'), va_arg(args, const wchar_t*));
    return;
  }
  std::string narrow;
  const char* text;
  if (spec.length == "w") {
    const char16_t* wide = va_arg(args, const char16_t*);
    narrow = wide ? platform::WideToNarrow(wide) : "(null)";
    text = narrow.c_str();
  } else {
    text = va_arg(args, const char*);
    if (!text) text = "(null)";
  }
  AppendFormatted(out, SpecText(spec, "", 's'), text);
}

bool AppendConversion(std::string* out, const Spec& spec, va_list& args) {
  switch (spec.conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      AppendInteger(out, spec, args);
      return true;
    case 'c':
      AppendFormatted(out, SpecText(spec, "", 'c'), va_arg(args, int));
      return true;
    case 's':
      AppendString(out, spec, args);
      return true;
    case 'p':
      AppendFormatted(out, SpecText(spec, "", 'p'), va_arg(args, void*));
      return true;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      if (spec.length == "L") AppendFormatted(out, SpecText(spec, "L", spec.conversion), va_arg(args, long double));
      else AppendFormatted(out, SpecText(spec, "", spec.conversion), va_arg(args, double));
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
    Spec spec;
    const char* after = ParseSpec(p + 1, &spec, walk);
    if (!after || !AppendConversion(&out, spec, walk)) {
      out += p;
      break;
    }
    p = after;
  }
  va_end(walk);
  return out;
}
