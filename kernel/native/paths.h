// Lexical path work of the kernel's native file IO and folder enumerator (bytes; nothing is
// looked up), and the temporary names of files built beside their target.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace hv::kernel::native {

// folder + '/' + name. An empty folder gives name, an empty name gives folder, and a name
// that is itself absolute is taken as it is.
inline std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  if (name.front() == '/') return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The path made absolute against the working folder, with repeated '/' and inner "."
// components left out. ".." stays (the file system resolves it, through links as they
// are); a trailing '/' and a final "." stay too, so the path still names what it named.
DWORD MakeAbsolute(const std::string& path, std::string* out);

// Whether the last component of a path has a colon (which the Win32 functions of the
// platform would read as a stream separator).
inline bool LastComponentHasColon(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.find(':', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
}

}  // namespace hv::kernel::native
