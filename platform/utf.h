// Lossless conversion between the bytes of Linux file names and UTF-16.
//
// Bytes to UTF-16: each well-formed UTF-8 sequence (shortest form, no encoded surrogate,
// at most U+10FFFF) becomes its code point; every other byte b (0x80..0xFF) becomes the
// lone surrogate U+DC00 + b. So any byte string has a UTF-16 form and comes back from it
// unchanged.
//
// UTF-16 to bytes: the reverse. Valid text becomes UTF-8 and a lone U+DC80..U+DCFF becomes
// its byte. Refused (false): any other lone surrogate, and escaped bytes that would read
// back as a different text (U+DCC3 U+DCA9 spells the bytes of "é"). Every accepted UTF-16
// string is therefore the image of exactly one byte string, and no two of them name one
// file.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace hv::platform {

// The UTF-16 form of a byte string. Never fails.
HV_PLATFORM_API std::u16string BytesToUtf16(std::string_view bytes);

// The bytes of a UTF-16 string; false (out unspecified) when it has no byte form.
HV_PLATFORM_API bool Utf16ToBytes(std::u16string_view text, std::string* out);

// The bytes of any UTF-16 string, for texts that are not names (messages, trace lines):
// what Utf16ToBytes refuses is written as UTF-8 of its units (lone surrogates in their
// 3-byte form) instead. Never fails.
HV_PLATFORM_API std::string Utf16ToBytesLenient(std::u16string_view text);

// Length of a zero-terminated UTF-16 string, in code units.
HV_PLATFORM_API size_t Utf16Length(const WCHAR* text);

}  // namespace hv::platform
