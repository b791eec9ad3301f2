// The folder of the running program, from /proc/self/exe ("." when it cannot be read): hvq,
// hv-load and the ClamAV hook find the module and each other beside themselves.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <string>

namespace hvq {

inline std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace hvq
