// The folder of the running program, from /proc/self/exe ("." when it cannot be read): hvq,
// hv-load and the ClamAV hook find the module, its libraries and each other beside
// themselves.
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

// A library of ours beside the program: in the build tree (cli/hvq, the libraries above it)
// or in an installed tree (bin/hvq, lib/hv/); the first that can be read, else the build
// tree's path (for the error message).
inline std::string BesideProgram(const std::string& library) {
  const std::string dir = ProgramDir();
  for (const char* folder : {"/../", "/../lib/hv/", "/"}) {
    std::string p = dir + folder + library;
    if (::access(p.c_str(), R_OK) == 0) return p;
  }
  return dir + "/../" + library;
}

}  // namespace hvq
