/*
 * Carries identifiers between host objects and the text rules of the header: one function reads
 * PROP_NAME back into an identifier, the other two write the name into a string object or straight
 * into a container's property. Both writers build the text with WriteObjectFileName, so they agree
 * on it.
 */
#include "storage/object_file_name.h"

#include <cstring>

namespace hv {
namespace {

constexpr tDWORD kNameBufferSize = 512;
// 16 digits and the 5 bytes of ".zrq" with its NUL: 21.
constexpr tDWORD kNameSize = static_cast<tDWORD>(kObjectFileNameSize);

}  // namespace

tERROR ParseObjectFileName(hOBJECT obj, tQWORD* out_id) {
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  // Zero-filled, so a short name ends at a NUL that no digit test accepts.
  char name[kNameBufferSize] = {};
  tERROR result = PropGetStr(obj, nullptr, PROP_NAME, name, kNameBufferSize, CP_NARROW);
  if (HV_FAILED(result)) return result;
  const std::optional<uint64_t> id =
      ObjectIdOfFileName(std::string_view(name, ::strnlen(name, kNameBufferSize)));
  // An empty optional, not a zero, marks a mismatch, since identifier 0 is a valid name.
  if (!id) return ERR_NOT_MATCHED;
  if (out_id != nullptr) *out_id = *id;
  return errOK;
}

tERROR FormatObjectFileName(tQWORD id, hOBJECT str) {
  if (str == nullptr) return ERR_INVALID_PARAMETER;
  char text[kObjectFileNameSize];
  WriteObjectFileName(id, text);
  const StringTable* s = Str(str);
  // The append adds to what the string holds, so the old text has to go first.
  tERROR result = s->Clear(str, STR_RANGE_ALL, 0);
  if (HV_SUCCEEDED(result))
    result =
        s->AppendFromBuffer(str, nullptr, text, kNameSize, CP_NARROW, STR_FLAG_WITH_TERMINATOR);
  return result;
}

tERROR SetContainerName(hOBJECT storage, hOBJECT container, tQWORD id) {
  if (storage == nullptr || container == nullptr) return ERR_INVALID_PARAMETER;
  char text[kObjectFileNameSize];
  WriteObjectFileName(id, text);
  return PropSetStr(container, nullptr, PROP_NAME, text, kNameSize, CP_NARROW);
}

}  // namespace hv
