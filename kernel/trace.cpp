/*
 * Turns printf-style formats with a few kernel conversions into text and passes trace lines to
 * standard error and a capture buffer. FormatV walks the format once, copies literal runs and
 * rebuilds each ordinary conversion as a small format of its own, which Emit hands to snprintf
 * with a single value. Each value read moves the argument list on, so the type read must match the
 * conversion or the later ones print garbage. TraceV first asks whether a sink wants the line,
 * then formats it, prints it and stores it under the mutex of the shared trace state.
 */
#include "kernel/trace.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/kernel_state.h"

namespace hv::kernel {
namespace {

struct ErrorNameRow {
  tERROR code;
  const char* name;
};

// The name is made from the argument before macro expansion, so it matches the spelling of the
// code even where that code is itself a macro.
#define HV_NAME(e) \
  { e, #e }
// ErrorName searches this table in order. A code without a row is printed as a hex number, so a
// new code needs a row here to show its name.
constexpr ErrorNameRow kErrorNames[] = {
    HV_NAME(errOK),
    HV_NAME(ERR_UNEXPECTED),
    HV_NAME(ERR_NOT_SUPPORTED),
    HV_NAME(ERR_OBJECT_REFUSED),
    HV_NAME(ERR_BUFFER_TOO_SMALL),
    HV_NAME(ERR_ACCESS_DENIED),
    HV_NAME(ERR_INVALID_PARAMETER),
    HV_NAME(ERR_OUT_OF_OBJECT),
    HV_NAME(ERR_FAILED),
    HV_NAME(ERR_NOT_FOUND),
    HV_NAME(ERR_OUT_OF_RANGE),
    HV_NAME(ERR_END_OF_LIST),
    HV_NAME(ERR_BAD_MODE),
    HV_NAME(ERR_STORAGE_FULL),
    HV_NAME(ERR_INCOMPATIBLE),
    HV_NAME(ERR_NOT_READY),
    HV_NAME(ERR_NOT_MATCHED),
    HV_NAME(ERR_NOT_IMPLEMENTED),
    HV_NAME(ERR_READ_FAILED),
    HV_NAME(ERR_OBJECT_NOT_FOUND),
    HV_NAME(ERR_NOT_INITIALIZED),
    HV_NAME(ERR_ALREADY_EXISTS),
    HV_NAME(ERR_CORRUPTED),
    HV_NAME(ERR_UNSUPPORTED_INTERFACE),
    HV_NAME(ERR_PROPERTY_NOT_FOUND),
    HV_NAME(ERR_BAD_PROPERTY_VALUE),
    HV_NAME(ERR_READ_ONLY),
    HV_NAME(ERR_MODULE_NOT_FOUND),
    HV_NAME(ERR_STRING_RANGE),
    HV_NAME(WARN_EOF),
    HV_NAME(WARN_SOURCE_NOT_DELETED),
    HV_NAME(WARN_INFO_HANDLED),
};
#undef HV_NAME

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Appends one printf conversion with its value.
template <typename T>
void Emit(std::string* out, const std::string& piece, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof(small), piece.c_str(), value);
  // snprintf reports a conversion error with a negative count, for example a wide character the
  // locale cannot express. The conversion then adds nothing to the line.
  if (n < 0) return;
  // n leaves out the terminator: 127 characters still fit in the 128 bytes, while 128 would be cut
  // and take the path below.
  if (static_cast<size_t>(n) < sizeof(small)) {
    out->append(small, static_cast<size_t>(n));
    return;
  }
  // The text is produced again at its full size, with one more byte for the terminator. This works
  // because value is a plain parameter; an argument read from a va_list could not be read twice.
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), piece.c_str(), value);
  out->append(big.data(), static_cast<size_t>(n));
}
#pragma GCC diagnostic pop

// Decides which type FormatV reads from the argument list. The text that ParseLength returns
// beside it goes into the rebuilt format.
enum class Length { kNone, kHH, kH, kL, kLL, kJ, kZ, kT, kBigL };

bool IsFlag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the length modifier at *p into *len and the canonical text into *text.
void ParseLength(const char** p, Length* len, std::string* text) {
  const char* s = *p;
  // I64 is not a standard printf modifier, so it is rewritten: %I64u reaches snprintf as %llu.
  if (std::strncmp(s, "I64", 3) == 0) {
    *len = Length::kLL;
    *text = "ll";
    *p = s + 3;
    return;
  }
  // A 32-bit value is read as a plain int or unsigned, so the modifier is simply dropped.
  if (std::strncmp(s, "I32", 3) == 0) {
    *len = Length::kNone;
    text->clear();
    *p = s + 3;
    return;
  }
  switch (*s) {
    case 'h':
      // Looking one character ahead is within bounds: s[0] is a letter here, so s[1] is at worst
      // the terminator.
      if (s[1] == 'h') {
        *len = Length::kHH, *text = "hh", *p = s + 2;
      } else {
        *len = Length::kH, *text = "h", *p = s + 1;
      }
      return;
    case 'l':
      if (s[1] == 'l') {
        *len = Length::kLL, *text = "ll", *p = s + 2;
      } else {
        *len = Length::kL, *text = "l", *p = s + 1;
      }
      return;
    case 'q': *len = Length::kLL, *text = "ll", *p = s + 1; return;
    case 'j': *len = Length::kJ, *text = "j", *p = s + 1; return;
    case 'z': *len = Length::kZ, *text = "z", *p = s + 1; return;
    case 't': *len = Length::kT, *text = "t", *p = s + 1; return;
    case 'L': *len = Length::kBigL, *text = "L", *p = s + 1; return;
    // *p stays where it is, so the caller reads the same character as the conversion letter.
    default: *len = Length::kNone, text->clear(); return;
  }
}

void AppendString(std::string* out, hOBJECT str) {
  if (str == nullptr) {
    out->append("(null)");
    return;
  }
  std::string text;
  if (!StringObjectText(str, &text)) {
    out->append("(bad string)");
    return;
  }
  out->append(text);
}

}  // namespace

std::string ErrorName(tERROR e) {
  for (const auto& row : kErrorNames) {
    if (row.code == e) return row.name;
  }
  char buf[16];
  // Needs 11 of the 16 bytes: the prefix, eight digits and the terminator.
  std::snprintf(buf, sizeof(buf), "0x%08x", static_cast<unsigned>(e));
  return buf;
}

std::string FormatV(const char* fmt, va_list args) {
  std::string out;
  if (fmt == nullptr) return out;
  const char* p = fmt;
  while (*p != '\0') {
    if (*p != '%') {
      const char* q = std::strchr(p, '%');
      size_t n = q == nullptr ? std::strlen(p) : static_cast<size_t>(q - p);
      out.append(p, n);
      p += n;
      continue;
    }
    // start keeps the position of the '%' so that an unfinished or unknown conversion can be
    // copied out unchanged.
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    // Both extensions must be tested before the printf parsing, which would take their 't' for a
    // length modifier: %terr would become a %e that reads a double, and %tstr a %s. They are
    // recognized only directly after the '%', without flags or width.
    if (std::strncmp(p, "terr", 4) == 0) {
      out.append(ErrorName(static_cast<tERROR>(va_arg(args, int))));
      p += 4;
      continue;
    }
    if (std::strncmp(p, "tstr", 4) == 0) {
      AppendString(&out, va_arg(args, hOBJECT));
      p += 4;
      continue;
    }
    std::string piece = "%";
    while (IsFlag(*p)) piece.push_back(*p++);
    // The width is written into the piece as digits, so Emit has one value to pass: %*d with 6 and
    // 12 becomes %6d with 12.
    if (*p == '*') {
      piece += std::to_string(va_arg(args, int));  // a negative width reads as the '-' flag
      ++p;
    } else {
      while (IsDigit(*p)) piece.push_back(*p++);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        // The argument is read even when it is then dropped, so the next conversion finds its own.
        int precision = va_arg(args, int);
        if (precision >= 0) piece += "." + std::to_string(precision);  // negative: none
        ++p;
      } else {
        // A point without digits is kept, as printf reads it as precision 0.
        piece.push_back('.');
        while (IsDigit(*p)) piece.push_back(*p++);
      }
    }
    Length len;
    std::string len_text;
    ParseLength(&p, &len, &len_text);
    char conv = *p;
    if (conv == '\0') {
      out.append(start);  // an unfinished conversion at the end is printed as it stands
      break;
    }
    // Stepping over the letter before the switch lets the default case copy the whole conversion
    // as the range from start to p.
    ++p;
    switch (conv) {
      case 'd':
      case 'i': {
        piece += len_text;
        piece.push_back(conv);
        switch (len) {
          case Length::kL: Emit(&out, piece, va_arg(args, long)); break;
          case Length::kLL: Emit(&out, piece, va_arg(args, long long)); break;
          case Length::kJ: Emit(&out, piece, va_arg(args, intmax_t)); break;
          case Length::kZ: Emit(&out, piece, va_arg(args, ptrdiff_t)); break;
          case Length::kT: Emit(&out, piece, va_arg(args, ptrdiff_t)); break;
          default: Emit(&out, piece, va_arg(args, int)); break;  // hh, h: promoted to int
        }
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        piece += len_text;
        piece.push_back(conv);
        switch (len) {
          case Length::kL: Emit(&out, piece, va_arg(args, unsigned long)); break;
          case Length::kLL: Emit(&out, piece, va_arg(args, unsigned long long)); break;
          case Length::kJ: Emit(&out, piece, va_arg(args, uintmax_t)); break;
          case Length::kZ: Emit(&out, piece, va_arg(args, size_t)); break;
          case Length::kT: Emit(&out, piece, va_arg(args, size_t)); break;
          // For hh and h the modifier stays in the piece, so snprintf does the narrowing: %hhu
          // with 300 prints 44.
          default: Emit(&out, piece, va_arg(args, unsigned)); break;
        }
        break;
      }
      case 'c':
        piece.push_back('c');  // %lc is printed as the narrow character it promotes to
        Emit(&out, piece, va_arg(args, int));
        break;
      case 's': {
        if (len == Length::kL) {
          const wchar_t* ws = va_arg(args, const wchar_t*);
          piece += "ls";
          if (ws == nullptr) ws = L"(null)";
          Emit(&out, piece, ws);
        } else {
          const char* s = va_arg(args, const char*);
          piece.push_back('s');
          // A null pointer for %s is undefined in printf, so a text stands in for it. Width and
          // precision still apply: %.3s prints "(nu".
          Emit(&out, piece, s == nullptr ? "(null)" : s);
        }
        break;
      }
      case 'p':
        piece.push_back('p');
        Emit(&out, piece, va_arg(args, void*));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // Only L changes the type read. An l is dropped, since a float is passed as a double
        // anyway.
        if (len == Length::kBigL) {
          piece.push_back('L');
          piece.push_back(conv);
          Emit(&out, piece, va_arg(args, long double));
        } else {
          piece.push_back(conv);
          Emit(&out, piece, va_arg(args, double));
        }
        break;
      // The pointer is still taken from the list, which keeps the later conversions in step.
      case 'n':
        (void)va_arg(args, void*);  // writing through a format argument is never done
        break;
      default:
        out.append(start, static_cast<size_t>(p - start));  // unknown: printed as it stands
        break;
    }
  }
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = FormatV(fmt, args);
  va_end(args);
  return s;
}

tERROR TraceV(hOBJECT obj, tDWORD level, const char* fmt, va_list args) {
  if (fmt == nullptr) return ERR_INVALID_PARAMETER;
  CoreState* core = Core();
  // Without kernel state there is no sink, and tracing still reports success.
  if (core == nullptr) return errOK;
  TraceState& t = core->trace;
  // A line that no sink takes is not even formatted: the data paths trace every call.
  bool to_stderr = t.to_stderr.load(std::memory_order_relaxed) &&
                   level >= t.min_level.load(std::memory_order_relaxed) &&
                   level <= t.max_level.load(std::memory_order_relaxed);
  // The level window limits standard error only; the capture takes lines of any level.
  if (!to_stderr && !t.capture.load(std::memory_order_relaxed)) return errOK;
  try {
    std::string text = FormatV(fmt, args);
    // This must come before the capture below, which moves text away.
    if (to_stderr) std::fprintf(stderr, "[%u] %s\n", static_cast<unsigned>(level), text.c_str());
    std::lock_guard<std::mutex> lock(t.mu);
    // capture is read again under the lock, since it may have been switched off after the first
    // look.
    if (t.capture) t.lines.push_back(TraceLine{obj, level, std::move(text)});
  } catch (...) {
    // a line that cannot be formatted or kept is dropped
  }
  return errOK;
}

tERROR Trace(hOBJECT obj, tDWORD level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  tERROR e = TraceV(obj, level, fmt, args);
  va_end(args);
  return e;
}

}  // namespace hv::kernel
