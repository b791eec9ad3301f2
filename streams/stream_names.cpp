/*
 * Compares UTF-16 stream names, searches a chained list of records for one, and decides whether a
 * name may be used. FindStream checks records through SameName, which folds case unit by unit when
 * asked to. StreamNameAcceptable converts the name to bytes and lets the platform check judge
 * them. No state is kept between calls.
 */
#include "streams/stream_names.h"

#include <string>

#include "platform/paths.h"
#include "platform/utf.h"

namespace hv {
namespace {

// The upper-case form of one unit, for the letters of the Latin, Greek and Cyrillic blocks
// that have a one-unit case pair; every other unit stands for itself.
char16_t FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0x80) return c;
  // 0xF7 is the division sign; taking 0x20 away would make it equal to the multiplication sign
  // 0xD7.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Pairs alternate upper, lower; the ranges 0x139..0x148 and 0x179..0x17E start odd.
    bool odd_start = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // 0x101 is odd and folds to 0x100; in an odd-start range 0x13A is even and folds to 0x139.
    bool lower = odd_start ? (c % 2 == 0) : (c % 2 == 1);
    return lower ? static_cast<char16_t>(c - 1) : c;
  }
  // 0x3C2, the final sigma, is left out because 0x3A2 holds no letter.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

}  // namespace

tDWORD TextUnits(const char16_t* text, tDWORD max_units) {
  if (text == nullptr) return 0;
  tDWORD n = 0;
  while (n < max_units && text[n] != 0) ++n;
  return n;
}

bool SameName(const char16_t* a, tDWORD a_units, const char16_t* b, tDWORD b_units,
              bool ignore_case) {
  if (a_units != b_units) return false;
  for (tDWORD i = 0; i < a_units; ++i) {
    if (a[i] == b[i]) continue;
    if (!ignore_case || FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

StreamRecord* FindStream(tBYTE* list, tDWORD size, const char16_t* name, tDWORD units) {
  if (list == nullptr || size < kStreamRecordHeader) return nullptr;
  // The exact pass covers the whole list first: with "Data" before "data", a search for "data"
  // passes over "Data", while "DATA" gets "Data" in the second pass.
  for (bool ignore_case : {false, true}) {
    tDWORD offset = 0;
    for (;;) {
      auto* record = reinterpret_cast<StreamRecord*>(list + offset);
      if (SameName(StreamName(record), record->StreamNameLength / 2, name, units, ignore_case))
        return record;
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
  return nullptr;
}

bool StreamNameAcceptable(const char16_t* name, tDWORD units) {
  if (name == nullptr) return false;
  std::string bytes;
  try {
    if (!platform::Utf16ToBytes(std::u16string_view(name, units), &bytes)) return false;
  } catch (...) {
    return false;
  }
  return platform::ValidateStreamName(bytes) == ERROR_SUCCESS;
}

}  // namespace hv
