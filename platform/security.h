// The security descriptor of a Linux file: a small versioned record of owner, group,
// permission bits and POSIX access ACL, opaque to its callers, read from and applied to an
// open file.
//
// Record (little-endian, 24 bytes followed by the ACL):
//   0  magic "HVSD" (48 56 53 44)
//   4  version, uint16: 1
//   6  flags, uint16: 0 (no flag is defined; a record with any is refused)
//   8  owner uid, uint32
//   12 group gid, uint32
//   16 mode, uint32: the permission bits 07777 (set-user-id, set-group-id, sticky, rwx)
//   20 ACL length, uint32: 0 for none, else the bytes of system.posix_acl_access as the
//      kernel gives them (a 4-byte version 2, then 8-byte entries), at most 65536
//   24 the ACL
// A record of any other length or form is refused with ERROR_INVALID_PARAMETER.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace hv::platform {

struct SecurityInfo {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // permission bits only (07777)
  std::string acl;    // empty: no access ACL
};

// What ApplySecurity could apply.
struct SecurityApplied {
  bool owner = false;
  bool group = false;
  bool acl = false;
};

constexpr size_t kSecurityHeaderSize = 24;
constexpr size_t kMaxAclSize = 65536;

// The record of an info.
HV_PLATFORM_API std::string EncodeSecurity(const SecurityInfo& info);

// Parses a record; ERROR_INVALID_PARAMETER for bad bytes (wrong magic, version, flags,
// mode bits outside 07777, a length that disagrees with the size, a malformed ACL).
// Reads nothing outside [data, data + size).
HV_PLATFORM_API DWORD DecodeSecurity(const void* data, size_t size, SecurityInfo* info);

// The record of the file open on fd: its owner, group and mode (fstat), and its access ACL
// when it has one. 0 or a Win32 error.
HV_PLATFORM_API DWORD ReadSecurity(int fd, std::string* record);
// The same with the file's status st (fstat of fd) already known.
HV_PLATFORM_API DWORD ReadSecurity(int fd, const struct stat& st, std::string* record);

// Applies a record to the file open on fd, as far as the process may:
//  1. owner and group with fchown; when that is refused (EPERM), the group alone; when
//     that is refused too, neither. Refusal is not a failure;
//  2. the mode with fchmod; set-user-id and set-group-id only when the owner was applied
//     (else they are cleared), so no file gains privileges of another user;
//  3. the ACL, when the record has one, to system.posix_acl_access; a file system without
//     ACLs (ENOTSUP) keeps the mode alone.
// Bad bytes are refused before anything is changed. Returns 0 or a Win32 error (a failing
// fchmod or ACL write); `applied` (optional) tells what was applied.
HV_PLATFORM_API DWORD ApplySecurity(int fd, const void* data, size_t size,
                                    SecurityApplied* applied = nullptr);

}  // namespace hv::platform
