// The system calls the kernel's native file IO and folder enumerator make on their own.
//
// Everything that touches a file goes through hv::platform::File (platform/file.h). The
// system calls made here directly (listing a folder, status by path, syncing a folder,
// renaming) go through the platform's table (platform/syscalls.h) and ask the kernel's
// fault table first under "sys:NAME", as the platform's own calls do once the hook of
// InstallPlatformHooks is in place, so a test fails the n-th "sys:fstatat" of either.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_state.h"
#include "platform/stream_store.h"
#include "platform/syscalls.h"
#include "platform/win32.h"

namespace hv::kernel::native {

// Called when a kernel is made: chooses the platform's stream store from the options and
// sends the platform's system calls through the kernel's fault table as "sys:NAME".
void InstallPlatformHooks(const Options& options);

// The errno a call named `name` must fail with under an injected "sys:NAME" fault, else 0.
int SysFault(const char* name);

// System calls through the platform's table, with the fault point first (errno is set on
// failure, as the call would).
// path is relative to the folder dirfd (AT_FDCWD: the working folder, or absolute).
inline int SysFstatat(int dirfd, const char* path, struct stat* st, bool follow) {
  if (int e = SysFault("fstatat")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().fstatat(dirfd, path, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}
inline int SysFstatat(const char* path, struct stat* st, bool follow) {
  return SysFstatat(AT_FDCWD, path, st, follow);
}

inline int SysOpen(const char* path, int flags) {
  if (int e = SysFault("open")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().open(path, flags | O_CLOEXEC, 0);
}

inline int SysFsync(int fd) {
  if (int e = SysFault("fsync")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().fsync(fd);
}

inline int SysSyncfs(int fd) {
  if (int e = SysFault("syncfs")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().syncfs(fd);
}

inline int SysRename(const char* from, const char* to) {
  if (int e = SysFault("rename")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().rename(from, to);
}

inline int SysLink(const char* from, const char* to) {
  if (int e = SysFault("link")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().link(from, to);
}

inline int SysUnlink(const char* path) {
  if (int e = SysFault("unlink")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().unlink(path);
}

// The identity of an open platform file: its device and inode as the platform recorded
// them at the open.
inline bool FileIdentity(const platform::File& file, dev_t* dev, ino_t* ino) {
  const std::shared_ptr<platform::FileState>& s = file.state();
  if (!s) return false;
  *dev = s->dev;
  *ino = s->ino;
  return true;
}

// Opens the existing file or folder at path for metadata only (no data access), never
// through a symbolic link in the last component: the open does not follow one, and a link
// there is refused with ERROR_CANT_RESOLVE_FILENAME. The file opened is the one the entry
// named at the open.
DWORD OpenEntry(const std::string& path, std::unique_ptr<platform::File>* out);

// Makes a folder's entries durable (fsync of the folder).
DWORD SyncFolder(const std::string& folder);

// The names in a folder (without "." and ".."), sorted by their bytes.
DWORD ListFolder(const std::string& folder, std::vector<std::string>* names);

}  // namespace hv::kernel::native
