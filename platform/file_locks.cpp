// Open file description locks over whole files (file_locks.h).
#include "platform/file_locks.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/internal/sys.h"
#include "platform/paths.h"

namespace hv::platform {
namespace {

// Sets, probes and self-tests whole-file locks by filling one struct flock and passing it to
// fcntl. Setting and probing share the same range, type mapping and errno translation. The folder
// check is built on the setter: it opens one scratch file twice and expects the second exclusive
// lock to be refused, which shows that the file system really enforces the locks.
short TypeOf(FileLock lock) {
  switch (lock) {
    case FileLock::kShared: return F_RDLCK;
    case FileLock::kExclusive: return F_WRLCK;
    case FileLock::kNone: break;
  }
  return F_UNLCK;
}

// The whole file, from offset 0 to any end; l_pid must be 0 for the OFD commands.
struct flock WholeFile(FileLock lock) {
  struct flock fl {};
  fl.l_type = TypeOf(lock);
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;
  return fl;
}

DWORD LockError(int err) {
  switch (err) {
    case EAGAIN:
    case EACCES: return ERROR_SHARING_VIOLATION;
    // No lock service (NFS without one), a file system or kernel without OFD locks.
    case ENOLCK:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS: return ERROR_NOT_SUPPORTED;
    default: return Win32ErrorFromErrno(err);
  }
}

}  // namespace

DWORD SetFileLock(int fd, FileLock lock) {
  struct flock fl = WholeFile(lock);
  if (sys::fcntl_lock(fd, F_OFD_SETLK, &fl) != 0) return LockError(errno);
  return ERROR_SUCCESS;
}

DWORD TestFileLock(int fd, FileLock lock) {
  if (lock == FileLock::kNone) return ERROR_SUCCESS;
  struct flock fl = WholeFile(lock);
  if (sys::fcntl_lock(fd, F_OFD_GETLK, &fl) != 0) return LockError(errno);
  // A conflict does not arrive as an errno here: F_OFD_GETLK succeeds and overwrites fl, with
  // l_type F_UNLCK when the lock could be placed, else with the lock in the way.
  return fl.l_type == F_UNLCK ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

DWORD CheckFileLocks(const std::string& folder) {
  std::string temp;
  sys::FdCloser first(sys::open(folder.c_str(), O_RDWR | O_TMPFILE, 0600));
  if (first.get() < 0) {
    // These errnos mean that unnamed files are not available here, so a named scratch file is
    // tried instead; anything else is a failure of the folder itself.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return PathErrorFromErrno(errno, folder.c_str());
    temp = TemporaryPath(folder);
    first.reset(sys::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (first.get() < 0) return PathErrorFromErrno(errno, temp.c_str());
  }
  // A second open file description of the same file.
  const std::string again = temp.empty() ? "/proc/self/fd/" + std::to_string(first.get()) : temp;
  sys::FdCloser second(sys::open(again.c_str(), O_RDWR | (temp.empty() ? 0 : O_NOFOLLOW), 0));
  // Saved now because the unlink below may overwrite errno.
  const int open_error = errno;
  if (!temp.empty()) sys::unlink(temp.c_str());
  if (second.get() < 0) return Win32ErrorFromErrno(open_error);
  if (DWORD e = SetFileLock(first.get(), FileLock::kExclusive); e != ERROR_SUCCESS)
    return e == ERROR_SHARING_VIOLATION ? ERROR_NOT_SUPPORTED : e;
  DWORD e = SetFileLock(second.get(), FileLock::kExclusive);
  if (e == ERROR_SHARING_VIOLATION) return ERROR_SUCCESS;
  return e == ERROR_SUCCESS ? ERROR_NOT_SUPPORTED : e;
}

}  // namespace hv::platform
