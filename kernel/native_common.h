// Shared plumbing of the kernel's native file IO (native_io.cpp) and native folder
// enumerator (native_folder.cpp): Win32 error to result code, the property size rules,
// lexical path work, and the few system calls the two make on their own.
//
// Everything that touches a file goes through hv::platform::File (platform/file.h). The
// system calls made here directly (listing a folder, status by path, syncing a folder,
// renaming) go through the platform's table (platform/syscalls.h) and ask the kernel's
// fault table first under "sys:NAME", as the platform's own calls do once the hook of
// InstallPlatformHooks is in place, so a test fails the n-th "sys:fstatat" of either.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/faults.h"
#include "kernel/kernel.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_state.h"
#include "platform/stream_store.h"
#include "platform/syscalls.h"
#include "platform/win32.h"

namespace hv::kernel::native {

// ---- Result codes ----

// The result code for a Win32 error of the platform:
//   0                                       errOK
//   2 file, 3 path not found                ERR_OBJECT_NOT_FOUND
//   5 access denied, 19 write protect,
//   32 sharing violation, 33 lock, 288 not
//   owner, 1921 refused symbolic link       ERR_ACCESS_DENIED
//   80 file exists, 183 already exists      ERR_ALREADY_EXISTS
//   112 disk full                           ERR_STORAGE_FULL
//   123 invalid name, 206 name too long     ERR_BAD_PROPERTY_VALUE
//   87 invalid parameter, 13 invalid data,
//   267 a folder where a file is needed     ERR_INVALID_PARAMETER
//   50 not supported, 120 not implemented,
//   223 file too large, 665 stream too
//   large for the stream store              ERR_NOT_SUPPORTED
//   6 invalid handle                        ERR_NOT_INITIALIZED
//   anything else                           ERR_FAILED
// The Win32 code itself is kept in the object's PROP_NATIVE_ERROR.
inline tERROR FromWin32(DWORD e) {
  switch (e) {
    case ERROR_SUCCESS: return errOK;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ERR_OBJECT_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NOT_OWNER:
    case ERROR_CANT_RESOLVE_FILENAME: return ERR_ACCESS_DENIED;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return ERR_ALREADY_EXISTS;
    case ERROR_DISK_FULL: return ERR_STORAGE_FULL;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE: return ERR_BAD_PROPERTY_VALUE;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_DATA:
    case ERROR_DIRECTORY: return ERR_INVALID_PARAMETER;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_FILE_TOO_LARGE:
    case ERROR_FILE_SYSTEM_LIMITATION: return ERR_NOT_SUPPORTED;
    case ERROR_INVALID_HANDLE: return ERR_NOT_INITIALIZED;
    default: return ERR_FAILED;
  }
}

// ---- Property values ----

// Hands out n bytes under the kernel's size rules: a null buffer with size 0 asks for the
// size; a null buffer with another size is refused; a short buffer gets nothing and
// ERR_BUFFER_TOO_SMALL, with the size needed.
inline tERROR PutBytes(const void* value, size_t n, tDWORD* out_size, void* buffer, tDWORD size) {
  tDWORD local = 0;
  if (out_size == nullptr) out_size = &local;
  if (n > 0xFFFFFFFFu) return ERR_UNEXPECTED;
  if (buffer == nullptr) {
    if (size != 0) return ERR_INVALID_PARAMETER;
    *out_size = static_cast<tDWORD>(n);
    return errOK;
  }
  *out_size = static_cast<tDWORD>(n);
  if (size < n) return ERR_BUFFER_TOO_SMALL;
  if (n != 0) std::memcpy(buffer, value, n);
  return errOK;
}

// A raw text value (CP_NARROW) with its terminator.
inline tERROR PutText(const std::string& text, tDWORD* out_size, void* buffer, tDWORD size) {
  return PutBytes(text.c_str(), text.size() + 1, out_size, buffer, size);
}

// A little-endian fixed-width value.
template <typename T>
tERROR PutValue(T value, tDWORD* out_size, void* buffer, tDWORD size) {
  unsigned char le[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i)
    le[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
  return PutBytes(le, sizeof(T), out_size, buffer, size);
}

// Reads a little-endian fixed-width value from a set routine's buffer: fewer bytes than the
// value is ERR_BUFFER_TOO_SMALL (a null buffer ERR_INVALID_PARAMETER); more are ignored.
template <typename T>
tERROR TakeValue(const void* buffer, tDWORD size, tDWORD* out_size, T* value) {
  if (buffer == nullptr) return ERR_INVALID_PARAMETER;
  if (size < sizeof(T)) return ERR_BUFFER_TOO_SMALL;
  const auto* b = static_cast<const unsigned char*>(buffer);
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  *value = static_cast<T>(v);
  if (out_size != nullptr) *out_size = sizeof(T);
  return errOK;
}

// A raw text (CP_NARROW) from a set routine's buffer: the bytes up to the first NUL within
// size (all of them when there is none).
inline std::string TakeText(const void* buffer, tDWORD size) {
  if (buffer == nullptr) return std::string();
  const char* p = static_cast<const char*>(buffer);
  const void* nul = std::memchr(p, 0, size);
  return std::string(p, nul == nullptr ? size : static_cast<const char*>(nul) - p);
}

// The text of a string object, or else the object's PROP_FULL_NAME, as bytes.
tERROR TargetText(hOBJECT target, std::string* out);

// ---- Paths (bytes; lexical, nothing is looked up) ----

// folder + '/' + name. An empty folder gives name, an empty name gives folder, and a name
// that is itself absolute is taken as it is.
inline std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  if (name.front() == '/') return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Splits at the last '/': "/a/b" -> ("/a", "b"), "/b" -> ("/", "b"), "b" -> ("", "b").
inline void SplitPath(const std::string& full, std::string* folder, std::string* name) {
  size_t slash = full.rfind('/');
  if (slash == std::string::npos) {
    folder->clear();
    *name = full;
  } else {
    *folder = slash == 0 ? std::string("/") : full.substr(0, slash);
    *name = full.substr(slash + 1);
  }
}

// The path made absolute against the working folder, with repeated '/' and inner "."
// components left out. ".." stays (the file system resolves it, through links as they
// are); a trailing '/' and a final "." stay too, so the path still names what it named.
DWORD MakeAbsolute(const std::string& path, std::string* out);

// Whether the last component of a path has a colon (which the Win32 functions of the
// platform would read as a stream separator).
inline bool LastComponentHasColon(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.find(':', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
}

// Temporary files. A file being built under a temporary name in its target's folder (a
// copy, or the new version of a file being replaced) is named ".hvcopy-PID-N"; folder
// listings leave such names out, so nobody takes a half-built file for a finished one.
constexpr std::string_view kTemporaryPrefix = ".hvcopy-";

inline bool IsTemporaryName(std::string_view name) {
  return name.size() > kTemporaryPrefix.size() &&
         name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix;
}

// ---- Platform ----

// Called when a kernel is made: chooses the platform's stream store from the options and
// sends the platform's system calls through the kernel's fault table as "sys:NAME".
void InstallPlatformHooks(const Options& options);

// The errno a call named `name` must fail with under an injected "sys:NAME" fault, else 0.
int SysFault(const char* name);

// System calls through the platform's table, with the fault point first (errno is set on
// failure, as the call would).
// path is relative to the folder dirfd (AT_FDCWD: the working folder, or absolute).
inline int SysFstatat(int dirfd, const char* path, struct stat* st, bool follow) {
  if (int e = SysFault("fstatat")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().fstatat(dirfd, path, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}
inline int SysFstatat(const char* path, struct stat* st, bool follow) {
  return SysFstatat(AT_FDCWD, path, st, follow);
}

inline int SysOpen(const char* path, int flags) {
  if (int e = SysFault("open")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().open(path, flags | O_CLOEXEC, 0);
}

inline int SysFsync(int fd) {
  if (int e = SysFault("fsync")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().fsync(fd);
}

inline int SysSyncfs(int fd) {
  if (int e = SysFault("syncfs")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().syncfs(fd);
}

inline int SysRename(const char* from, const char* to) {
  if (int e = SysFault("rename")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().rename(from, to);
}

inline int SysLink(const char* from, const char* to) {
  if (int e = SysFault("link")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().link(from, to);
}

inline int SysUnlink(const char* path) {
  if (int e = SysFault("unlink")) {
    errno = e;
    return -1;
  }
  return platform::syscalls().unlink(path);
}

// The identity of an open platform file: its device and inode as the platform recorded
// them at the open.
inline bool FileIdentity(const platform::File& file, dev_t* dev, ino_t* ino) {
  const std::shared_ptr<platform::FileState>& s = file.state();
  if (!s) return false;
  *dev = s->dev;
  *ino = s->ino;
  return true;
}

// Opens the existing file or folder at path for metadata only (no data access), never
// through a symbolic link in the last component: the open does not follow one, and a link
// there is refused with ERROR_CANT_RESOLVE_FILENAME. The file opened is the one the entry
// named at the open.
DWORD OpenEntry(const std::string& path, std::unique_ptr<platform::File>* out);

// Makes a folder's entries durable (fsync of the folder).
DWORD SyncFolder(const std::string& folder);

// The names in a folder (without "." and ".."), sorted by their bytes.
DWORD ListFolder(const std::string& folder, std::vector<std::string>* names);

}  // namespace hv::kernel::native
