#include "storage/object_file_name.h"

#include <cstring>

namespace hv {
namespace {

constexpr tDWORD kNameBufferSize = 512;
constexpr int kDigits = 16;
constexpr char kExtension[] = ".zrq";  // written with its NUL
// Bytes of an object file name with its NUL.
constexpr tDWORD kNameSize = kDigits + sizeof(kExtension);

// Writes the object file name of id, with its NUL, into text (kNameSize bytes).
void WriteObjectFileName(tQWORD id, char* text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = kDigits - 1; i >= 0; --i) {
    text[i] = kHex[id & 0xF];
    id >>= 4;
  }
  std::memcpy(text + kDigits, kExtension, sizeof(kExtension));
}

// The value of a hexadecimal digit, either letter case; -1 for anything else. Only the
// letters are folded: folding every byte with 0x20 would also turn the control bytes
// 0x10 to 0x19 into '0' to '9', and a name the storage never wrote would then name the
// file of another identifier.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

tERROR ParseObjectFileName(hOBJECT obj, tQWORD* out_id) {
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  // Zero-filled, so a short name ends at a NUL that no digit test accepts.
  char name[kNameBufferSize] = {};
  tERROR result = PropGetStr(obj, nullptr, PROP_NAME, name, kNameBufferSize, CP_NARROW);
  if (HV_FAILED(result)) return result;
  tQWORD value = 0;
  for (int i = 0; i < kDigits; ++i) {
    int digit = HexDigit(name[i]);
    if (digit < 0) return ERR_NOT_MATCHED;
    value = value * 16 + static_cast<tQWORD>(digit);
  }
  if (name[kDigits] != '.') return ERR_NOT_MATCHED;
  if (out_id != nullptr) *out_id = value;
  return errOK;
}

tERROR FormatObjectFileName(tQWORD id, hOBJECT str) {
  if (str == nullptr) return ERR_INVALID_PARAMETER;
  char text[kNameSize];
  WriteObjectFileName(id, text);
  const StringTable* s = Str(str);
  tERROR result = s->Clear(str, STR_RANGE_ALL, 0);
  if (HV_SUCCEEDED(result))
    result =
        s->AppendFromBuffer(str, nullptr, text, kNameSize, CP_NARROW, STR_FLAG_WITH_TERMINATOR);
  return result;
}

tERROR SetContainerName(hOBJECT storage, hOBJECT container, tQWORD id) {
  if (storage == nullptr || container == nullptr) return ERR_INVALID_PARAMETER;
  char text[kNameSize];
  WriteObjectFileName(id, text);
  return PropSetStr(container, nullptr, PROP_NAME, text, kNameSize, CP_NARROW);
}

}  // namespace hv
