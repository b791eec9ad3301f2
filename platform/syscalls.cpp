// The table of system calls and the wrappers that go through it.
#include "platform/syscalls.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "platform/internal/sys.h"

namespace hv::platform {
namespace {

// The C library's open takes its mode through a variable argument list, so its address does not
// fit the table's three-parameter pointer; RealOpen and RealOpenat give it a fixed signature.
// Passing mode on each call does no harm, since it is read only with O_CREAT or O_TMPFILE.
int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
int RealStatx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) {
  return ::statx(dirfd, path, flags, mask, stx);
}
// glibc has no wrapper yet; the call takes the value buffer in a small argument block.
ssize_t RealGetxattrat(int dirfd, const char* path, int at_flags, const char* name, void* value,
                       size_t size) {
#ifdef SYS_getxattrat
  constexpr long kCall = SYS_getxattrat;
#elif defined(__x86_64__) || defined(__aarch64__)
  constexpr long kCall = 464;  // the same number on every architecture that has it
#else
  // A negative number stands for "no such call on this build": the check below then fails with
  // ENOSYS, the same answer an older kernel gives, so callers need only one fallback.
  constexpr long kCall = -1;
#endif
  // The size field of the block has 32 bits. Without this check a size of 4294967312 (2^32 + 16)
  // would be cut to 16 by the cast below and describe a far smaller buffer.
  if (kCall < 0 || size > UINT32_MAX) {
    errno = ENOSYS;
    return -1;
  }
  // The kernel reads this block by its layout, so field order and widths must stay: 8 + 4 + 4 = 16
  // bytes without padding. The pointer is widened to 64 bits to keep that layout on 32-bit builds
  // too.
  struct {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
  } args = {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
  // syscall() itself turns a kernel error into -1 and errno, so the result reads like that of
  // getxattr: the value's length, or -1.
  return ::syscall(kCall, dirfd, path, at_flags, name, &args, sizeof args);
}
int RealRenameat2(int fromdirfd, const char* from, int todirfd, const char* to,
                  unsigned int flags) {
  return ::renameat2(fromdirfd, from, todirfd, to, flags);
}

// fcntl is variadic as well. Fixing the third argument as a struct flock pointer limits this entry
// to the lock commands.
int RealFcntlLock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }

// Designated initializers must follow the order in which Syscalls declares its members. An entry
// left out here would compile as a null pointer and crash at its first call, so a new member needs
// its line here too.
constexpr Syscalls kReal = {
    .open = RealOpen,
    .openat = RealOpenat,
    .close = ::close,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .statx = RealStatx,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .fdatasync = ::fdatasync,
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .flistxattr = ::flistxattr,
    .getxattr = ::getxattr,
    .getxattrat = RealGetxattrat,
    .rename = ::rename,
    .renameat2 = RealRenameat2,
    .unlink = ::unlink,
    .unlinkat = ::unlinkat,
    .linkat = ::linkat,
    .readlinkat = ::readlinkat,
    .flock = ::flock,
    .mkdir = ::mkdir,
    .rmdir = ::rmdir,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .link = ::link,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .futimens = ::futimens,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .syncfs = ::syncfs,
    .fcntl_lock = RealFcntlLock,
    .posix_fadvise = ::posix_fadvise,
    .mincore = ::mincore,
    .madvise = ::madvise,
    .lseek = ::lseek,
};

// The working copy that tests change; kReal stays constant so that a reset has something to
// restore from.
Syscalls g_table = kReal;
int (*g_hook)(const char* name) = nullptr;

// Asks the fault hook about one call; returns the errno to fail with, or 0 to run it.
inline int Fault(const char* name) {
  // Without a hook the answer is 0, so normal running pays one pointer test per call.
  if (g_hook == nullptr) return 0;
  return g_hook(name);
}

}  // namespace

// Hands out the live table, so a replaced entry counts from the next call. Calling an entry
// directly through this reference skips the fault hook and the O_CLOEXEC that the sys wrappers
// add.
Syscalls& syscalls() { return g_table; }

void ResetSyscalls() {
  g_table = kReal;
  g_hook = nullptr;
}

// Replaces the hook in place; hooks are not chained.
void SetSyscallFaultHook(int (*hook)(const char* name)) { g_hook = hook; }

namespace sys {

// Each wrapper: a non-zero answer of the hook becomes errno and the call's failure value.
#define HV_SYSCALL(name, fail, ...)   \
  if (int e = Fault(#name); e != 0) { \
    errno = e;                        \
    return fail;                      \
  }                                   \
  return g_table.name(__VA_ARGS__)

// O_CLOEXEC keeps the fd from leaking into a program started by exec. It is added here and not in
// RealOpen, so a replaced table entry sees it too.
int open(const char* path, int flags, mode_t mode) {
  HV_SYSCALL(open, -1, path, flags | O_CLOEXEC, mode);
}
int openat(int dirfd, const char* path, int flags, mode_t mode) {
  HV_SYSCALL(openat, -1, dirfd, path, flags | O_CLOEXEC, mode);
}
// close and closedir always release the fd, as Linux does even when close reports an
// error; a fault from the hook is reported after the real call, so tests leak nothing.
int close(int fd) {
  int e = Fault("close");
  int r = g_table.close(fd);
  // errno is set after the real close, which could otherwise overwrite it. If both fail, the
  // hook's error wins; without a fault the real result and errno pass through.
  if (e != 0) {
    errno = e;
    return -1;
  }
  return r;
}
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  HV_SYSCALL(pread, -1, fd, buf, count, offset);
}
// A short count is passed on as it is: if 4096 of 8192 bytes were written, the caller must write
// the rest. EINTR is not retried here either.
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  HV_SYSCALL(pwrite, -1, fd, buf, count, offset);
}
int fstat(int fd, struct stat* st) { HV_SYSCALL(fstat, -1, fd, st); }
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  HV_SYSCALL(fstatat, -1, dirfd, path, st, flags);
}
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) {
  HV_SYSCALL(statx, -1, dirfd, path, flags, mask, stx);
}
int ftruncate(int fd, off_t length) { HV_SYSCALL(ftruncate, -1, fd, length); }
int fsync(int fd) { HV_SYSCALL(fsync, -1, fd); }
int fdatasync(int fd) { HV_SYSCALL(fdatasync, -1, fd); }
// Asking for the length with size 0 and then reading are two separate calls, each put to the hook.
// The value can change in between, so a caller must expect ERANGE from the second.
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  HV_SYSCALL(fgetxattr, -1, fd, name, value, size);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  HV_SYSCALL(fsetxattr, -1, fd, name, value, size, flags);
}
int fremovexattr(int fd, const char* name) { HV_SYSCALL(fremovexattr, -1, fd, name); }
ssize_t flistxattr(int fd, char* list, size_t size) { HV_SYSCALL(flistxattr, -1, fd, list, size); }
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  HV_SYSCALL(getxattr, -1, path, name, value, size);
}
int rename(const char* from, const char* to) { HV_SYSCALL(rename, -1, from, to); }
int renameat2(int fromdirfd, const char* from, int todirfd, const char* to, unsigned int flags) {
  HV_SYSCALL(renameat2, -1, fromdirfd, from, todirfd, to, flags);
}
int unlink(const char* path) { HV_SYSCALL(unlink, -1, path); }
int unlinkat(int dirfd, const char* path, int flags) {
  HV_SYSCALL(unlinkat, -1, dirfd, path, flags);
}
int mkdir(const char* path, mode_t mode) { HV_SYSCALL(mkdir, -1, path, mode); }
int rmdir(const char* path) { HV_SYSCALL(rmdir, -1, path); }
// On a fault the fd has not been taken over, so the caller still has to close it.
DIR* fdopendir(int fd) { HV_SYSCALL(fdopendir, nullptr, fd); }
struct dirent* readdir(DIR* dir) {
  // The end of the listing and a failure both give nullptr. A caller tells them apart by setting
  // errno to 0 before the call and looking at it afterwards.
  HV_SYSCALL(readdir, nullptr, dir);
}
int closedir(DIR* dir) {
  // Asked under its own name: the C library closes the fd inside closedir, so a hook or table
  // entry for "close" does not see it.
  int e = Fault("closedir");
  int r = g_table.closedir(dir);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return r;
}
int link(const char* from, const char* to) { HV_SYSCALL(link, -1, from, to); }
int fchown(int fd, uid_t owner, gid_t group) { HV_SYSCALL(fchown, -1, fd, owner, group); }
int fchmod(int fd, mode_t mode) { HV_SYSCALL(fchmod, -1, fd, mode); }
int futimens(int fd, const struct timespec times[2]) { HV_SYSCALL(futimens, -1, fd, times); }
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  // The failure value is MAP_FAILED, which is not a null pointer, so callers must not test for
  // nullptr.
  HV_SYSCALL(mmap, MAP_FAILED, addr, length, prot, flags, fd, offset);
}
int munmap(void* addr, size_t length) { HV_SYSCALL(munmap, -1, addr, length); }
int syncfs(int fd) { HV_SYSCALL(syncfs, -1, fd); }
int linkat(int fromdirfd, const char* from, int todirfd, const char* to, int flags) {
  HV_SYSCALL(linkat, -1, fromdirfd, from, todirfd, to, flags);
}
int fcntl_lock(int fd, int cmd, struct flock* lock) { HV_SYSCALL(fcntl_lock, -1, fd, cmd, lock); }
// posix_fadvise answers with the error number itself.
int posix_fadvise(int fd, off_t offset, off_t length, int advice) {
  // The shared macro does not fit here, since it would set errno and return one fixed failure
  // value. A hook answer of EINVAL comes back as EINVAL itself.
  if (int e = Fault("posix_fadvise"); e != 0) return e;
  return g_table.posix_fadvise(fd, offset, length, advice);
}
int mincore(void* addr, size_t length, unsigned char* vec) {
  HV_SYSCALL(mincore, -1, addr, length, vec);
}
off_t lseek(int fd, off_t offset, int whence) { HV_SYSCALL(lseek, -1, fd, offset, whence); }
ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) {
  // The result is the only sign of where the text ends. A count equal to size may mean that the
  // target was cut off.
  HV_SYSCALL(readlinkat, -1, dirfd, path, buf, size);
}
// A hook that answers EWOULDBLOCK for "flock" makes the lock look held by someone else, without a
// second process.
int flock(int fd, int operation) { HV_SYSCALL(flock, -1, fd, operation); }

#undef HV_SYSCALL

}  // namespace sys
}  // namespace hv::platform
