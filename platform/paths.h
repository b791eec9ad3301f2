// Stream paths and stream names.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace hv::platform {

// A path split into its file and its stream. stream is empty for the file itself.
struct StreamPath {
  std::string file;
  std::string stream;
  bool has_stream = false;  // the last component had a colon
};

// Splits a stream path (bytes): the last component (after the last '/') is cut at its
// last colon; what comes before is the file, what comes after the stream name. Without a
// colon in the last component the whole path is the file. A path that ends in "::$DATA"
// (any letter case) names the unnamed stream of the file before it, whatever colons that
// file's name holds: the one way to reach such a file through a stream path. Does not
// validate.
HV_PLATFORM_API StreamPath SplitStreamPath(std::string_view path);

// Checks a stream name (bytes) before it reaches the file system: refused with
// ERROR_INVALID_NAME when it is empty, is "." or "..", has a NUL, '/' or ':' (a ':' could
// never be told apart from the separator of a stream path), or is longer than 255 bytes.
// Returns 0 for a good name.
HV_PLATFORM_API DWORD ValidateStreamName(std::string_view name);

// Checks a path (bytes) before it reaches the file system: ERROR_PATH_NOT_FOUND for an
// empty path, ERROR_INVALID_NAME for one with a NUL. Returns 0 for a good path.
HV_PLATFORM_API DWORD ValidatePath(std::string_view path);

// The folder part and the last component of a path, trailing slashes left out; the one
// split of a path at its last slash, for every layer:
// "a/b/" -> ("a", "b"), "b" -> (".", "b"), "b/" -> (".", "b"), "/b" -> ("/", "b"),
// "//b" -> ("/", "b"), "/" -> ("/", ""), "" -> (".", "").
HV_PLATFORM_API void SplitFolder(std::string_view path, std::string* folder, std::string* name);

// The folder part of SplitFolder alone.
inline std::string FolderOf(std::string_view path) {
  std::string folder, name;
  SplitFolder(path, &folder, &name);
  return folder;
}

// Temporary files. A file being built under a temporary name in its target's folder (a
// copy, the new version of a file being replaced, a probe) is named ".hvcopy-PID-N";
// folder listings leave such names out, so nobody takes a half-built file for a finished
// one.
constexpr std::string_view kTemporaryPrefix = ".hvcopy-";

// Whether a name (one component) is a temporary file's.
inline bool IsTemporaryName(std::string_view name) {
  return name.size() > kTemporaryPrefix.size() &&
         name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix;
}

// A new temporary path in folder: ".hvcopy-PID-N", the process's id (asked of the system
// once; a child made by fork asks again) and a number of the process's own. Every maker of
// a file beside its target takes its name from here.
HV_PLATFORM_API std::string TemporaryPath(const std::string& folder);

}  // namespace hv::platform
