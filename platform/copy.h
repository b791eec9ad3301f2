// Moving and copying files with their streams (the kernel's native files use them too), and streams
// between files.
#pragma once

#include <string>

#include "platform/paths.h"
#include "platform/win32.h"

namespace hv::platform {

// Moves the file (or folder) at from to to, carrying its streams. Without replace an
// existing target gives ERROR_ALREADY_EXISTS; with it a file is replaced (a folder in the
// way gives ERROR_ACCESS_DENIED). Across file systems the file is copied (data, streams,
// attributes, times, security as far as allowed) and then deleted, when copy_allowed;
// else ERROR_NOT_SAME_DEVICE.
HV_PLATFORM_API DWORD MoveFilePath(const std::string& from, const std::string& to, bool replace,
                                   bool copy_allowed);

// Copies a regular file's data, user.* extended attributes (DOS attributes, xattr
// streams and the like), depot streams, permission bits and times to a new file at to,
// and with security also owner, group and ACL as far as allowed. The copy is built under
// a temporary name in the target's folder and renamed into place, so a failure leaves
// no partial target and an existing target stays whole. fail_if_exists: an existing
// target gives ERROR_FILE_EXISTS; else it is replaced (a folder gives
// ERROR_ACCESS_DENIED). A target that is the source itself (another name of it, or the same
// name spelt otherwise) gives ERROR_SHARING_VIOLATION and stays as it is.
HV_PLATFORM_API DWORD CopyFilePath(const std::string& from, const std::string& to,
                                   bool fail_if_exists, bool security);

// Copies a stream's data to another stream (of the same or another file, which is made
// when missing). fail_if_exists: an existing target stream gives ERROR_FILE_EXISTS. A
// stream copied onto itself is left as it is. A target stream that this call made is
// removed again when the copy fails.
HV_PLATFORM_API DWORD CopyStream(const StreamPath& from, const StreamPath& to, bool fail_if_exists);

// Moves a stream: within one file by renaming, to another file by copying and removing.
// Without replace an existing target stream gives ERROR_ALREADY_EXISTS.
HV_PLATFORM_API DWORD MoveStream(const StreamPath& from, const StreamPath& to, bool replace);

}  // namespace hv::platform
