// The state behind a File, shared with the handle table and read by the kernel's native files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/store.h"
#include "platform/win32.h"

namespace hv::platform {

struct FileState {
  std::string path;    // the file's path, bytes, as opened
  std::string stream;  // the stream's name, bytes; empty for the file itself
  bool is_dir = false;
  bool created = false;  // the open made the file (or the stream)
  uint32_t access = 0;
  StreamStoreKind store = StreamStoreKind::kXattr;
  int fd = -1;             // the file (also for a stream: its file)
  int data_fd = -1;        // where the data is: fd, a depot stream file, or -1
  int direct_fd = -1;      // data_fd opened again for writes past the page cache, or -1
  bool in_memory = false;  // an xattr stream: its data is `value`
  std::string value;
  bool dirty = false;  // value differs from what is stored
  bool deleted = false;
  bool delete_on_close = false;
  bool closed = false;
  dev_t dev = 0;  // identity of the file, checked before deleting by path
  ino_t ino = 0;
  HANDLE handle = nullptr;  // the borrowed handle of NativeHandle, if made

  StreamBase base() const { return StreamBase{fd, path}; }
};

// Deletes the file or folder at path with the streams the store keeps beside it. When
// expect is given, the path must still lead to that file (ERROR_FILE_NOT_FOUND if not).
struct FileIdentity {
  dev_t dev;
  ino_t ino;
};
// The attributes of a file known only by its status (no user.DOSATTRIB can be read):
// DIRECTORY for a folder, READONLY when no write bit is set, else NORMAL.
HV_PLATFORM_API DWORD AttributesFromStat(const struct stat& st);

HV_PLATFORM_API DWORD DeletePathWithStreams(const std::string& path, bool is_dir,
                                            StreamStore& store, const FileIdentity* expect);

}  // namespace hv::platform
