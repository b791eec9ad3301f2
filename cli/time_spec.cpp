/*
 * Turns text into Unix seconds. ParseTimeSpec tries ParseAge first and otherwise scans a date from
 * left to right, with Digits and Expect moving one shared index past each piece they accept. The
 * fields are then converted as UTC, and the offset is subtracted last.
 */
#include "cli/time_spec.h"

#include <ctime>

namespace hvq {
namespace {

// Reads exactly n digits at text[*at].
bool Digits(std::string_view text, size_t* at, size_t n, int* out) {
  if (*at + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[*at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *at += n;
  *out = v;
  return true;
}

bool Expect(std::string_view text, size_t* at, char c) {
  if (*at >= text.size() || text[*at] != c) return false;
  ++*at;
  return true;
}

}  // namespace

std::optional<int64_t> ParseAge(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 7 * 86400; break;
    default: return std::nullopt;
  }
  int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    // Checking n before it grows keeps the result in range: n is at most about 1.1e13 after the
    // last digit, and times 604800 for weeks that is 6.7e18, below the int64_t limit of 9.2e18.
    if (c < '0' || c > '9' || n > (int64_t{1} << 40)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n * unit;
}

std::optional<int64_t> ParseTimeSpec(std::string_view text, int64_t now) {
  if (std::optional<int64_t> age = ParseAge(text)) return now - *age;
  size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, &at, 4, &year) || !Expect(text, &at, '-') || !Digits(text, &at, 2, &month) ||
      !Expect(text, &at, '-') || !Digits(text, &at, 2, &day)) {
    return std::nullopt;
  }
  int64_t offset = 0;
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != ' ') return std::nullopt;
    ++at;
    if (!Digits(text, &at, 2, &hour) || !Expect(text, &at, ':') || !Digits(text, &at, 2, &minute))
      return std::nullopt;
    // Seconds are optional, but a colon promises them: the comma expression steps over it, then
    // demands two digits.
    if (at < text.size() && text[at] == ':' && (++at, !Digits(text, &at, 2, &second)))
      return std::nullopt;
    // Fractions of a second (as list --json and the audit trail write them) are dropped.
    if (at < text.size() && text[at] == '.') {
      size_t digits = 0;
      for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) ++digits;
      if (digits == 0) return std::nullopt;
    }
    if (at < text.size() && text[at] == 'Z') {
      ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      const int sign = text[at] == '+' ? 1 : -1;
      ++at;
      int oh = 0, om = 0;
      if (!Digits(text, &at, 2, &oh) || !Expect(text, &at, ':') || !Digits(text, &at, 2, &om))
        return std::nullopt;
      // Local time is ahead of UTC by a positive offset: 01:00+01:00 gives 3600, and subtracting
      // it below yields midnight UTC.
      offset = sign * (oh * 3600 + om * 60);
    }
    if (at != text.size()) return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm normalises the fields in place: 31 February 2026 becomes 3 March, so tm_mday changes
  // from 31 to 3 and gives the bad date away.
  const time_t t = ::timegm(&tm);
  if (tm.tm_mday != day) return std::nullopt;  // 31 February
  return static_cast<int64_t>(t) - offset;
}

}  // namespace hvq
