// The xattr stream store: one user.DosStream.<name>:$DATA attribute per stream.
#include <errno.h>
#include <sys/xattr.h>

#include <cstring>

#include "platform/errors.h"
#include "platform/internal/sys.h"
#include "platform/paths.h"
#include "platform/store.h"

namespace hv::platform {
namespace {

constexpr std::string_view kPrefix = "user.DosStream.";
constexpr std::string_view kSuffix = ":$DATA";

// Errors of a value that does not fit: the file system's limit was reached.
bool IsTooLarge(int err) { return err == E2BIG || err == ENOSPC || err == ERANGE; }

// The form of the name is judged before its length, so a name that fails both gets the error of
// ValidateStreamName.
DWORD CheckName(const std::string& name) {
  if (DWORD e = ValidateStreamName(name); e != ERROR_SUCCESS) return e;
  if (name.size() > kMaxXattrStreamName) return ERROR_FILENAME_EXCED_RANGE;
  return ERROR_SUCCESS;
}

// Works on the open descriptor in StreamBase and keeps no state of its own, which is why one
// shared instance can serve all callers.
class XattrStore final : public StreamStore {
 public:
  StreamStoreKind kind() const override { return StreamStoreKind::kXattr; }

  // Appends to out without clearing it, and a failure partway leaves the entries found so far. A
  // file system without extended attributes counts as a file with no streams.
  DWORD List(const StreamBase& base, std::vector<StreamInfo>* out) override {
    std::vector<std::string> names;
    int err = 0;
    if (!ListXattrNames(base.fd, &names, &err)) {
      if (err == ENOTSUP) return ERROR_SUCCESS;
      return Win32ErrorFromErrno(err);
    }
    for (const std::string& xname : names) {
      std::string_view v(xname);
      // The prefix and suffix take 21 characters. An attribute of that length or less has no room
      // for a name, and the test also keeps the length computed below from wrapping round.
      if (v.size() <= kPrefix.size() + kSuffix.size() || !v.starts_with(kPrefix) ||
          !v.ends_with(kSuffix)) {
        continue;
      }
      // For "user.DosStream.mine:$DATA", 25 characters, this takes 25 - 15 - 6 = 4 from position
      // 15: "mine".
      std::string name(v.substr(kPrefix.size(), v.size() - kPrefix.size() - kSuffix.size()));
      if (ValidateStreamName(name) != ERROR_SUCCESS) continue;
      std::string data;
      // The value is read whole because its stored size counts the closing NUL, which is not part
      // of the stream.
      DWORD e = ReadXattrStream(base.fd, name, &data);
      if (e == ERROR_FILE_NOT_FOUND) continue;  // removed since the listing
      if (e != ERROR_SUCCESS) return e;
      out->push_back(StreamInfo{name, data.size(), data.size()});
    }
    return ERROR_SUCCESS;
  }

  DWORD Remove(const StreamBase& base, const std::string& name) override {
    if (DWORD e = CheckName(name); e != ERROR_SUCCESS) return e;
    if (sys::fremovexattr(base.fd, XattrNameOfStream(name).c_str()) != 0) {
      if (errno == ENODATA || errno == ENOTSUP) return ERROR_FILE_NOT_FOUND;
      return Win32ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
  }

  // Extended attributes have no rename call, so the data is read, written under the new name and
  // then removed under the old one.
  DWORD Rename(const StreamBase& base, const std::string& from, const std::string& to,
               bool replace) override {
    if (DWORD e = CheckName(from); e != ERROR_SUCCESS) return e;
    if (DWORD e = CheckName(to); e != ERROR_SUCCESS) return e;
    std::string data;
    // Reading comes before the test for equal names, so renaming a missing stream to itself still
    // reports ERROR_FILE_NOT_FOUND.
    if (DWORD e = ReadXattrStream(base.fd, from, &data); e != ERROR_SUCCESS) return e;
    if (from == to) return ERROR_SUCCESS;
    // With XATTR_CREATE the kernel itself refuses an existing target, so no separate look is
    // needed that could be out of date by the time of the write.
    DWORD e = WriteXattrStream(base.fd, to, data, replace ? 0 : XATTR_CREATE);
    if (e == ERROR_FILE_EXISTS) return ERROR_ALREADY_EXISTS;
    if (e != ERROR_SUCCESS) return e;
    // The old name goes last: if this fails, the data stands under both names and is not lost.
    if (sys::fremovexattr(base.fd, XattrNameOfStream(from).c_str()) != 0) {
      return Win32ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
  }

  DWORD RemoveAll(const StreamBase& base) override {
    std::vector<StreamInfo> streams;
    if (DWORD e = List(base, &streams); e != ERROR_SUCCESS) return e;
    for (const StreamInfo& s : streams) {
      DWORD e = Remove(base, s.name);
      // A stream that went away after the listing is as good as removed.
      if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return e;
    }
    return ERROR_SUCCESS;
  }

  // The attributes live in the inode: they move, copy (with the user.* attributes) and
  // go with the file by themselves.
  DWORD MoveAll(const std::string&, const std::string&) override { return ERROR_SUCCESS; }
  DWORD CopyAll(const StreamBase&, const StreamBase&) override { return ERROR_SUCCESS; }
  DWORD Forget(const std::string&) override { return ERROR_SUCCESS; }
};

}  // namespace

// Does not check the name; the callers here run CheckName first.
std::string XattrNameOfStream(std::string_view name) {
  std::string out;
  out.reserve(kPrefix.size() + name.size() + kSuffix.size());
  out.append(kPrefix).append(name).append(kSuffix);
  return out;
}

// Sets err only when it returns false. A value of 600 bytes, say, fails the first call with
// ERANGE, has its size asked and is then read into a buffer of 600.
bool ReadXattrRaw(int fd, const char* name, std::string* value, int* err) {
  // Most values (an attribute record, a short stream) fit a small buffer: one call reads
  // them. A larger one is read at the size asked of the file.
  char small[512];
  ssize_t first = sys::fgetxattr(fd, name, small, sizeof(small));
  if (first >= 0) {
    value->assign(small, static_cast<size_t>(first));
    return true;
  }
  if (errno != ERANGE) {
    *err = errno;
    return false;
  }
  // The value may grow between asking its size and reading it: ask again then.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = sys::fgetxattr(fd, name, nullptr, 0);
    if (n < 0) {
      *err = errno;
      return false;
    }
    if (n == 0) {
      // Emptied meanwhile. (A read with a zero size would report the size, not a value.)
      value->clear();
      return true;
    }
    value->resize(static_cast<size_t>(n));
    ssize_t got = sys::fgetxattr(fd, name, value->data(), value->size());
    if (got < 0) {
      if (errno == ERANGE) continue;
      *err = errno;
      return false;
    }
    // The value may also have shrunk since its size was asked.
    value->resize(static_cast<size_t>(got));
    return true;
  }
  *err = ERANGE;
  return false;
}

// Adds to names without clearing it. A list that keeps growing between the two calls is tried nine
// times, then ERANGE is reported.
bool ListXattrNames(int fd, std::vector<std::string>* names, int* err) {
  std::string list;
  for (int attempt = 0;; ++attempt) {
    ssize_t n = sys::flistxattr(fd, nullptr, 0);
    if (n < 0) {
      *err = errno;
      return false;
    }
    // No names: nothing to read (a read with a zero size would report the size, not names).
    if (n == 0) break;
    list.resize(static_cast<size_t>(n));
    ssize_t got = sys::flistxattr(fd, list.data(), list.size());
    if (got >= 0) {
      list.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE || attempt >= 8) {
      *err = errno;
      return false;
    }
  }
  size_t pos = 0;
  while (pos < list.size()) {
    size_t nul = list.find('\0', pos);
    // The list holds names each ended by a NUL: "a\0bc\0" gives "a" and "bc". A last name without
    // its NUL is still taken.
    if (nul == std::string::npos) nul = list.size();
    if (nul > pos) names->emplace_back(list, pos, nul - pos);
    pos = nul + 1;
  }
  return true;
}

DWORD ReadXattrStream(int fd, const std::string& name, std::string* data) {
  if (DWORD e = CheckName(name); e != ERROR_SUCCESS) return e;
  int err = 0;
  if (!ReadXattrRaw(fd, XattrNameOfStream(name).c_str(), data, &err)) {
    if (err == ENODATA || err == ENOTSUP) return ERROR_FILE_NOT_FOUND;
    return Win32ErrorFromErrno(err);
  }
  // Drops the one NUL that WriteXattrStream adds. A stream that itself ends in a NUL is stored
  // with two and keeps its own; a value without one is taken as it is.
  if (!data->empty() && data->back() == '\0') data->pop_back();
  return ERROR_SUCCESS;
}

DWORD WriteXattrStream(int fd, const std::string& name, const std::string& data, int flags) {
  if (DWORD e = CheckName(name); e != ERROR_SUCCESS) return e;
  // The limit applies to the stream's own bytes, before the NUL is added.
  if (data.size() > kMaxXattrStreamSize) return ERROR_FILE_SYSTEM_LIMITATION;
  std::string value;
  value.reserve(data.size() + 1);
  value.append(data).push_back('\0');
  // Because of the added NUL, even an empty stream is stored as one byte.
  if (sys::fsetxattr(fd, XattrNameOfStream(name).c_str(), value.data(), value.size(), flags) != 0) {
    int err = errno;
    if (IsTooLarge(err)) return ERROR_FILE_SYSTEM_LIMITATION;
    if (err == EEXIST) return ERROR_FILE_EXISTS;
    // Setting a value gives ENODATA when flags ask to replace an attribute that is not there.
    if (err == ENODATA) return ERROR_FILE_NOT_FOUND;
    return Win32ErrorFromErrno(err);
  }
  return ERROR_SUCCESS;
}

StreamStore& XattrStoreInstance() {
  static XattrStore store;
  return store;
}

}  // namespace hv::platform
