// The depot stream store: the streams of "dir/name" are files in "dir/.name.streams".
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/errors.h"
#include "platform/internal/sys.h"
#include "platform/paths.h"
#include "platform/store.h"

namespace hv::platform {
namespace {

// The full folder name is a dot, the file's name and this suffix; DepotFolderOf and
// IsDepotFolderName must agree on it.
constexpr std::string_view kFolderSuffix = ".streams";
constexpr size_t kCopyChunk = 64 * 1024;

// Opens the depot folder of base; ERROR_FILE_NOT_FOUND when there is none. With create,
// makes it first. Anything but a real folder in its place is refused.
DWORD OpenFolder(const std::string& file_path, bool create, int* dirfd) {
  std::string folder = DepotFolderOf(file_path);
  if (folder.empty()) return ERROR_INVALID_NAME;
  // EEXIST is no error here. Whether the thing in place is a real folder is decided by the open
  // below.
  if (create && sys::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return PathErrorFromErrno(errno, folder.c_str());
  }
  int fd = sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    // A link or a file in the folder's place ends up here, because the open neither follows a
    // final link nor accepts anything but a directory.
    if (errno == ELOOP || errno == ENOTDIR) return ERROR_CANT_RESOLVE_FILENAME;
    return Win32ErrorFromErrno(errno);
  }
  *dirfd = fd;
  return ERROR_SUCCESS;
}

// Lists the folder open on dirfd (which it closes): valid stream names of regular files.
DWORD ListFolder(int dirfd, std::vector<StreamInfo>* out) {
  // On success the directory stream owns the descriptor and closedir closes it. On failure it
  // still belongs to this function, which has to close it.
  DIR* dir = sys::fdopendir(dirfd);
  if (dir == nullptr) {
    int err = errno;
    sys::close(dirfd);
    return Win32ErrorFromErrno(err);
  }
  std::vector<StreamInfo> found;
  DWORD result = ERROR_SUCCESS;
  for (;;) {
    // readdir returns null both at the end and on an error. Clearing errno before each call is
    // what tells the two apart.
    errno = 0;
    struct dirent* e = sys::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) result = Win32ErrorFromErrno(errno);
      break;
    }
    std::string name(e->d_name);
    if (ValidateStreamName(name) != ERROR_SUCCESS) continue;
    struct stat st;
    if (sys::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry vanished between readdir and this call; it is skipped like one that was never
      // there.
      if (errno == ENOENT) continue;
      result = Win32ErrorFromErrno(errno);
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // st_blocks counts units of 512 bytes, so 8 blocks mean 4096 bytes allocated. This may differ
    // from the size, for example for sparse files.
    found.push_back(StreamInfo{name, static_cast<uint64_t>(st.st_size),
                               static_cast<uint64_t>(st.st_blocks) * 512});
  }
  sys::closedir(dir);
  if (result != ERROR_SUCCESS) return result;
  // readdir gives no fixed order, so the names are sorted. The result is gathered apart from out,
  // which therefore stays unchanged on an error and keeps earlier entries on success.
  std::sort(found.begin(), found.end(),
            [](const StreamInfo& a, const StreamInfo& b) { return a.name < b.name; });
  out->insert(out->end(), found.begin(), found.end());
  return ERROR_SUCCESS;
}

// Removes a depot folder and the stream files in it.
DWORD RemoveFolder(const std::string& folder) {
  int fd = sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    // A missing folder is the wanted end state, so callers need not check for one first.
    if (errno == ENOENT) return ERROR_SUCCESS;
    if (errno == ELOOP || errno == ENOTDIR) return ERROR_CANT_RESOLVE_FILENAME;
    return Win32ErrorFromErrno(errno);
  }
  DIR* dir = sys::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    sys::close(fd);
    return Win32ErrorFromErrno(err);
  }
  DWORD result = ERROR_SUCCESS;
  for (;;) {
    errno = 0;
    struct dirent* e = sys::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) result = Win32ErrorFromErrno(errno);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // An entry that is already gone is fine. After any other error the loop goes on and removes
    // what it can; the last error is returned, and the folder stays. A subfolder causes such an
    // error, since unlinkat without flags does not remove folders.
    if (sys::unlinkat(::dirfd(dir), e->d_name, 0) != 0 && errno != ENOENT) {
      result = Win32ErrorFromErrno(errno);
    }
  }
  sys::closedir(dir);
  if (result != ERROR_SUCCESS) return result;
  if (sys::rmdir(folder.c_str()) != 0 && errno != ENOENT) return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// Removes the depot folder of a file when no stream is left in it.
void RemoveIfEmpty(const std::string& file_path) {
  std::string folder = DepotFolderOf(file_path);
  if (!folder.empty()) sys::rmdir(folder.c_str());  // fails harmlessly when not empty
}

// Reads and writes name their positions, so the file offsets of the two descriptors neither matter
// nor move. The target is not truncated here; the caller opens it empty.
DWORD CopyFd(int from, int to) {
  std::string buf(kCopyChunk, '\0');
  off_t pos = 0;
  for (;;) {
    ssize_t n = sys::pread(from, buf.data(), buf.size(), pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32ErrorFromErrno(errno);
    }
    if (n == 0) return ERROR_SUCCESS;
    ssize_t done = 0;
    // pwrite may take less than it was given. If 40000 of 65536 bytes are written, the next turn
    // writes the other 25536 at pos + 40000.
    while (done < n) {
      ssize_t w = sys::pwrite(to, buf.data() + done, static_cast<size_t>(n - done), pos + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Win32ErrorFromErrno(errno);
      }
      // Without this check a write that makes no progress would repeat forever.
      if (w == 0) return ERROR_WRITE_FAULT;
      done += w;
    }
    pos += n;
  }
}

// The store keeps no state of its own: each operation derives the folder from the file's path, so
// moving or deleting a file has to be accompanied by a call that does the same to its folder.
class DepotStore final : public StreamStore {
 public:
  StreamStoreKind kind() const override { return StreamStoreKind::kDepot; }

  DWORD List(const StreamBase& base, std::vector<StreamInfo>* out) override {
    int dirfd = -1;
    DWORD e = OpenFolder(base.path, false, &dirfd);
    // No depot folder, or a path that cannot have one, simply means no streams. out is left as it
    // was.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_INVALID_NAME) return ERROR_SUCCESS;
    if (e != ERROR_SUCCESS) return e;
    return ListFolder(dirfd, out);
  }

  DWORD Remove(const StreamBase& base, const std::string& name) override {
    if (DWORD e = ValidateStreamName(name); e != ERROR_SUCCESS) return e;
    int dirfd = -1;
    if (DWORD e = OpenFolder(base.path, false, &dirfd); e != ERROR_SUCCESS) return e;
    sys::FdCloser closer(dirfd);
    struct stat st;
    if (sys::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno);
    }
    // Entries of other kinds are not streams. List leaves them out too, so both methods agree on
    // what exists.
    if (!S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    if (sys::unlinkat(dirfd, name.c_str(), 0) != 0) {
      return errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno);
    }
    closer.reset();
    // With its last stream gone, the folder goes as well, so a file without streams does not keep
    // an empty one beside it.
    RemoveIfEmpty(base.path);
    return ERROR_SUCCESS;
  }

  DWORD Rename(const StreamBase& base, const std::string& from, const std::string& to,
               bool replace) override {
    if (DWORD e = ValidateStreamName(from); e != ERROR_SUCCESS) return e;
    if (DWORD e = ValidateStreamName(to); e != ERROR_SUCCESS) return e;
    int dirfd = -1;
    if (DWORD e = OpenFolder(base.path, false, &dirfd); e != ERROR_SUCCESS) return e;
    sys::FdCloser closer(dirfd);
    struct stat st;
    if (sys::fstatat(dirfd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return ERROR_FILE_NOT_FOUND;
    }
    // This comes after the lookup, so renaming a missing stream to itself still fails. It comes
    // before the rename, which would answer EEXIST without replace.
    if (from == to) return ERROR_SUCCESS;
    if (sys::fstatat(dirfd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return ERROR_ACCESS_DENIED;  // something of another kind stands there
    }
    // Without replace the kernel itself refuses an existing target, so there is no gap between a
    // check and the rename.
    if (sys::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), replace ? 0 : RENAME_NOREPLACE) !=
        0) {
      return errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
  }

  // All streams live in the one folder, so removing them needs nothing from base but the path.
  DWORD RemoveAll(const StreamBase& base) override { return Forget(base.path); }

  DWORD MoveAll(const std::string& from, const std::string& to) override {
    std::string src = DepotFolderOf(from), dst = DepotFolderOf(to);
    if (src.empty() || dst.empty()) return ERROR_SUCCESS;
    struct stat st;
    bool has_src = sys::fstatat(AT_FDCWD, src.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // The source is checked before the target's folder is removed, so a bad source does not cost
    // the target its streams.
    if (has_src && !S_ISDIR(st.st_mode)) return ERROR_CANT_RESOLVE_FILENAME;
    // The target's old streams go even when the source has none; otherwise the moved file would
    // take over streams of the file it replaced. The rename below also needs the place to be free.
    if (DWORD e = RemoveFolder(dst); e != ERROR_SUCCESS) return e;
    if (!has_src) return ERROR_SUCCESS;
    if (sys::rename(src.c_str(), dst.c_str()) != 0) return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
  }

  DWORD CopyAll(const StreamBase& src, const StreamBase& dst) override {
    std::vector<StreamInfo> streams;
    if (DWORD e = List(src, &streams); e != ERROR_SUCCESS) return e;
    // Returning here keeps the target from getting an empty depot folder, which the second
    // OpenFolder would create.
    if (streams.empty()) return ERROR_SUCCESS;
    int sdir = -1, ddir = -1;
    if (DWORD e = OpenFolder(src.path, false, &sdir); e != ERROR_SUCCESS) return e;
    sys::FdCloser sclose(sdir);
    if (DWORD e = OpenFolder(dst.path, true, &ddir); e != ERROR_SUCCESS) return e;
    sys::FdCloser dclose(ddir);
    for (const StreamInfo& s : streams) {
      // A stream may have been replaced since it was listed. O_NOFOLLOW refuses a link, and
      // O_NONBLOCK keeps the open from waiting on a pipe.
      sys::FdCloser in(sys::openat(sdir, s.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
      if (in.get() < 0) return Win32ErrorFromErrno(errno);
      sys::FdCloser out(
          sys::openat(ddir, s.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
      if (out.get() < 0) return Win32ErrorFromErrno(errno);
      if (DWORD e = CopyFd(in.get(), out.get()); e != ERROR_SUCCESS) return e;
    }
    return ERROR_SUCCESS;
  }

  // This works from the path alone, so the file itself need not exist any more.
  DWORD Forget(const std::string& path) override {
    std::string folder = DepotFolderOf(path);
    if (folder.empty()) return ERROR_SUCCESS;
    return RemoveFolder(folder);
  }
};

}  // namespace

std::string DepotFolderOf(std::string_view file_path) {
  std::string folder, name;
  SplitFolder(file_path, &folder, &name);
  // These names stand for no entry that could have a folder beside it. Callers take the empty
  // result as their sign to refuse or to do nothing.
  if (name.empty() || name == "." || name == ".." || name == "/") return std::string();
  std::string out;
  // For folder "dir" and name "a.txt" the result is "dir/.a.txt.streams"; for folder "." it is
  // ".a.txt.streams". A folder that already ends in a slash, such as "/", gets no second one.
  if (folder != ".") {
    out = folder;
    if (out.back() != '/') out.push_back('/');
  }
  out.push_back('.');
  out.append(name).append(kFolderSuffix);
  return out;
}

bool IsDepotFolderName(std::string_view entry_name) {
  // The suffix has 8 characters, so a match needs at least 10: ".a.streams" passes, while
  // "..streams" with 9 has no file name in it and does not.
  return entry_name.size() > 1 + kFolderSuffix.size() && entry_name[0] == '.' &&
         entry_name.ends_with(kFolderSuffix);
}

DWORD OpenDepotStream(const StreamBase& base, const std::string& name, StreamOpen how,
                      int access_flags, int* fd, bool* created) {
  if (DWORD e = ValidateStreamName(name); e != ERROR_SUCCESS) return e;
  // Only these modes may create the depot folder. For the others a missing folder already means
  // ERROR_FILE_NOT_FOUND.
  bool may_create = how == StreamOpen::kCreateNew || how == StreamOpen::kCreateAlways ||
                    how == StreamOpen::kOpenAlways;
  int dirfd = -1;
  if (DWORD e = OpenFolder(base.path, may_create, &dirfd); e != ERROR_SUCCESS) return e;
  sys::FdCloser closer(dirfd);
  int flags = access_flags | O_NOFOLLOW | O_NONBLOCK;
  *created = false;
  struct stat st;
  // openat does not tell whether O_CREAT made the file, so its presence is looked up beforehand
  // and reported through created.
  bool existed = sys::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  switch (how) {
    case StreamOpen::kExisting: break;
    case StreamOpen::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case StreamOpen::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case StreamOpen::kOpenAlways: flags |= O_CREAT; break;
    case StreamOpen::kTruncateExisting: flags |= O_TRUNC; break;
  }
  int sfd = sys::openat(dirfd, name.c_str(), flags, 0666);
  if (sfd < 0) {
    // errno is saved first, because closing the folder and removing it may overwrite it.
    int err = errno;
    closer.reset();
    // OpenFolder may have just made the folder for this stream. If it is empty after the failed
    // open, it is removed again.
    if (may_create) RemoveIfEmpty(base.path);
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (err == EEXIST) return ERROR_FILE_EXISTS;
    if (err == ELOOP) return ERROR_CANT_RESOLVE_FILENAME;
    return Win32ErrorFromErrno(err);
  }
  // The check is made on the open descriptor, so it concerns the very file that the caller will
  // use. O_NONBLOCK above lets the open of a pipe return, so that it can be turned down here.
  if (sys::fstat(sfd, &st) != 0 || !S_ISREG(st.st_mode)) {
    sys::close(sfd);
    return ERROR_ACCESS_DENIED;
  }
  *created = !existed;
  *fd = sfd;
  return ERROR_SUCCESS;
}

StreamStore& DepotStoreInstance() {
  // The one store is built on first use, which C++ guarantees to happen once even when several
  // threads arrive together. Callers share it by reference and must not delete it.
  static DepotStore store;
  return store;
}

}  // namespace hv::platform
