// Result codes and property values of the kernel's native file IO and folder enumerator:
// Win32 error to result code, and the size rules of property reads and writes.
#pragma once

#include <cstring>
#include <string>

#include "host/abi/abi.h"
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

}  // namespace hv::kernel::native
