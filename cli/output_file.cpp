#include "cli/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cli/errors.h"
#include "platform/folder_walk.h"
#include "platform/paths.h"

namespace hvq {
namespace {

std::string Named(const std::string& path, int err) { return path + ": " + std::strerror(err); }

}  // namespace

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

int OutputFile::Open(const std::string& target, bool overwrite, std::string* cause) {
  target_ = target;
  overwrite_ = overwrite;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *cause = target + " is a directory";
      return EISDIR;
    }
    if (!overwrite) {
      *cause = target + " already exists (use --overwrite to replace it)";
      return EEXIST;
    }
  } else if (errno != ENOENT) {
    int err = errno;
    *cause = Named(target, err);
    return err;
  }
  const std::string folder = hv::platform::FolderOf(target);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = hv::platform::TemporaryPath(folder);
    fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // Marked in use, so that another run's sweep of stale temporaries in this folder (a
      // restore's) leaves it alone; one that a sweep took meanwhile is left for another name.
      struct stat have {
      }, named{};
      if (hv::platform::MarkInUse(fd_) == ERROR_SHARING_VIOLATION || ::fstat(fd_, &have) != 0 ||
          ::lstat(temp.c_str(), &named) != 0 || have.st_dev != named.st_dev ||
          have.st_ino != named.st_ino) {
        ::close(fd_);
        fd_ = -1;
        errno = EBUSY;
        continue;
      }
      temp_ = temp;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  int err = errno;
  // The folder is what the user named: say it by the target's name.
  *cause = Named(target, err);
  return err;
}

int OutputFile::Write(const char* p, size_t n, std::string* cause) {
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR && !Interrupted()) continue;
      int err = errno;
      *cause = Named(target_, err);
      return err;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int OutputFile::Commit(std::string* cause) {
  int err = 0;
  if (::fsync(fd_) != 0) err = errno;
  if (err == 0) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) err = errno;
  }
  bool linked = false;  // named by a link: the temporary name is still there
  if (err == 0) {
    if (overwrite_) {
      if (::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
    } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) !=
               0) {
      err = errno;
      if (err == EINVAL || err == ENOSYS) {
        // No such rename here: a link takes the name only if it is free too.
        err = ::link(temp_.c_str(), target_.c_str()) == 0 ? 0 : errno;
        linked = err == 0;
      }
    }
  }
  if (err != 0) {
    if (err == EEXIST) {
      *cause = target_ + " already exists (use --overwrite to replace it)";
    } else if (err == EISDIR) {
      *cause = target_ + " is a directory";
    } else {
      *cause = Named(target_, err);
    }
    Discard();
    return err;
  }
  if (!linked) temp_.clear();  // renamed: nothing is left to remove
  Discard();
  int dir = ::open(hv::platform::FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace hvq
