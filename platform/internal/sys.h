// Internal: the calls platform code makes, each going first to the fault hook and then to
// the entry of the syscalls() table. Platform sources call sys::pwrite, never ::pwrite.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>

namespace hv::platform::sys {

// Gives platform code POSIX and Linux calls under their familiar names, so that a test can watch
// or replace one without touching the caller. Failure is told as the calls themselves tell it, by
// the result and errno. FdCloser uses the close declared here, so a close on scope exit takes the
// same route as an explicit one.
int open(const char* path, int flags, mode_t mode = 0);
int openat(int dirfd, const char* path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t pread(int fd, void* buf, size_t count, off_t offset);
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
int fstat(int fd, struct stat* st);
int fstatat(int dirfd, const char* path, struct stat* st, int flags);
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx);
int ftruncate(int fd, off_t length);
int fsync(int fd);
int fdatasync(int fd);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size);
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
int fremovexattr(int fd, const char* name);
ssize_t flistxattr(int fd, char* list, size_t size);
ssize_t getxattr(const char* path, const char* name, void* value, size_t size);
int rename(const char* from, const char* to);
int renameat2(int fromdirfd, const char* from, int todirfd, const char* to, unsigned int flags);
int unlink(const char* path);
int unlinkat(int dirfd, const char* path, int flags);
int mkdir(const char* path, mode_t mode);
int rmdir(const char* path);
// As in POSIX, the stream owns fd after success and closedir closes it, so an FdCloser that holds
// it must release it then.
DIR* fdopendir(int fd);
// Null means the end or a failure; set errno to 0 before the call to tell them apart.
struct dirent* readdir(DIR* dir);
int closedir(DIR* dir);
int link(const char* from, const char* to);
int fchown(int fd, uid_t owner, gid_t group);
int fchmod(int fd, mode_t mode);
int futimens(int fd, const struct timespec times[2]);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t length);
int syncfs(int fd);
int linkat(int fromdirfd, const char* from, int todirfd, const char* to, int flags);
// The variadic fcntl narrowed to the commands that take a struct flock.
int fcntl_lock(int fd, int cmd, struct flock* lock);
int posix_fadvise(int fd, off_t offset, off_t length, int advice);
int mincore(void* addr, size_t length, unsigned char* vec);
off_t lseek(int fd, off_t offset, int whence);
ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size);
int flock(int fd, int operation);

// Closes an fd on scope exit (the close's own failure is not looked at).
class FdCloser {
 public:
  explicit FdCloser(int fd = -1) : fd_(fd) {}
  ~FdCloser() { reset(); }
  // Two owners of one number would close it twice, and the second close could hit a descriptor
  // opened in between.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // The caller must close the fd from here on; the destructor finds -1 and does nothing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // The old fd is closed first, so fd must not be the one already held.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace hv::platform::sys
