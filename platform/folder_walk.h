// Reaching the folder a file is to be made in without being led elsewhere by a symbolic
// link, and the temporary files that makers of files leave in such folders.
//
// Contract: results are Win32 error codes (platform/win32.h), 0 on success; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace hv::platform {

// Opens the folder at path (absolute) by walking it from / one component at a time, each
// opened relative to the one before and never through a link (O_NOFOLLOW | O_DIRECTORY), so
// that the folder opened is the one the walk saw, whatever the path leads to a moment later.
// A symbolic link met on the way is resolved by the walk itself (40 at most, else
// ERROR_CANT_RESOLVE_FILENAME). A privileged process (effective uid 0) follows a link only
// when nobody but root can change it or the folder it is in: the link and its folder belong
// to root, and the folder is writable by nobody else or has the sticky bit (as /var/run ->
// /run). Any other link is refused with ERROR_CANT_RESOLVE_FILENAME: a user who owns or can
// write a folder on the way could point the link anywhere, and root would write there. An
// unprivileged process follows links as the system would. A missing component, or one that
// is no folder, gives ERROR_PATH_NOT_FOUND. *fd is an O_PATH fd of the folder, the caller's
// to close.
HV_PLATFORM_API DWORD OpenFolder(std::string_view path, int* fd);

// The path that reaches entry name of an open folder through its fd, without looking the
// folder up by its name again ("/proc/self/fd/N/name"; the folder itself for an empty name).
// Valid while fd stays open.
HV_PLATFORM_API std::string PathInOpenFolder(int fd, std::string_view name);

// Marks an open file as in use by its maker (an advisory lock on it, held until the fd is
// closed), so that RemoveStaleTemporaries leaves it alone. 0; ERROR_SHARING_VIOLATION when a
// sweep holds it at that moment (it is about to go: the maker takes another name); else the
// error of the lock. A maker that marked its file checks that its name still leads to it,
// since a sweep may have removed it between its making and its marking.
HV_PLATFORM_API DWORD MarkInUse(int fd);

// Removes the regular files of the open folder whose names begin with prefix, that no
// process holds (MarkInUse) and that are at least min_age_seconds old. Links and folders
// are left as they are. The number of files removed.
HV_PLATFORM_API unsigned RemoveStaleTemporaries(int folder_fd, std::string_view prefix,
                                                unsigned min_age_seconds);

}  // namespace hv::platform
