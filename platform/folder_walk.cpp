/*
 * Walks an absolute path down from / with one fd held at the folder reached so far, and sweeps
 * leftover files out of an opened folder. The walk keeps its remaining components in a queue; a
 * symbolic link's target is spliced into the front of it, so links pass through the same checks as
 * the original path. The sweep and the makers of files coordinate through an flock on each file,
 * which both try without waiting.
 */
#include "platform/folder_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <deque>

#include "platform/errors.h"
#include "platform/internal/sys.h"

namespace hv::platform {
namespace {

constexpr int kMaxLinks = 40;

// The components of a path, in order ("" and "." left out).
void PushComponents(std::string_view path, std::deque<std::string>* out, bool front) {
  // Gathered separately so that insertion at the front keeps their order: target "a/b" ahead of a
  // remaining "c" gives a, b, c. A ".." is kept and later opened relative to the folder actually
  // reached.
  std::deque<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    pos = end + 1;
  }
  if (front) {
    out->insert(out->begin(), parts.begin(), parts.end());
  } else {
    out->insert(out->end(), parts.begin(), parts.end());
  }
}

// Whether root may follow link (its status) found in the folder of status dir: nobody else
// can have made it or can change what it names.
bool RootMayFollow(const struct stat& dir, const struct stat& link) {
  if (link.st_uid != 0 || dir.st_uid != 0) return false;
  // In a sticky folder, other users cannot rename or delete an entry that root owns.
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (dir.st_mode & S_ISVTX) != 0;
}

DWORD WalkError(int err) {
  if (err == ENOENT || err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return Win32ErrorFromErrno(err);
}

int OpenRoot() { return sys::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0); }

}  // namespace

DWORD OpenFolder(std::string_view path, int* out) {
  *out = -1;
  if (path.empty() || path.front() != '/') return ERROR_INVALID_PARAMETER;
  const bool privileged = ::geteuid() == 0;
  std::deque<std::string> todo;
  PushComponents(path, &todo, false);
  sys::FdCloser fd(OpenRoot());
  if (fd.get() < 0) return Win32ErrorFromErrno(errno);
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.front());
    todo.pop_front();
    int next =
        sys::openat(fd.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next >= 0) {
      fd.reset(next);
      continue;
    }
    // Saved at once, because the fstatat below may overwrite errno. ENOTDIR can mean a link or a
    // plain file, so the entry's own status decides.
    const int err = errno;
    struct stat st;
    if ((err != ENOTDIR && err != ELOOP) ||
        sys::fstatat(fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      return WalkError(err);
    // The count covers the whole walk, so links that lead back to each other end at the 41st.
    if (++links > kMaxLinks) return ERROR_CANT_RESOLVE_FILENAME;
    if (privileged) {
      struct stat dir;
      if (sys::fstat(fd.get(), &dir) != 0) return Win32ErrorFromErrno(errno);
      if (!RootMayFollow(dir, st)) return ERROR_CANT_RESOLVE_FILENAME;
    }
    std::string target(4096, '\0');
    ssize_t n = sys::readlinkat(fd.get(), part.c_str(), target.data(), target.size());
    // A completely filled buffer may hold a truncated target, so it is refused too.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return ERROR_CANT_RESOLVE_FILENAME;
    target.resize(static_cast<size_t>(n));
    // The link's components take its place; an absolute one starts again from /.
    PushComponents(target, &todo, true);
    // For a relative target fd stays on the folder that holds the link.
    if (target.front() == '/') {
      fd.reset(OpenRoot());
      if (fd.get() < 0) return Win32ErrorFromErrno(errno);
    }
  }
  *out = fd.release();
  return ERROR_SUCCESS;
}

std::string PathInOpenFolder(int fd, std::string_view name) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!name.empty()) {
    path += '/';
    path += name;
  }
  return path;
}

DWORD MarkInUse(int fd) {
  if (sys::flock(fd, LOCK_EX | LOCK_NB) == 0) return ERROR_SUCCESS;
  return errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(errno);
}

unsigned RemoveStaleTemporaries(int folder_fd, std::string_view prefix, unsigned min_age_seconds) {
  // A listing needs an fd that reads the folder (the walk's fds only reach it).
  int list_fd = sys::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (list_fd < 0) return 0;
  DIR* dir = sys::fdopendir(list_fd);
  // On success the stream owns list_fd and closedir closes it; on failure it must be closed here.
  if (dir == nullptr) {
    sys::close(list_fd);
    return 0;
  }
  const time_t now = std::time(nullptr);
  unsigned removed = 0;
  while (struct dirent* e = sys::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    // O_NONBLOCK keeps a FIFO with a matching name from stalling the sweep.
    sys::FdCloser fd(
        sys::openat(list_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    struct stat st;
    if (fd.get() < 0 || sys::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Both times must be old enough: setting an old modification time renews the change time, so a
    // fresh file with a backdated mtime stays.
    if (now - st.st_mtime < static_cast<time_t>(min_age_seconds) ||
        now - st.st_ctime < static_cast<time_t>(min_age_seconds))
      continue;
    if (sys::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its maker is still at it
    // Only the file just looked at goes: the name must still lead to it.
    struct stat again;
    if (sys::fstatat(list_fd, e->d_name, &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        again.st_dev != st.st_dev || again.st_ino != st.st_ino)
      continue;
    // The lock is held until fd closes at the end of this pass, so MarkInUse on this file
    // meanwhile reports a sharing violation.
    if (sys::unlinkat(list_fd, e->d_name, 0) == 0) ++removed;
  }
  sys::closedir(dir);
  return removed;
}

}  // namespace hv::platform
