// Locks between processes on open files: open file description locks (fcntl F_OFD_SETLK)
// over the whole file, which carry the sharing rule of Windows files (a writer excludes
// every other opener, readers share) to openers in other processes.
//
// A lock belongs to the open file description, not to the process: two opens of one file in
// the same process are two holders that can conflict, and a lock goes when the last fd of
// its description is closed, also when the process is killed. The locks are advisory:
//   - a process that opens the file without asking for a lock (cat, an editor, a program
//     that uses none) is not held off, and may read a file while it is written or write it
//     while it is read;
//   - a file system without such locks refuses them (SetFileLock gives ERROR_NOT_SUPPORTED);
//     one that takes them and keeps nothing (CheckFileLocks finds it) gives no protection;
//   - on a network file system the locks hold between its clients only as far as its own
//     lock service carries them (NFS v4 converts them to its locks; NFS mounted with local
//     locks, or without a lock service, keeps them on one machine).
#pragma once

#include <string>

#include "platform/win32.h"

namespace hv::platform {

enum class FileLock { kNone, kShared, kExclusive };

// Sets the lock of the open file description of fd over the whole file, never waiting:
// kShared needs fd open for reading, kExclusive open for writing, kNone drops the lock. A
// lock this description holds already is changed in place (shared to exclusive only when no
// other description holds one; on refusal the old lock stays).
// ERROR_SUCCESS; ERROR_SHARING_VIOLATION when another open file description (of this
// process or another) holds a lock that conflicts; ERROR_NOT_SUPPORTED when the file system
// keeps no such locks; other failures as Win32ErrorFromErrno.
HV_PLATFORM_API DWORD SetFileLock(int fd, FileLock lock);

// Whether lock could be taken now on the file open as fd (whatever access fd has): the same
// answers as SetFileLock, nothing being changed.
HV_PLATFORM_API DWORD TestFileLock(int fd, FileLock lock);

// Whether the file system that holds folder keeps these locks: a scratch file in it (without
// a name where the file system makes such files, else under a temporary name removed at
// once) is opened twice and locked exclusively through both. ERROR_SUCCESS when the second
// lock is refused; ERROR_NOT_SUPPORTED when a lock cannot be taken, or when both are granted
// (the locks would silently do nothing); the failure to make the file otherwise.
HV_PLATFORM_API DWORD CheckFileLocks(const std::string& folder);

}  // namespace hv::platform
