// Text forms that hvq prints and reads: sizes, times, DOS attributes, permission bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hvq {

// A size for people: "512 B", "1.5 KiB", "100 MiB" (binary units, at most one decimal).
std::string FormatSize(uint64_t bytes);

// A count with its noun, singular for one: "1 byte", "0 bytes", "3 objects". The plural
// adds "s".
std::string Plural(uint64_t n, std::string_view noun);

// A size given on the command line: digits with an optional suffix K, M, G or T (powers of
// 1024, any case, optionally followed by "B" or "iB"), or "B". Empty on a malformed text
// or a value that does not fit in 64 bits.
std::optional<uint64_t> ParseSize(std::string_view text);

// A FILETIME (100 ns units since 1601) in ISO 8601, UTC: "2024-05-01T12:34:56Z"; with
// `fraction` the sub-second part follows when it is not zero ("...:56.25Z").
std::string FormatFiletime(uint64_t filetime, bool fraction);

// DOS attributes as letters, in bit order: R read-only, H hidden, S system, D directory,
// A archive, N normal, T temporary, O offline, I not content indexed; other bits follow as
// "+0x...". "-" for none.
std::string AttributeLetters(uint32_t attributes);

// Permission bits 07777 as ls prints them: "rwxr-xr-x", with s/S, t/T.
std::string ModeString(uint32_t mode);

// Permission bits as four octal digits: "0644".
std::string ModeOctal(uint32_t mode);

}  // namespace hvq
