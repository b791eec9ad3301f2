// Safe printing of texts that come from outside (file names, stream names, reasons, trace
// lines): whatever bytes a name holds, its printed form is one line of visible characters,
// so a name cannot forge a line of output or hide what follows it.
#pragma once

#include <string>
#include <string_view>

namespace hvq {

// The printable form of bytes:
//   \\ for a backslash, \n \r \t for those controls, \xHH for any other C0 control, DEL
//   and every byte that is not part of well-formed UTF-8;
//   \u{HHHH} for the C1 controls and the invisible Unicode format characters that change
//   line breaking or text direction (U+061C, U+200B..U+200F, U+2028..U+202E,
//   U+2060..U+2069, U+FEFF);
//   every other character as it is.
// With keep_tabs, a tab stays a tab (trace lines use tabs as separators).
std::string SafeText(std::string_view bytes, bool keep_tabs = false);

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence at the start of bytes, 0 if there is none.
size_t Utf8SequenceLength(std::string_view bytes);

}  // namespace hvq
