// The interface of the two stream stores, which the kernel's native files use too (stream_store.h
// tells their layouts).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/stream_store.h"
#include "platform/win32.h"

namespace hv::platform {

// The file whose streams are meant: open on fd, reached at path (as it was opened).
struct StreamBase {
  int fd = -1;
  std::string path;
};

struct StreamInfo {
  std::string name;  // bytes
  uint64_t size = 0;
  uint64_t allocation = 0;
};

// How a stream is opened (the dispositions of file.h).
enum class StreamOpen { kExisting, kCreateNew, kCreateAlways, kOpenAlways, kTruncateExisting };

class HV_PLATFORM_API StreamStore {
 public:
  virtual ~StreamStore() = default;
  virtual StreamStoreKind kind() const = 0;
  // Appends the named streams of the file with their sizes. A file that has none, or a
  // file system that keeps none, gives an empty list.
  virtual DWORD List(const StreamBase& base, std::vector<StreamInfo>* out) = 0;
  // Removes one stream; ERROR_FILE_NOT_FOUND when it does not exist.
  virtual DWORD Remove(const StreamBase& base, const std::string& name) = 0;
  // Renames a stream of the file; an existing target is replaced only with replace
  // (else ERROR_ALREADY_EXISTS). Same name: nothing changes.
  virtual DWORD Rename(const StreamBase& base, const std::string& from, const std::string& to,
                       bool replace) = 0;
  // Removes every named stream of the file.
  virtual DWORD RemoveAll(const StreamBase& base) = 0;
  // The file at from was just renamed to to: carries its streams along, replacing any
  // that were kept for to.
  virtual DWORD MoveAll(const std::string& from, const std::string& to) = 0;
  // The file's data and user.* attributes were copied from src to dst: copies the
  // streams kept elsewhere.
  virtual DWORD CopyAll(const StreamBase& src, const StreamBase& dst) = 0;
  // The file at path was just deleted (or will be): removes what is kept beside it.
  virtual DWORD Forget(const std::string& path) = 0;
};

HV_PLATFORM_API StreamStore& StoreOf(StreamStoreKind kind);
HV_PLATFORM_API StreamStore& CurrentStore();

// xattr store: the value of one stream, marker removed. ERROR_FILE_NOT_FOUND if absent.
HV_PLATFORM_API DWORD ReadXattrStream(int fd, const std::string& name, std::string* data);
// xattr store: writes one stream whole; flags are XATTR_CREATE, XATTR_REPLACE or 0.
// ERROR_FILE_SYSTEM_LIMITATION when it does not fit (the old value stays),
// ERROR_FILE_EXISTS under XATTR_CREATE, ERROR_FILE_NOT_FOUND under XATTR_REPLACE.
HV_PLATFORM_API DWORD WriteXattrStream(int fd, const std::string& name, const std::string& data,
                                       int flags);

// depot store: opens one stream file. flags are the O_ access flags. created tells
// whether the stream did not exist before.
HV_PLATFORM_API DWORD OpenDepotStream(const StreamBase& base, const std::string& name,
                                      StreamOpen how, int access_flags, int* fd, bool* created);

// Reads an extended attribute whole; ENODATA and others come back as errno in *err.
HV_PLATFORM_API bool ReadXattrRaw(int fd, const char* name, std::string* value, int* err);
// The names of a file's extended attributes; false with *err on failure.
HV_PLATFORM_API bool ListXattrNames(int fd, std::vector<std::string>* names, int* err);

}  // namespace hv::platform
