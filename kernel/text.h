// Text conversion between the code pages of the host ABI.
//
// Linux file names are bytes, not always valid UTF-8. The 8-bit form (CP_NARROW) is UTF-8,
// and a byte that does not decode maps to a lone surrogate U+DC80..U+DCFF and back, so the
// conversion is lossless for any byte string in both directions.
#pragma once

#include <string>
#include <string_view>

#include "host/abi/types.h"

namespace hv::kernel {

// UTF-8 bytes (any bytes) to UTF-16.
std::u16string Widen(std::string_view bytes);
// UTF-16 to UTF-8 bytes; lone surrogates U+DC80..U+DCFF give back their byte, other lone
// surrogates are written in the 3-byte form.
std::string Narrow(std::u16string_view text);

// UTF-16 text from size bytes of buffer in code page cp (1200 or CP_NARROW). The text ends at
// the first NUL within size. Returns false for an unknown code page.
bool DecodeText(const void* buffer, size_t size, tCODEPAGE cp, std::u16string* out);
// The bytes of text in code page cp, without terminator. False for an unknown code page.
bool EncodeText(std::u16string_view text, tCODEPAGE cp, std::string* out);
// Bytes of the terminator in code page cp (2 for 1200, 1 for CP_NARROW).
size_t TerminatorSize(tCODEPAGE cp);

}  // namespace hv::kernel
