// Moving and copying files with their streams, and streams between files.
#include "platform/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_state.h"
#include "platform/internal/sys.h"
#include "platform/security.h"
#include "platform/store.h"

namespace hv::platform {
namespace {

// CopyData moves at most this much per step. A file of 150 KiB takes steps of 64, 64 and 22 KiB,
// and then a read of 0 bytes ends the loop.
constexpr size_t kChunk = 64 * 1024;

// rename that fails with EEXIST when the target exists, also where the file system
// lacks RENAME_NOREPLACE (then by link and unlink for files).
int RenameNoReplace(const char* from, const char* to) {
  if (sys::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // These two errors say that the call or its flag is not supported. Any other error, EEXIST among
  // them, is the real answer and goes back to the caller in errno.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (sys::fstatat(AT_FDCWD, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // A folder cannot be hard-linked, so its target is looked up by name instead. Links are not
  // followed, so a dangling link in the target's place counts as existing too.
  if (S_ISDIR(st.st_mode)) {
    if (sys::fstatat(AT_FDCWD, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    return sys::rename(from, to);
  }
  // link fails with EEXIST when the target exists, which gives the no-replace rule. The old name
  // goes second, so the file has a name at every moment.
  if (sys::link(from, to) != 0) return -1;
  return sys::unlink(from);
}

// Whether two paths name the same folder entry (not merely the same file).
bool SameEntry(const std::string& a, const std::string& b) {
  std::string fa, na, fb, nb;
  SplitFolder(a, &fa, &na);
  SplitFolder(b, &fb, &nb);
  if (na != nb) return false;
  struct stat sa, sb;
  // The folders are compared by device and inode with links followed, so "/a/x" and "/l/x" are one
  // entry when "/l" links to "/a". If either folder cannot be read, the answer is no.
  if (sys::fstatat(AT_FDCWD, fa.c_str(), &sa, 0) != 0 ||
      sys::fstatat(AT_FDCWD, fb.c_str(), &sb, 0) != 0) {
    return false;
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The errors for a value or a set of attributes that does not fit share one code; the rest take
// the usual mapping.
DWORD XattrWriteError(int err) {
  if (err == E2BIG || err == ENOSPC || err == ERANGE) return ERROR_FILE_SYSTEM_LIMITATION;
  return Win32ErrorFromErrno(err);
}

// Copies every user.* extended attribute of one open file to another.
DWORD CopyUserXattrs(int from, int to) {
  std::vector<std::string> names;
  int err = 0;
  // A file system without extended attributes has nothing to copy, so ENOTSUP counts as success.
  if (!ListXattrNames(from, &names, &err)) {
    return err == ENOTSUP ? ERROR_SUCCESS : Win32ErrorFromErrno(err);
  }
  std::string value;
  for (const std::string& name : names) {
    // This is a prefix test. Attributes of other namespaces, such as security. or system., are
    // left out.
    if (name.rfind("user.", 0) != 0) continue;
    if (!ReadXattrRaw(from, name.c_str(), &value, &err)) {
      // The attribute was removed between the listing and this read, so there is nothing left to
      // copy.
      if (err == ENODATA) continue;
      return Win32ErrorFromErrno(err);
    }
    if (sys::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
      return XattrWriteError(errno);
    }
  }
  return ERROR_SUCCESS;
}

// Copies all data of one File to another from position 0.
DWORD CopyData(File* from, File* to) {
  std::string buf(kChunk, '\0');
  uint64_t pos = 0;
  for (;;) {
    size_t n = 0;
    if (DWORD e = from->Read(pos, buf.data(), buf.size(), &n); e != ERROR_SUCCESS) return e;
    if (n == 0) return ERROR_SUCCESS;
    // Only the n bytes just read are written, since the rest of the buffer may hold data of an
    // earlier step.
    if (DWORD e = to->Write(pos, buf.data(), n); e != ERROR_SUCCESS) return e;
    pos += n;
  }
}

// Removes one stream of the file at path (used to undo a stream this code made).
void RemoveStreamAt(const std::string& path, const std::string& stream) {
  // The file is opened without data access, just to learn its store and base. Folders are allowed
  // because they can carry streams. Errors are dropped, as the caller already has one to report.
  OpenOptions o;
  o.access = kAccessNone;
  o.allow_directory = true;
  std::unique_ptr<File> base;
  if (File::OpenStream(path, std::string_view(), o, &base) != ERROR_SUCCESS) return;
  StoreOf(base->state()->store).Remove(base->state()->base(), stream);
}

}  // namespace

DWORD CopyFilePath(const std::string& from, const std::string& to, bool fail_if_exists,
                   bool security) {
  OpenOptions ro;
  ro.access = kAccessRead;
  std::unique_ptr<File> src;
  if (DWORD e = File::OpenStream(from, std::string_view(), ro, &src); e != ERROR_SUCCESS) return e;
  struct stat st;
  // The target itself is examined, not what a link there points to, which agrees with the rename
  // further down: it replaces the link.
  if (sys::fstatat(AT_FDCWD, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (fail_if_exists) return ERROR_FILE_EXISTS;
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    // A file copied onto itself would be replaced by its copy: whoever has it open would go
    // on writing to a file that no name reaches. Windows refuses such a copy as a sharing
    // violation (the source it reads is the target it must open for writing).
    struct stat source;
    if (sys::fstat(src->state()->fd, &source) == 0 && source.st_dev == st.st_dev &&
        source.st_ino == st.st_ino) {
      return ERROR_SHARING_VIOLATION;
    }
  }
  std::string folder, name;
  SplitFolder(to, &folder, &name);
  OpenOptions wo;
  // A temporary name that is already taken must fail with ERROR_FILE_EXISTS and never open the
  // other file. The loop below then tries another name, at most 16 times.
  wo.disposition = Disposition::kCreateNew;
  wo.access = kAccessReadWrite;
  std::unique_ptr<File> dst;
  std::string temp;
  DWORD e = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16 && e == ERROR_FILE_EXISTS; ++attempt) {
    // The temporary file lies in the target's folder, so the final rename stays within one file
    // system.
    temp = TemporaryPath(folder);
    e = File::OpenStream(temp, std::string_view(), wo, &dst);
  }
  if (e != ERROR_SUCCESS) return e;
  // The store is looked up while dst is open, because build and the cleanup still need it after
  // dst has been closed.
  StreamStore& store = StoreOf(dst->state()->store);
  int sfd = src->state()->fd, dfd = dst->state()->fd;

  // Once this is true the temporary name is gone and the copy stands at the target, so the cleanup
  // must not run.
  bool placed = false;
  // Every step returns its error from this lambda, so that all failures reach the one cleanup
  // below.
  auto build = [&]() -> DWORD {
    if (DWORD r = CopyData(src.get(), dst.get()); r != ERROR_SUCCESS) return r;
    if (DWORD r = CopyUserXattrs(sfd, dfd); r != ERROR_SUCCESS) return r;
    if (DWORD r = StoreOf(src->state()->store).CopyAll(src->state()->base(), dst->state()->base());
        r != ERROR_SUCCESS) {
      return r;
    }
    struct stat s;
    if (sys::fstat(sfd, &s) != 0) return Win32ErrorFromErrno(errno);
    if (security) {
      std::string record;
      if (DWORD r = ReadSecurity(sfd, &record); r != ERROR_SUCCESS) return r;
      if (DWORD r = ApplySecurity(dfd, record.data(), record.size()); r != ERROR_SUCCESS) return r;
    } else if (sys::fchmod(dfd, s.st_mode & 0777) != 0) {
      return Win32ErrorFromErrno(errno);
    }
    // The times are set after the data is written, because each write would move the modification
    // time again.
    struct timespec ts[2] = {s.st_atim, s.st_mtim};
    if (sys::futimens(dfd, ts) != 0) return Win32ErrorFromErrno(errno);
    // The data is flushed before the rename, so that the target's name does not come to stand for
    // contents that are not on disk yet. Closing before it also lets a late write error leave the
    // old target whole.
    if (sys::fsync(dfd) != 0) return Win32ErrorFromErrno(errno);
    if (DWORD r = dst->Close(); r != ERROR_SUCCESS) return r;
    int rr = fail_if_exists ? RenameNoReplace(temp.c_str(), to.c_str())
                            : sys::rename(temp.c_str(), to.c_str());
    if (rr != 0) {
      if (errno == EEXIST) return ERROR_FILE_EXISTS;
      if (errno == EISDIR) return ERROR_ACCESS_DENIED;
      return PathErrorFromErrno(errno, to.c_str());
    }
    placed = true;
    // The depot folder still belongs to the temporary name and has to follow the file. If this
    // fails, the error is returned but the copied file stays in place.
    return store.MoveAll(temp, to);
  };
  DWORD r = build();
  if (r != ERROR_SUCCESS && !placed) {
    // The failure may have come before or after the Close in build, so dst is closed only if it is
    // still open. The results of the cleanup are ignored and the first error is the one returned.
    if (dst->state() && !dst->state()->closed) dst->Close();
    DeletePathWithStreams(temp, false, store, nullptr);
  }
  return r;
}

DWORD MoveFilePath(const std::string& from, const std::string& to, bool replace,
                   bool copy_allowed) {
  StreamStore& store = CurrentStore();
  struct stat sf, st;
  if (sys::fstatat(AT_FDCWD, from.c_str(), &sf, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathErrorFromErrno(errno, from.c_str());
  }
  bool target_exists = sys::fstatat(AT_FDCWD, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Both paths lead to the same inode: either one entry or two hard links. SameEntry has to decide
  // before the unlink below, which would otherwise remove the only name of the file.
  if (target_exists && st.st_dev == sf.st_dev && st.st_ino == sf.st_ino) {
    if (SameEntry(from, to)) return ERROR_SUCCESS;  // one name, spelled twice
    // Two names of one file: rename(2) would keep both.
    if (!replace) return ERROR_ALREADY_EXISTS;
    if (sys::unlink(from.c_str()) != 0) return PathErrorFromErrno(errno, from.c_str());
    return store.MoveAll(from, to);
  }
  if (target_exists) {
    // This answers the common case early. RenameNoReplace still refuses a target that appears
    // after this check.
    if (!replace) return ERROR_ALREADY_EXISTS;
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  }
  int r =
      replace ? sys::rename(from.c_str(), to.c_str()) : RenameNoReplace(from.c_str(), to.c_str());
  if (r != 0) {
    // errno is saved at once, because the calls below may change it.
    int err = errno;
    if (err == EXDEV) {
      if (!copy_allowed) return ERROR_NOT_SAME_DEVICE;
      if (!S_ISREG(sf.st_mode)) return ERROR_NOT_SAME_DEVICE;  // folders and links stay
      DWORD e = CopyFilePath(from, to, !replace, true);
      // Copying and moving report an existing target with different codes, so the copy's code is
      // translated here.
      if (e == ERROR_FILE_EXISTS) return ERROR_ALREADY_EXISTS;
      if (e != ERROR_SUCCESS) return e;
      FileIdentity id{sf.st_dev, sf.st_ino};
      return DeletePathWithStreams(from, false, store, &id);
    }
    if (err == EEXIST || err == ENOTEMPTY) return ERROR_ALREADY_EXISTS;
    if (err == EISDIR) return ERROR_ACCESS_DENIED;
    return PathErrorFromErrno(err, to.c_str());
  }
  // The streams follow once the file has its new name; a failed rename leaves them with the old
  // one.
  return store.MoveAll(from, to);
}

DWORD CopyStream(const StreamPath& from, const StreamPath& to, bool fail_if_exists) {
  OpenOptions ro;
  ro.access = kAccessRead;
  std::unique_ptr<File> src;
  if (DWORD e = File::OpenStream(from.file, from.stream, ro, &src); e != ERROR_SUCCESS) return e;
  struct stat st;
  // This check must come before the target is opened: kCreateAlways would empty the stream before
  // its data had been read.
  if (from.stream == to.stream && sys::fstatat(AT_FDCWD, to.file.c_str(), &st, 0) == 0 &&
      st.st_dev == src->state()->dev && st.st_ino == src->state()->ino) {
    return fail_if_exists ? ERROR_FILE_EXISTS : ERROR_SUCCESS;  // onto itself
  }
  OpenOptions wo;
  wo.disposition = fail_if_exists ? Disposition::kCreateNew : Disposition::kCreateAlways;
  wo.access = kAccessWrite;
  std::unique_ptr<File> dst;
  if (DWORD e = File::OpenStream(to.file, to.stream, wo, &dst); e != ERROR_SUCCESS) return e;
  // This tells whether a failed copy may remove the stream. One that existed before is not
  // removed, though its old data is already gone.
  bool made = dst->created();
  DWORD e = CopyData(src.get(), dst.get());
  DWORD c = dst->Close();
  // An error of Close counts only if the copy went well; otherwise the earlier error is kept.
  if (e == ERROR_SUCCESS) e = c;
  if (e != ERROR_SUCCESS && made) RemoveStreamAt(to.file, to.stream);
  return e;
}

DWORD MoveStream(const StreamPath& from, const StreamPath& to, bool replace) {
  OpenOptions o;
  o.access = kAccessNone;
  o.allow_directory = true;
  std::unique_ptr<File> base;
  if (DWORD e = File::OpenStream(from.file, std::string_view(), o, &base); e != ERROR_SUCCESS)
    return e;
  const std::shared_ptr<FileState>& s = base->state();
  StreamStore& store = StoreOf(s->store);
  struct stat st;
  // Device and inode decide, so two names of one file also take the short way, where the stream is
  // renamed and no data is copied.
  if (sys::fstatat(AT_FDCWD, to.file.c_str(), &st, 0) == 0 && st.st_dev == s->dev &&
      st.st_ino == s->ino) {
    return store.Rename(s->base(), from.stream, to.stream, replace);
  }
  DWORD e = CopyStream(from, to, !replace);
  if (e == ERROR_FILE_EXISTS) return ERROR_ALREADY_EXISTS;
  if (e != ERROR_SUCCESS) return e;
  // The source is removed last, so a failed copy leaves it in place.
  return store.Remove(s->base(), from.stream);
}

}  // namespace hv::platform
