// Object file names: an identifier as exactly 16 lowercase hexadecimal digits, most
// significant first, followed by ".zrq" (identifier 0x0123456789ABCDEF is the file
// 0123456789abcdef.zrq). All texts go to the host in CP_NARROW. The inline part (making and
// reading a name as text) is the one rule for every reader of a store folder: the storage,
// hvq and the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/abi/abi.h"

namespace hv {

constexpr int kObjectIdDigits = 16;
constexpr char kObjectFileExtension[] = ".zrq";
// Bytes of an object file name with its NUL.
constexpr size_t kObjectFileNameSize = kObjectIdDigits + sizeof(kObjectFileExtension);

// Writes the 16 digits of id into digits (no NUL).
inline void WriteObjectIdDigits(uint64_t id, char* digits) {
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = kObjectIdDigits - 1; i >= 0; --i, id >>= 4) digits[i] = kHex[id & 0xF];
}

// Writes the object file name of id, with its NUL, into text.
inline void WriteObjectFileName(uint64_t id, char (&text)[kObjectFileNameSize]) {
  WriteObjectIdDigits(id, text);
  for (size_t i = 0; i < sizeof(kObjectFileExtension); ++i)
    text[kObjectIdDigits + i] = kObjectFileExtension[i];
}

// The object file name of id.
inline std::string ObjectFileName(uint64_t id) {
  char text[kObjectFileNameSize];
  WriteObjectFileName(id, text);
  return text;
}

// The identifier that name gives: 16 hexadecimal digits (either letter case) followed by a
// dot; nothing after the dot is examined. Nothing for any other name. Only the letters are
// folded: folding every byte with 0x20 would also turn the control bytes 0x10 to 0x19 into
// '0' to '9', and a name the storage never wrote would then name the file of another
// identifier.
inline std::optional<uint64_t> ObjectIdOfFileName(std::string_view name) {
  if (name.size() <= static_cast<size_t>(kObjectIdDigits) || name[kObjectIdDigits] != '.')
    return std::nullopt;
  uint64_t value = 0;
  for (int i = 0; i < kObjectIdDigits; ++i) {
    char c = name[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// The identifier named by obj's PROP_NAME (ObjectIdOfFileName). Stores it through out_id
// when that is given. ERR_NOT_MATCHED for any other name (a character that is not a
// hexadecimal digit among the first 16, or no dot as the 17th); the host's code when the name
// cannot be read into 512 bytes; ERR_INVALID_PARAMETER for a null obj.
tERROR ParseObjectFileName(hOBJECT obj, tQWORD* out_id);

// Makes the text of the string object str the object file name of id: a Clear, then one
// append of the whole name. A failing Clear skips the append; the first failure's code is
// returned; ERR_INVALID_PARAMETER for a null str.
tERROR FormatObjectFileName(tQWORD id, hOBJECT str);

// Sets container's PROP_NAME to the object file name of id (formatted here, without a string
// object: this runs for every container opened). The property write's code is returned;
// ERR_INVALID_PARAMETER for a null storage or container.
tERROR SetContainerName(hOBJECT storage, hOBJECT container, tQWORD id);

}  // namespace hv
