/*
 * Builds the names of the saved-stream properties and moves named values in and out of a container
 * through the container's own interface table. The two readers sit on the GetNamedProp forwarder:
 * one asks for the length first and then fills a heap block of that size, the other reads a small
 * value into a local buffer, so that the caller's field changes only on success.
 */
#include "restorer/restorer_support.h"

#include <cstring>

#include "container/posio_sp.h"
#include "host/module_state.h"

namespace hv::restorer {
namespace {

// With a 5-byte value the last byte pairs with one zero, and the next two zeros still form a whole
// NUL unit; two bytes of padding would not be enough.
constexpr tDWORD kValuePadding = 4;

}  // namespace

bool SavedStreamPropName(char (&buffer)[kPropNameBuffer], tDWORD index, bool name_property) {
  buffer[0] = '\0';
  tFormatString format = FormatStringRoutine();
  if (format == nullptr) return false;
  // The name value's "n" is kSavedStreamNameSuffix.
  const char* form = name_property ? "%s%dn" : "%s%d";
  int written =
      format(buffer, kPropNameFormatSize, form, cNP_HV_SAVED_STREAM, static_cast<int>(index));
  // Ends the text in the array's last byte even when format fills all 63 characters it is allowed.
  buffer[kPropNameBuffer - 1] = '\0';
  return written > 0;
}

tERROR GetNamedProp(hOBJECT container, tDWORD* out_size, const char* name, void* buffer,
                    tDWORD size) {
  return ObjTable<PosIoSpTable>(container)->GetNamedProp(container, out_size, name, buffer, size);
}

tERROR SetNamedProp(hOBJECT container, const char* name, const void* value, tDWORD size) {
  return ObjTable<PosIoSpTable>(container)->SetNamedProp(container, nullptr, name, value, size);
}

tERROR ReadNamedValue(hOBJECT container, const char* name, HostBlock* block, tDWORD* out_size) {
  *out_size = 0;
  tDWORD size = 0;
  tERROR result = GetNamedProp(container, &size, name, nullptr, 0);
  if (HV_FAILED(result)) return result;
  if (size == 0) return ERR_NOT_FOUND;
  // Zeroed bytes behind the value: it comes from a file and need not end in a terminator, and
  // an odd size still leaves a whole NUL unit behind its last byte.
  if (size > UINT32_MAX - kValuePadding) return ERR_INVALID_PARAMETER;
  result = block->Allocate(size + kValuePadding);
  if (HV_FAILED(result)) return result;
  tDWORD got = 0;
  result = GetNamedProp(container, &got, name, block->get(), size);
  if (HV_FAILED(result)) {
    block->Free();
    return result;
  }
  // The value may differ in length between the two calls; clamping keeps the memset below inside
  // the block and its length at least kValuePadding.
  if (got > size) got = size;
  std::memset(block->bytes() + got, 0, size + kValuePadding - got);
  *out_size = got;
  return result;
}

tERROR ReadFixedNamedValue(hOBJECT container, const char* name, void* field, tDWORD width) {
  tBYTE value[8] = {};
  if (width > sizeof(value)) return ERR_INVALID_PARAMETER;
  tDWORD size = 0;
  tERROR result = GetNamedProp(container, &size, name, value, width);
  if (HV_FAILED(result)) return result;
  // A shorter value would leave zeros in the tail of the local buffer and pass for a real one, so
  // the reported size must match exactly.
  if (size != width) return ERR_INVALID_PARAMETER;
  std::memcpy(field, value, width);
  return result;
}

}  // namespace hv::restorer
