// Lexical path work (paths.h).

#include "kernel/native/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/errors.h"

namespace hv::kernel::native {

DWORD MakeAbsolute(const std::string& path, std::string* out) {
  std::string full;
  if (path.empty() || path.front() != '/') {
    std::string cwd(256, '\0');
    // ERANGE means the buffer is too small, so it doubles (256, 512, ...) until the folder fits;
    // another error returns with *out untouched.
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return platform::Win32ErrorFromErrno(errno);
      cwd.resize(cwd.size() * 2);
    }
    // Drops the unused NUL bytes, which would otherwise end up in the middle of the joined path.
    cwd.resize(std::strlen(cwd.c_str()));
    full = cwd + "/" + path;
  } else {
    full = path;
  }
  // Components, without empty ones and without inner ".".
  std::vector<std::string_view> parts;
  // The parts are views into full, so full must stay unchanged until result is built.
  std::string_view rest(full);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!part.empty()) parts.push_back(part);
  }
  std::string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    // "/a/./b/." becomes "/a/b/.".
    if (parts[i] == "." && i + 1 < parts.size()) continue;
    result += '/';
    result += parts[i];
  }
  if (result.empty()) result.push_back('/');
  // Splitting lost the trailing '/': "/a//b/" has given "/a/b" so far. The root already ends in
  // one.
  if (full.back() == '/' && result.back() != '/') result += '/';
  *out = std::move(result);
  return ERROR_SUCCESS;
}

}  // namespace hv::kernel::native
