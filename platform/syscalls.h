// The system calls of the platform layer, as one table of function pointers.
//
// Every POSIX call the platform makes goes through syscalls(): a test replaces single
// entries (fail the third pwrite with ENOSPC, give fstat a size of 4 GiB) and puts the
// table back with ResetSyscalls(). Each entry has the semantics of the POSIX or Linux call
// it is named after: it returns what that call returns and leaves errno as it would.
//
// SetSyscallFaultHook installs one more layer in front of the table: when a hook is set,
// every call first asks it with the entry's name ("pwrite"); a non-zero answer is taken as
// an errno, and the call fails with it without running (close and closedir excepted: they
// run and then report the fault, since a close on Linux always releases the fd). Fault
// injection plugs in here.
//
// The table and the hook are process-wide and not guarded: set them up before the calls
// they should affect run, from one thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>

#include "platform/win32.h"

namespace hv::platform {

struct Syscalls {
  // Opens a path; mode is used when O_CREAT or O_TMPFILE is in flags.
  int (*open)(const char* path, int flags, mode_t mode);
  // Opens a path relative to a folder fd (AT_FDCWD for the working folder).
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  // Closes an fd.
  int (*close)(int fd);
  // Reads up to count bytes at offset; returns the bytes read, 0 at the end.
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  // Writes up to count bytes at offset; returns the bytes written (may be fewer).
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  // Status of an open fd (type, size, mode, owner, times).
  int (*fstat)(int fd, struct stat* st);
  // Status by path relative to a folder fd; AT_SYMLINK_NOFOLLOW for the link itself.
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
  // Extended status (birth time); AT_EMPTY_PATH with "" for an open fd.
  int (*statx)(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx);
  // Sets the size of an open file; a grown range reads as zeros.
  int (*ftruncate)(int fd, off_t length);
  // Writes data and metadata of an open file to stable storage.
  int (*fsync)(int fd);
  // Writes data (and the metadata needed to read it back) to stable storage.
  int (*fdatasync)(int fd);
  // Reads an extended attribute of an open file; size 0 asks for the value's length.
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  // Writes an extended attribute of an open file (flags XATTR_CREATE / XATTR_REPLACE / 0).
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  // Removes an extended attribute of an open file.
  int (*fremovexattr)(int fd, const char* name);
  // Lists the extended attribute names of an open file, each NUL-terminated; size 0 asks
  // for the length of the list.
  ssize_t (*flistxattr)(int fd, char* list, size_t size);
  // Reads an extended attribute by path, following a symbolic link.
  ssize_t (*getxattr)(const char* path, const char* name, void* value, size_t size);
  // Reads an extended attribute of path relative to the folder dirfd; with at_flags
  // AT_SYMLINK_NOFOLLOW a link in the last component is not followed. A Linux call since
  // 6.13: fails with ENOSYS on an older kernel (or EPERM where a filter refuses unknown
  // calls), and the caller then reads by the full path.
  ssize_t (*getxattrat)(int dirfd, const char* path, int at_flags, const char* name, void* value,
                        size_t size);
  // Renames a path; replaces an existing target (files) or an empty folder.
  int (*rename)(const char* from, const char* to);
  // Renames with flags: RENAME_NOREPLACE fails with EEXIST on an existing target.
  int (*renameat2)(int fromdirfd, const char* from, int todirfd, const char* to,
                   unsigned int flags);
  // Removes a name of a file (not a folder).
  int (*unlink)(const char* path);
  // Removes a name relative to a folder fd; AT_REMOVEDIR removes an empty folder.
  int (*unlinkat)(int dirfd, const char* path, int flags);
  // Makes another name for a file; with AT_SYMLINK_FOLLOW a link given as from is followed
  // (how an unnamed file is named through /proc/self/fd/N), with AT_EMPTY_PATH and from ""
  // fromdirfd itself is named.
  int (*linkat)(int fromdirfd, const char* from, int todirfd, const char* to, int flags);
  // Reads what a symbolic link relative to a folder fd names (not NUL-terminated).
  ssize_t (*readlinkat)(int dirfd, const char* path, char* buf, size_t size);
  // Takes or drops an advisory lock on a whole open file (LOCK_EX | LOCK_NB: EWOULDBLOCK
  // while another open file description holds one).
  int (*flock)(int fd, int operation);
  // Creates a folder.
  int (*mkdir)(const char* path, mode_t mode);
  // Removes an empty folder.
  int (*rmdir)(const char* path);
  // Opens a folder listing over an open folder fd, which it then owns.
  DIR* (*fdopendir)(int fd);
  // The next entry of a listing, or NULL at the end (errno unchanged) or on failure.
  struct dirent* (*readdir)(DIR* dir);
  // Closes a listing and its fd.
  int (*closedir)(DIR* dir);
  // Makes a second name for a file; fails with EEXIST when the new name exists.
  int (*link)(const char* from, const char* to);
  // Sets owner and group of an open file (-1 keeps one); EPERM without the privilege.
  int (*fchown)(int fd, uid_t owner, gid_t group);
  // Sets the permission bits of an open file.
  int (*fchmod)(int fd, mode_t mode);
  // Sets access and modification times of an open file (UTIME_OMIT keeps one).
  int (*futimens)(int fd, const struct timespec times[2]);
  // Maps memory; MAP_FAILED on failure.
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  // Unmaps memory.
  int (*munmap)(void* addr, size_t length);
  // Writes everything of the file system that holds fd to stable storage (data, metadata
  // and folder entries of every file on it).
  int (*syncfs)(int fd);
  // The record-lock commands of fcntl (F_OFD_SETLK, F_OFD_GETLK, F_SETLK, ...) with their
  // lock description; F_OFD_SETLK fails with EAGAIN when another open file description holds
  // a conflicting lock.
  int (*fcntl_lock)(int fd, int cmd, struct flock* lock);
  // Advice about the use of a range of a file; returns 0 or an error number (errno is not
  // set), as posix_fadvise does.
  int (*posix_fadvise)(int fd, off_t offset, off_t length, int advice);
  // Which pages of a mapping are in memory, one byte per page.
  int (*mincore)(void* addr, size_t length, unsigned char* vec);
  // Advice about the use of a range of memory (MADV_HUGEPAGE, ...).
  int (*madvise)(void* addr, size_t length, int advice);
  // Moves an fd's offset; with SEEK_DATA the start of the first data at or after offset
  // (ENXIO when only a hole or the end follows).
  off_t (*lseek)(int fd, off_t offset, int whence);
};

// The table in force; tests replace entries in it.
HV_PLATFORM_API Syscalls& syscalls();

// Puts every entry back to the real call and removes the fault hook.
HV_PLATFORM_API void ResetSyscalls();

// Installs (or, with nullptr, removes) the hook asked before every call; see above.
HV_PLATFORM_API void SetSyscallFaultHook(int (*hook)(const char* name));

}  // namespace hv::platform
