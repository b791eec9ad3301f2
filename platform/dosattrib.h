// The user.DOSATTRIB extended attribute: DOS attributes and creation time of a file, in
// the form Linux SMB servers keep them.
//
// Written: the NDR blob of version 5, 24 bytes, little-endian:
//   00 00 | 05 00 | 05 00 00 00 | 11 00 00 00 | attributes (4) | creation time (8)
// that is an empty attribute text, version 5, union level 5, valid flags 0x11 (attributes
// and creation time valid), the attributes and the creation FILETIME.
// Read: versions 1 to 5 of the blob, and the legacy form that is the attributes alone as
// hex text ("0x20", with or without a trailing NUL).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace hv::platform {

// The name of the extended attribute.
inline constexpr const char kDosAttribName[] = "user.DOSATTRIB";

// The attribute bits kept in the blob; the rest (the directory bit above all) come from
// the file itself.
constexpr DWORD kStoredAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    0x100 /*temporary*/ | 0x1000 /*offline*/ |
                                    0x2000 /*not content indexed*/;

// What a blob says; a field the blob does not mark valid is empty.
struct DosInfo {
  std::optional<DWORD> attributes;
  std::optional<uint64_t> create_time;  // FILETIME
};

// The version 5 blob for these attributes and creation time.
HV_PLATFORM_API std::string EncodeDosAttrib(DWORD attributes, uint64_t create_time);

// Parses a blob of any version or the hex text form; nullopt for bytes that are neither
// (too short, unknown version, a union level that differs from the version, bad text).
// Never reads outside the given bytes.
HV_PLATFORM_API std::optional<DosInfo> DecodeDosAttrib(std::string_view blob);

}  // namespace hv::platform
