// The state behind a File, shared with the handle table and read by the kernel's native files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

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

  // What this open has learnt of the file (fd): its status, its extended status, its
  // user.DOSATTRIB record and its security record, each asked once. They are kept only
  // while nothing in this process changes the file through any open of it (every change a
  // File makes is noted, see NoteFileChanged; facts_epoch is the count of such changes
  // when they were learnt): the next question after a change asks the file again. Another
  // open of the same file asks afresh; what other processes change while the file is open
  // is seen after this process's next change of it.
  uint32_t facts_epoch = 0;
  bool stat_known = false;
  struct stat stat_seen {};
  bool statx_known = false;
  struct statx statx_seen {};
  bool dos_known = false;
  bool dos_present = false;  // the record exists; dos_blob is its value
  std::string dos_blob;
  bool security_known = false;
  std::string security_record;

  void ForgetFacts() { stat_known = statx_known = dos_known = security_known = false; }
  StreamBase base() const { return StreamBase{fd, path}; }
};

// The status of the open file s->fd, from what the open has seen when it has (see
// FileState). Returns 0, or -1 with errno as fstat leaves it.
HV_PLATFORM_API int StatOpenFile(FileState* s, struct stat* st);
// Notes that the open file s is being changed (data, size, mode, owner, attributes,
// times, extended attributes, links) by other means than a File's own calls, which note
// theirs: every open of it in this process then forgets what it learnt.
HV_PLATFORM_API void NoteFileChanged(FileState* s);
// The count of changes this process made to the file (dev, ino) through its opens: what was
// read of the file while it was the same is as true now as then, as far as this process knows.
HV_PLATFORM_API uint32_t FileChanges(dev_t dev, ino_t ino);

// Whether File::SetAttributes(attributes) would leave a file of status mode `mode` whose
// user.DOSATTRIB record is `record` as it is: the record already says exactly what it would
// write, and the mode needs no change.
HV_PLATFORM_API bool SettingAttributesChangesNothing(mode_t mode, std::string_view record,
                                                     DWORD attributes);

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
