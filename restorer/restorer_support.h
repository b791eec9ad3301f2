// What the restorer's operations share: a scoped block of host memory, the named-property
// calls on a container, and the names of the saved-stream properties.
#pragma once

#include "container/value_names.h"
#include "host/abi/abi.h"
#include "host/host_block.h"

namespace hv::restorer {

// Size of the buffers the stream property names are built in, and the size passed to
// FormatString (which writes at most that many characters and a NUL).
constexpr tDWORD kPropNameBuffer = 64;
constexpr tDWORD kPropNameFormatSize = 63;

// Streams larger than this are not saved.
constexpr tDWORD kMaxSavedStream = 0x100000;

// Builds "cNP_HV_SAVED_STREAM" + index (the data property) into buffer, and with name_property
// the same text followed by "n" (the name property), through the host's FormatString.
// False when the host gave no FormatString or it wrote nothing.
bool SavedStreamPropName(char (&buffer)[kPropNameBuffer], tDWORD index, bool name_property);

// The container's named-property operations (its interface slots 8 and 9).
tERROR GetNamedProp(hOBJECT container, tDWORD* out_size, const char* name, void* buffer,
                    tDWORD size);
tERROR SetNamedProp(hOBJECT container, const char* name, const void* value, tDWORD size);

// Reads the whole value of the named property into a new block of owner's heap: a length
// query, then the value. The block holds four zero bytes behind the value, so a text value
// that lacks its terminator (or has an odd size) still ends in a NUL unit. *out_size gets the
// value's size. A property that is absent, or has no bytes, fails (with the container's code, or
// ERR_NOT_FOUND for an empty value).
tERROR ReadNamedValue(hOBJECT container, const char* name, HostBlock* block, tDWORD* out_size);

// Reads a value of exactly `width` bytes into field. Fails, leaving field untouched, when the
// property is absent or holds a value of another width.
tERROR ReadFixedNamedValue(hOBJECT container, const char* name, void* field, tDWORD width);

}  // namespace hv::restorer
