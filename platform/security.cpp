// The security record: encoding, strict parsing, reading from and applying to an fd.
#include "platform/security.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <new>

#include "platform/errors.h"
#include "platform/internal/sys.h"

namespace hv::platform {
namespace {

constexpr char kMagic[4] = {'H', 'V', 'S', 'D'};
constexpr uint16_t kVersion = 1;
constexpr const char kAclName[] = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr size_t kAclEntrySize = 8;

// Appends the low n bytes of v, lowest first. Shifting makes the layout the same on hosts of
// either byte order: 0x1ED with n = 4 gives ED 01 00 00.
void Put(std::string* out, uint32_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t Get(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// Checks shape only: a 4-byte version, then whole 8-byte entries. Five entries make 44 bytes, and
// (44 - 4) % 8 is 0. Tags and permissions inside the entries are not looked at.
bool AclWellFormed(const uint8_t* p, size_t n) {
  if (n < 4 || (n - 4) % kAclEntrySize != 0) return false;
  return Get(p, 4) == kAclVersion;
}

}  // namespace

std::string EncodeSecurity(const SecurityInfo& info) {
  std::string out(kMagic, sizeof(kMagic));
  Put(&out, kVersion, 2);
  Put(&out, 0, 2);
  Put(&out, info.uid, 4);
  Put(&out, info.gid, 4);
  // st_mode also carries the file type; DecodeSecurity refuses bits outside 07777, so they are
  // dropped here.
  Put(&out, info.mode & 07777, 4);
  Put(&out, static_cast<uint32_t>(info.acl.size()), 4);
  out += info.acl;
  return out;
}

DWORD DecodeSecurity(const void* data, size_t size, SecurityInfo* info) {
  if (data == nullptr || size < kSecurityHeaderSize) return ERROR_INVALID_PARAMETER;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (std::memcmp(p, kMagic, sizeof(kMagic)) != 0) return ERROR_INVALID_PARAMETER;
  if (Get(p + 4, 2) != kVersion || Get(p + 6, 2) != 0) return ERROR_INVALID_PARAMETER;
  uint32_t mode = Get(p + 16, 4);
  uint32_t acl_size = Get(p + 20, 4);
  if ((mode & ~07777u) != 0 || acl_size > kMaxAclSize) return ERROR_INVALID_PARAMETER;
  // Cannot wrap, since size is at least the header size by now. The exact match also keeps the ACL
  // reads below inside the buffer.
  if (size - kSecurityHeaderSize != acl_size) return ERROR_INVALID_PARAMETER;
  if (acl_size != 0 && !AclWellFormed(p + kSecurityHeaderSize, acl_size))
    return ERROR_INVALID_PARAMETER;
  // info is written only after the last check, so a refused record leaves it as it was.
  info->uid = Get(p + 8, 4);
  info->gid = Get(p + 12, 4);
  info->mode = mode;
  info->acl.assign(reinterpret_cast<const char*>(p + kSecurityHeaderSize), acl_size);
  return ERROR_SUCCESS;
}

DWORD ReadSecurity(int fd, std::string* record) {
  struct stat st;
  if (sys::fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
  return ReadSecurity(fd, st, record);
}

DWORD ReadSecurity(int fd, const struct stat& st, std::string* record) {
  try {
    SecurityInfo info;
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    info.mode = st.st_mode & 07777;
    // The ACL may change size between the two calls; ask again until it fits.
    for (int attempt = 0; attempt < 8; ++attempt) {
      // A call with size 0 returns the value's present length without copying anything.
      ssize_t n = sys::fgetxattr(fd, kAclName, nullptr, 0);
      if (n < 0) {
        if (errno == ENODATA || errno == ENOTSUP) break;
        return Win32ErrorFromErrno(errno);
      }
      if (static_cast<size_t>(n) > kMaxAclSize) return ERROR_FILE_SYSTEM_LIMITATION;
      info.acl.resize(static_cast<size_t>(n));
      ssize_t got = sys::fgetxattr(fd, kAclName, info.acl.data(), info.acl.size());
      // The ACL grew after it was measured, so measure again. One that shrank is cut to got bytes
      // below.
      if (got < 0 && errno == ERANGE) continue;
      if (got < 0) {
        if (errno == ENODATA || errno == ENOTSUP) {
          info.acl.clear();
          break;
        }
        return Win32ErrorFromErrno(errno);
      }
      info.acl.resize(static_cast<size_t>(got));
      break;
    }
    *record = EncodeSecurity(info);
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD ApplySecurity(int fd, const void* data, size_t size, SecurityApplied* applied) {
  SecurityApplied done;
  SecurityInfo info;
  try {
    if (DWORD e = DecodeSecurity(data, size, &info); e != ERROR_SUCCESS) return e;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The order matters: a change of owner can clear the set-id bits, so fchmod comes after it, and
  // fchmod on a file with an ACL rewrites the ACL's mask, so the ACL is written last.
  if (sys::fchown(fd, info.uid, info.gid) == 0) {
    done.owner = done.group = true;
  } else if (errno == EPERM) {
    // A uid of -1 leaves the owner unchanged; a process may still give its own file to a group it
    // belongs to.
    if (sys::fchown(fd, static_cast<uid_t>(-1), info.gid) == 0) {
      done.group = true;
    } else if (errno != EPERM) {
      return Win32ErrorFromErrno(errno);
    }
  } else {
    return Win32ErrorFromErrno(errno);
  }
  mode_t mode = info.mode;
  // Without the owner, 06750 becomes 0750. Both bits go even when the group was applied; the
  // sticky bit stays.
  if (!done.owner) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (sys::fchmod(fd, mode) != 0) return Win32ErrorFromErrno(errno);
  if (!info.acl.empty()) {
    if (sys::fsetxattr(fd, kAclName, info.acl.data(), info.acl.size(), 0) == 0) {
      done.acl = true;
    } else if (errno != ENOTSUP) {
      return Win32ErrorFromErrno(errno);
    }
  }
  // Written on success alone. After an error the caller's struct is untouched, though earlier
  // steps may already have changed the file.
  if (applied != nullptr) *applied = done;
  return ERROR_SUCCESS;
}

}  // namespace hv::platform
