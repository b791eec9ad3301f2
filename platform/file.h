// hv::platform::File: an open file, folder or named stream, for the kernel's native IO.
//
// Contract, as for every method below:
//  - Results are Win32 error codes (platform/win32.h): 0 (ERROR_SUCCESS) on success.
//  - Nothing throws; a failed allocation is ERROR_NOT_ENOUGH_MEMORY.
//  - Once open, everything is done through the open file (its fd), never again by path:
//    a file renamed or replaced by someone else meanwhile is not touched by mistake. The
//    one exception is Delete, which must name the file: it checks first that the path
//    still leads to the open file.
//  - An object is used by one thread at a time; distinct objects are independent. The
//    exceptions: Read and ReadOnce may run on another thread at the same time as the
//    object's other calls that only look at it (Read, ReadOnce, GetSize, CachedChunks,
//    DropCached), and WriteDirect as said there.
//  - A File opened on a stream path addresses that stream's data (Read, Write, sizes,
//    Flush); attributes, times, security and the stream list are those of its file, as
//    they are shared by all streams of a file.
//
// Streams: with the xattr store the stream's value is read into memory at open and
// written back whole at Flush and Close; a value too large for the file system fails
// there with ERROR_FILE_SYSTEM_LIMITATION and the stored value stays as it was (it is
// never cut). Writes and sizes above kMaxXattrStreamSize fail at once with the same
// error. With the depot store a stream is a real file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace hv::platform {

// What to do when the target exists or not.
enum class Disposition {
  kOpenExisting,      // open; ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND) if missing
  kCreateNew,         // create; ERROR_FILE_EXISTS if anything exists there
  kCreateAlways,      // create, or replace an existing file: empty, without named streams
  kOpenAlways,        // open, or create when missing
  kTruncateExisting,  // open and empty; ERROR_FILE_NOT_FOUND if missing
};

// Data access; query-only opens (kAccessNone) may read metadata and list streams.
enum Access : uint32_t {
  kAccessNone = 0,
  kAccessRead = 1,
  kAccessWrite = 2,
  kAccessReadWrite = 3,
};

// How a path is read.
enum class PathKind {
  kFileName,    // the whole path names a file; colons are part of names
  kStreamPath,  // "file:stream" as described in platform/win32.h
};

struct OpenOptions {
  Disposition disposition = Disposition::kOpenExisting;
  uint32_t access = kAccessRead;
  // Folders open only with this set (data access is then refused); without it a folder
  // gives ERROR_ACCESS_DENIED.
  bool allow_directory = false;
  // An existing file is opened only when the last component of its path is no symbolic
  // link (a link there gives ERROR_CANT_RESOLVE_FILENAME); the dispositions that may
  // create never follow one anyway.
  bool no_follow = false;
  // Permission bits of a file this open creates, before the umask (a container file, which
  // may hold anyone's data, is made 0600).
  uint32_t create_mode = 0666;
};

// FILETIMEs of a file.
struct FileTimes {
  uint64_t creation = 0;
  uint64_t last_access = 0;
  uint64_t last_write = 0;
  uint64_t change = 0;  // inode change; can be read, not set
};

struct StreamEntry {
  std::u16string name;     // bare name, as UTF-16 (lossless, platform/utf.h)
  std::string name_bytes;  // the same name as bytes
  uint64_t size = 0;
  uint64_t allocation = 0;
};

struct FileState;

class HV_PLATFORM_API File {
 public:
  // Opens path (bytes) as kind says. Creating or replacing never follows a symbolic link
  // in the last component: such a link is refused with ERROR_CANT_RESOLVE_FILENAME
  // (ERROR_FILE_EXISTS under kCreateNew, where anything existing is refused). Opening
  // existing files follows links. Only regular files, and folders with
  // allow_directory, are opened; anything else gives ERROR_ACCESS_DENIED. Opening a
  // stream of a missing file with a disposition that creates creates the file too.
  // Bad stream names give ERROR_INVALID_NAME before anything is touched.
  static DWORD Open(std::string_view path, PathKind kind, const OpenOptions& options,
                    std::unique_ptr<File>* out);
  // The same for a UTF-16 path (ERROR_INVALID_NAME when it has no byte form).
  static DWORD Open(std::u16string_view path, PathKind kind, const OpenOptions& options,
                    std::unique_ptr<File>* out);
  // Opens stream `stream` (bytes, no colon) of the file at file_path (colons are part of
  // its name); an empty stream name opens the file itself.
  static DWORD OpenStream(std::string_view file_path, std::string_view stream,
                          const OpenOptions& options, std::unique_ptr<File>* out);

  // Creates a new, empty regular file in folder (bytes) that has no name yet, to be named
  // with Link: nobody sees it before, and it goes at its close if it never gets a name. Its
  // access is the options' (write is needed); their disposition is not looked at.
  // ERROR_NOT_SUPPORTED where the file system makes no such files.
  static DWORD CreateUnnamed(std::string_view folder, const OpenOptions& options,
                             std::unique_ptr<File>* out);
  // Gives a file made by CreateUnnamed its name: path, in the folder it was made in, which
  // must be free (ERROR_FILE_EXISTS otherwise; a symbolic link there counts as taken). From
  // then on it is a file like any other, known by path. ERROR_NOT_SUPPORTED when the system
  // offers no way to name it (it then stays unnamed); ERROR_INVALID_PARAMETER for a file
  // that has a name.
  DWORD Link(std::string_view path);

  // Closes without reporting; see Close.
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Writes back a stream kept in memory, deletes the file when delete-on-close is set,
  // and closes. Returns the first failure; the object is closed in any case, and every
  // later call gives ERROR_INVALID_HANDLE.
  DWORD Close();

  // Reads up to count bytes at offset into buf; *read is what was read (fewer only at the
  // end of data). Needs kAccessRead.
  DWORD Read(uint64_t offset, void* buf, size_t count, size_t* read);
  // The same with one system call at most: *read may also be fewer than count before the
  // end of data (0 only at the end). For a buffer larger than what is usually left, where a
  // second call to learn of the end would cost more than the read.
  DWORD ReadOnce(uint64_t offset, void* buf, size_t count, size_t* read);
  // Writes count bytes at offset, growing the data as needed (a gap reads as zeros).
  // Succeeds only when every byte was written; a failure halfway (a full disk) is
  // reported, with the bytes before it possibly written. Needs kAccessWrite.
  DWORD Write(uint64_t offset, const void* buf, size_t count);
  // Writes past the page cache (O_DIRECT), for large sequential writers. OpenDirect opens the
  // data a second time for that, once; ERROR_NOT_SUPPORTED where it cannot be (a stream kept
  // in memory, no write access, a file system that refuses such opens, no /proc): the caller
  // then writes through Write. WriteDirect writes count bytes at offset from buf; offset,
  // count and buf must be multiples of kDirectAlign. It succeeds only when every byte was
  // written (a short write is continued, a write of nothing is ERROR_WRITE_FAULT); when the
  // file system refuses the direct write (EINVAL) it returns ERROR_NOT_SUPPORTED with
  // *written the bytes written before, and the rest must go through Write. Another failure
  // is reported as it is, with *written what was written. Both may be called on another
  // thread than the rest of the object's calls, but not at the same time as them. The data
  // written either way is the same file: Flush makes it durable.
  static constexpr size_t kDirectAlign = 4096;
  DWORD OpenDirect();
  DWORD WriteDirect(uint64_t offset, const void* buf, size_t count, size_t* written);

  // The size of the data.
  DWORD GetSize(uint64_t* size);
  // Cuts or grows the data to size; a grown range reads as zeros. Needs kAccessWrite.
  DWORD SetSize(uint64_t size);
  // Makes the data durable: a stream in memory is written back, then fdatasync (or
  // fsync for a stream kept in extended attributes, which are metadata).
  DWORD Flush();

  // The page cache. Which parts of the data are in it now: (*cached)[i] tells whether any
  // page of bytes [i * chunk, (i + 1) * chunk) is (chunk a multiple of the page size).
  // ERROR_NOT_SUPPORTED where that cannot be told: a stream kept in memory, a file that
  // cannot be mapped (no read access), a file of another owner for a process without
  // privilege (the system then shows only the pages this process has mapped itself).
  DWORD CachedChunks(uint64_t chunk, std::vector<bool>* cached);
  // Advises the system to drop the cached pages of bytes [offset, offset + length) (length
  // 0: to the end). Pages not yet written to the disk stay until they are. Advice only:
  // nothing is reported, the data is the same either way.
  void DropCached(uint64_t offset, uint64_t length);

  // DOS attributes (FILE_ATTRIBUTE_*). Get: the bits kept in user.DOSATTRIB, READONLY
  // also when no write bit is set in the mode, DIRECTORY for a folder, NORMAL when none
  // of these. Set: keeps the kStoredAttributes bits in user.DOSATTRIB (with the creation
  // time it had); READONLY on a regular file also clears the mode's write bits, and
  // clearing READONLY gives the owner write permission again (the other write bits stay
  // cleared). DIRECTORY and NORMAL in the argument are ignored.
  DWORD GetAttributes(DWORD* attributes);
  DWORD SetAttributes(DWORD attributes);

  // Times. Creation comes from user.DOSATTRIB, else the birth time, else the last
  // write time. Set: a null pointer or a 0 value keeps that time; creation goes to
  // user.DOSATTRIB, last access and last write to the file at full precision of 100 ns.
  // With with_creation false the creation time (kept in user.DOSATTRIB) is not looked up
  // and reads 0; the other times are as above, from one status call.
  DWORD GetTimes(FileTimes* times, bool with_creation = true);
  DWORD SetTimes(const uint64_t* creation, const uint64_t* last_access, const uint64_t* last_write);

  // The security record of the file (platform/security.h) and its application.
  DWORD GetSecurity(std::string* record);
  DWORD SetSecurity(const void* record, size_t size);

  // The named streams of the file, in the store's order.
  DWORD ListStreams(std::vector<StreamEntry>* streams);

  // Deletes what is open now: a stream alone, or the file with its named streams (a
  // folder when empty). The object stays open (its data can still be read); Close does
  // not write a deleted stream back. ERROR_FILE_NOT_FOUND when the path no longer leads
  // to the open file.
  DWORD Delete();
  // Deletes at Close (after the write-back of a stream, which is then skipped).
  void SetDeleteOnClose(bool on);

  // A handle for NtQueryInformationFile that belongs to this object: valid until Close,
  // never closed by CloseHandle (which refuses it).
  HANDLE NativeHandle();

  // What was opened.
  bool is_stream() const;
  bool is_directory() const;
  bool created() const;                    // this open made the file (or the stream)
  const std::string& file_path() const;    // bytes
  const std::string& stream_name() const;  // bytes; empty for the file itself

  // Internal: the state shared with the handle table.
  const std::shared_ptr<FileState>& state() const { return state_; }

 private:
  explicit File(std::shared_ptr<FileState> state);
  // Read and ReadOnce (once: stop after the first system call that read something).
  DWORD ReadData(uint64_t offset, void* buf, size_t count, size_t* read, bool once);
  std::shared_ptr<FileState> state_;
};

// While a file is built away from its name (under a temporary name, or reached through an
// open folder), an open of its name that expects an existing file (kOpenExisting, as a
// listing of its streams does) reaches it where it is built. Process-wide; each Add is
// undone by one Remove with the same two paths; the latest Add of a name counts.
HV_PLATFORM_API void AddBuildRedirect(const std::string& name, const std::string& built_at);
HV_PLATFORM_API void RemoveBuildRedirect(const std::string& name, const std::string& built_at);

// The named streams of the file a handle (NativeHandle, CreateFileW) has open, as
// File::ListStreams gives them; ERROR_INVALID_HANDLE for a handle that is not a file's.
HV_PLATFORM_API DWORD ListStreams(HANDLE handle, std::vector<StreamEntry>* streams);

// Makes the entries of a folder durable: names made in it and names removed from it
// survive a power failure once this returns ERROR_SUCCESS (fsync of the folder).
HV_PLATFORM_API DWORD SyncFolder(const std::string& folder);

}  // namespace hv::platform
