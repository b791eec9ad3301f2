/*
 * Formats sizes, times, attributes and file modes for display, and parses sizes typed by a user.
 * The functions are independent and keep no state. FormatSize rounds, so ParseSize cannot in
 * general recover the exact number from its output.
 */
#include "cli/format.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/filetime.h"

namespace hvq {

std::string FormatSize(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  int unit = 0;
  long double value = static_cast<long double>(bytes);
  while (value >= 1024 && unit < 6) {
    value /= 1024;
    ++unit;
  }
  // One decimal below 100, none from 100 on; a value that rounds up to 1024 takes the next
  // unit.
  long double shown = value < 100 ? std::round(value * 10) / 10 : std::round(value);
  // 1048575 bytes is 1023.999 KiB, which rounds to 1024 and so becomes "1 MiB".
  if (shown >= 1024 && unit < 6) {
    shown = 1;
    ++unit;
  }
  // shown is a whole number of tenths below 1024: written from that number, as "%.0Lf" or
  // "%.1Lf" would write it.
  long long tenths = std::llround(shown * 10);
  std::string out = std::to_string(tenths / 10);
  // A whole number gets no ".0": 1536 gives "1.5 KiB", 2048 gives "2 KiB".
  if (shown != std::floor(shown)) {
    out += '.';
    out += static_cast<char>('0' + tenths % 10);
  }
  out += ' ';
  out += kUnits[unit];
  return out;
}

std::optional<uint64_t> ParseSize(std::string_view text) {
  size_t i = 0;
  uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++i;
  }
  if (i == 0) return std::nullopt;
  std::string suffix;
  for (char c : text.substr(i))
    suffix.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  int shift = 0;
  if (!suffix.empty() && suffix != "B") {
    switch (suffix[0]) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      case 'T': shift = 40; break;
      default: return std::nullopt;
    }
    // "10k", "10KB" and "10KiB" all mean 10240. Fractions and spaces are refused, as in "1.5G",
    // where the suffix starts with a dot.
    std::string_view tail = std::string_view(suffix).substr(1);
    if (!tail.empty() && tail != "B" && tail != "IB") return std::nullopt;
  }
  // Refuses sizes whose top bits the shift would lose: 16777215T is the largest accepted in T, and
  // 16777216T would be 2^64.
  if (shift > 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

std::string Plural(uint64_t n, std::string_view noun) {
  std::string out = std::to_string(n) + " ";
  out += noun;
  if (n != 1) out += 's';
  return out;
}

std::string FormatFiletime(uint64_t filetime, bool fraction) {
  hv::platform::UnixTime t = hv::platform::FiletimeToUnix(filetime);
  time_t sec = static_cast<time_t>(t.sec);
  struct tm tm {};
  if (gmtime_r(&sec, &tm) == nullptr) return "?";
  std::string out;
  int year = tm.tm_year + 1900;
  // put writes a fixed number of digits and would drop the fifth digit of a later year, which a
  // 64-bit FILETIME can reach.
  if (year >= 0 && year <= 9999) {
    // "YYYY-MM-DDTHH:MM:SS", as the format below gives it, without the formatter.
    out = "0000-00-00T00:00:00";
    auto put = [&](size_t at, int value, int digits) {
      for (int i = digits - 1; i >= 0; --i, value /= 10) {
        out[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
      }
    };
    put(0, year, 4);
    put(5, tm.tm_mon + 1, 2);
    put(8, tm.tm_mday, 2);
    put(11, tm.tm_hour, 2);
    put(14, tm.tm_min, 2);
    put(17, tm.tm_sec, 2);
  } else {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out = buf;
  }
  unsigned ticks = static_cast<unsigned>(t.nsec / 100);  // 100 ns units, 0..9999999
  // The test for zero also guarantees a nonzero digit, where the trimming loop stops: 5000000
  // ticks give ".5".
  if (fraction && ticks != 0) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), ".%07u", ticks);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string AttributeLetters(uint32_t attributes) {
  static const struct {
    uint32_t bit;
    char letter;
  } kLetters[] = {{0x1, 'R'},  {0x2, 'H'},   {0x4, 'S'},    {0x10, 'D'},  {0x20, 'A'},
                  {0x80, 'N'}, {0x100, 'T'}, {0x1000, 'O'}, {0x2000, 'I'}};
  std::string out;
  uint32_t rest = attributes;
  for (const auto& l : kLetters) {
    if (attributes & l.bit) out.push_back(l.letter);
    rest &= ~l.bit;
  }
  // Bits without a letter are kept as hex, so 0x420 prints as "A+0x400".
  if (rest != 0) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "+0x%x", rest);
    out += buf;
  }
  return out.empty() ? "-" : out;
}

std::string ModeString(uint32_t mode) {
  std::string s = "---------";
  const char rwx[] = "rwx";
  for (int i = 0; i < 9; ++i) {
    // Walks from owner read (0400) down to others' execute (0001), so 0755 gives "rwxr-xr-x".
    if (mode & (0400u >> i)) s[static_cast<size_t>(i)] = rwx[i % 3];
  }
  // Runs after the loop because it overwrites the execute position. A capital means the execute
  // bit is off: 04755 gives "rwsr-xr-x", 04644 "rwSr--r--".
  if (mode & 04000) s[2] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) s[5] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000) s[8] = (mode & 0001) ? 't' : 'T';
  return s;
}

std::string ModeOctal(uint32_t mode) {
  char buf[16];
  // The mask drops the file type bits, so 0100644 prints as "0644".
  std::snprintf(buf, sizeof(buf), "%04o", mode & 07777u);
  return buf;
}

}  // namespace hvq
