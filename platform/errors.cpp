// The errno to Win32 error table and the per-thread last error.
#include "platform/errors.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "platform/internal/sys.h"
#include "platform/paths.h"

namespace hv::platform {
namespace {

// Turns errno values into Win32 codes by table lookup, with a path-aware variant that looks at the
// parent folder to tell a missing file from a missing folder. Both conversions only return the
// code; t_last_error changes through SetLastError alone, separately in each thread.
thread_local DWORD t_last_error = ERROR_SUCCESS;

struct ErrnoMapping {
  int err;
  DWORD win32;
};

// The one table of errno values and their Win32 codes.
constexpr ErrnoMapping kErrnoTable[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_WRITE_PROTECT},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EISDIR, ERROR_DIRECTORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EBADF, ERROR_INVALID_HANDLE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {E2BIG, ERROR_FILE_SYSTEM_LIMITATION},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EBUSY, ERROR_BUSY},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EAGAIN, ERROR_LOCK_VIOLATION},
    {EIO, ERROR_IO_DEVICE},
    {EPIPE, ERROR_BROKEN_PIPE},
    {EMLINK, ERROR_TOO_MANY_LINKS},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {ENODATA, ERROR_FILE_NOT_FOUND},
    {EILSEQ, ERROR_INVALID_NAME},
    {EOVERFLOW, ERROR_FILE_TOO_LARGE},
};

}  // namespace

DWORD Win32ErrorFromErrno(int err) {
  for (const ErrnoMapping& m : kErrnoTable) {
    if (m.err == err) return m.win32;
  }
  // An errno without a row, such as ESPIPE, ends here, so the result is never ERROR_SUCCESS for a
  // nonzero err.
  return ERROR_INVALID_FUNCTION;
}

DWORD PathErrorFromErrno(int err, const char* path) {
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  // Only ENOENT with a path is ambiguous enough to need the folder check; a null path keeps the
  // table's ERROR_FILE_NOT_FOUND.
  if (err != ENOENT || path == nullptr) return Win32ErrorFromErrno(err);
  std::string folder, name;
  SplitFolder(path, &folder, &name);
  // A bare name needs no stat, while "./f" contains a slash and goes on to it.
  if (folder == "." && std::string_view(path).find('/') == std::string_view::npos)
    return ERROR_FILE_NOT_FOUND;  // in the working folder
  struct stat st;
  // Flags 0 follow symlinks, so a link to a folder counts as a folder. Any stat failure, even
  // EACCES, is reported as a missing path.
  if (sys::fstatat(AT_FDCWD, folder.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
    return ERROR_PATH_NOT_FOUND;
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace hv::platform

extern "C" {

DWORD WINAPI GetLastError(void) { return hv::platform::t_last_error; }

void WINAPI SetLastError(DWORD dwErrCode) { hv::platform::t_last_error = dwErrCode; }

}  // extern "C"
