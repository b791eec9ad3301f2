// The native file IO (IID_IO, PID_NATIVE_IO): one file, or one named stream of a file,
// opened at create-done and reached by position.
//
// Creation. The creator sets PROP_PATH and PROP_NAME, or PROP_FULL_NAME (a name that is a
// path stands for itself), PROP_OPEN_MODE and PROP_ACCESS_MODE, then calls ObjCreateDone,
// which opens the file. A relative name is made absolute then, against the working folder,
// and from then on PROP_FULL_NAME is that absolute path, PROP_PATH its folder and PROP_NAME
// its last component. The name is a stream path "file:stream" only when the IO's parent is
// a stream enumerator (plug-in PID_NTFS_STREAM_ENUM); anywhere else a colon is part of the
// file name. Texts are kept in CP_NARROW (the object's PROP_CODEPAGE); PropGetStr and
// PropSetStr convert for callers of code page 1200. A failed open leaves the object
// unfinished; closing it then touches no file.
//
// Open modes (PROP_OPEN_MODE; default 1). The low three bits choose what happens:
//   bits    meaning                                   existing file      missing file
//   1       open an existing file                     opened             ERR_OBJECT_NOT_FOUND
//   2, 6    create a new file                         ERR_ALREADY_EXISTS created
//   3       open or create                            opened             created
//   5       open and empty an existing file           emptied            ERR_OBJECT_NOT_FOUND
//   7       create or replace                         emptied, without   created
//                                                     its named streams
//   0, 4    refused at create-done with ERR_INVALID_PARAMETER
// Every higher bit is kept (PROP_OPEN_MODE reads back what was set) and has no effect:
// 0x40 and 0x30 of the storage's modes 0x41, 0x71, 0x72 and 0x20 of the restorer's 0x62 and
// 0x67 leave them modes 1, 1, 2, 2 and 7. Data access comes from PROP_ACCESS_MODE alone.
// ERR_ALREADY_EXISTS of mode 2 is what lets a second store of one object fail and leave the
// first one as it was.
//
// Folders. An open that may write or make a file (write access, or modes 2, 3, 5, 6, 7; not a
// container's nor a stream's) first opens the file's folder with platform::OpenFolder: a
// walk from / that no symbolic link on the way can lead astray, and that for a privileged
// process follows only links nobody but root can change (else ERR_ACCESS_DENIED,
// PROP_NATIVE_ERROR 1921). The IO holds that folder until its close and reaches the file, its
// temporary version, its streams and its folder entry through it, never by the folder's
// path again: a folder swapped for a link meanwhile changes nothing.
//
// Whole or not at all. Modes 2 and 6 (when the name is free) and mode 7 never make the file
// under its name while the IO is open: the IO writes a new file under a temporary name
// (".hvcopy-PID-N", which folder listings leave out and which its maker holds locked) in the
// target's folder, and everything set through the IO (data, attributes, times, security)
// goes to it. Named streams opened meanwhile through a stream enumerator on the target's
// name go to the new file too. At a close without delete-on-close the new file is made
// durable (fsync) and given the target's name with its streams (modes 2 and 6: only if the
// name is still free, else the close fails with ERR_ALREADY_EXISTS; mode 7 replaces an
// existing file), and the folder is synced (for a name that was free, a folder that cannot
// be synced is the close's failure, and the new file goes again: a crash could take it
// away); with delete-on-close only the new file is removed, so a restore that failed or was killed
// never leaves a partial file at the name, and a replacement that failed leaves the old file byte
// for byte, with its streams and attributes. When the name cannot be given the new file is removed.
// Temporaries that a killed process left in the folder are removed by the next such open there,
// once nobody holds them. PROP_FULL_NAME, PROP_PATH and PROP_NAME name the target throughout.
//
// Containers. A new file created for a container (PROP_NATIVE_CONTAINER_FLAG set before the
// open) is hidden from its first moment: it is made without a name (or, where the file
// system cannot, under a temporary name), given FILE_ATTRIBUTE_HIDDEN, and only then linked
// to its name (which must still be free: mode 2 keeps ERR_ALREADY_EXISTS; a temporary name
// is then removed). So a process that dies while a container is being made never leaves a
// visible file that is not a container yet. A container's file is made with mode 0600 (before
// the umask), and an open with the container flag never follows a link in the last
// component, not even to read (ERR_ACCESS_DENIED, PROP_NATIVE_ERROR 1921).
//
// Symbolic links. Modes that may create (2, 3, 6, 7) and mode 5 never follow a link in the
// last component: the open is refused with ERR_ACCESS_DENIED (PROP_NATIVE_ERROR 1921) and
// the link's target is left alone; mode 2 refuses anything that exists, a link too, with
// ERR_ALREADY_EXISTS. Mode 1 follows a link to a regular file for reading only: an open,
// or an access change, that would write through a link in the last component is refused
// the same way (ERR_ACCESS_DENIED, 1921), so a link planted where a file is expected never
// lets a writer reach another file. Only regular files are opened (a folder or a device
// gives ERR_ACCESS_DENIED).
//
// Access (PROP_ACCESS_MODE; default 1): 1 read, 2 write, 3 both, 0 metadata only; other
// values are ERR_INVALID_PARAMETER. SeekRead needs bit 0x1, SeekWrite and SetSize bit 0x2
// (else ERR_ACCESS_DENIED). Setting it on an open IO takes effect at once: less access is
// granted without reopening; more access reopens the file by its path with the new access
// and keeps the new file only when it is the same file (same device and inode), else the
// IO keeps its old open and access (ERR_OBJECT_NOT_FOUND). PROP_ACCESS_MODE always reads
// the access in force, which the container's hidden-attribute rule relies on.
//
// Sharing. Among the openers of one file (not of a stream) an IO with write access excludes
// every other with data access, and readers share: an open or an access change that would
// break this fails with ERR_ACCESS_DENIED (PROP_NATIVE_ERROR 32) before anything is changed
// (a mode 5 or mode 7 open does not empty or replace a file another opener holds). The rule
// holds between the kernel's native IOs of this process (the share table, which answers
// without a system call) and between processes: every IO with data access holds an open
// file description lock on its file (shared for a reader, exclusive for a writer, never
// waited for), taken at the open (a container's new file takes it before it has its name;
// mode 5 empties the file once it holds it) and given up at the close, or by the system
// when the process dies. So a reader never sees a file while another IO writes it, as the
// storage's recount expects of a file left hidden by a writer that still has it, and two
// writers of one file are never at work at once. What the lock cannot cover: a program that
// opens the file without asking for a lock is not held off (the locks are advisory), and a
// file system that takes locks but keeps nothing between openers gives no protection
// (platform::CheckFileLocks finds one; a store refuses such a folder). On a file system
// that refuses the locks the open fails with ERR_NOT_SUPPORTED (PROP_NATIVE_ERROR 50).

// Data. SeekRead gives WARN_EOF when it read fewer bytes than asked (count 0 at or after
// the end). SeekWrite writes all bytes or fails. SetSize grows with zeros. Flush makes the
// data durable (fdatasync; for a file this IO created, its folder entry too, once). While
// the IO holds a file as its writer, sequential writes are held back and written to the file
// in large pieces (native_buffer.h): at a write elsewhere, a read, a size change, Flush, an
// access change, a property of the file other than its size, and the close. A failure to
// write them is reported by that call (the bytes stay held and the next such call tries
// again); at the close it is the close's result, and a replacement is then not put in
// place. The size is kept by the IO meanwhile. A writer that has written 8 MiB in order
// writes the rest of its run past the page cache (O_DIRECT, in file blocks, from a thread of
// its own; a file system that refuses that gets buffered writes): such a write's failure is
// reported by the next call of those (and the next call tries again). Sequential reads of a
// file are read ahead, those of a large file a reader holds on a thread of their own unless
// the file was wholly in the page cache when the reads began. A
// stream kept in extended attributes (the xattr store) is written through: every write and
// size change stores the whole value at once and durably, so a value the file system cannot
// keep fails the call that made it too large (ERR_NOT_SUPPORTED, PROP_NATIVE_ERROR 665) and
// the stored value stays as it was; Flush then has nothing left to write.
//
// Notifications (class msgcls_IO_NOTIFY, context 0, no buffer), sent after the change and
// without any lock held: msg_IO_NOTIFY_WRITTEN after a write of at least one byte;
// msg_IO_NOTIFY_SIZE after a SetSize that changed the size and after a write that grew the
// data (then after WRITTEN). A failing answer does not undo or fail the call: the data is
// written by then.
//
// Properties (a file property of an IO that is not open yet is ERR_NOT_INITIALIZED; all of
// them go through the open file, never again by path):
//   PROP_NAME, PROP_PATH, PROP_FULL_NAME   get; set before the open only (then ERR_READ_ONLY)
//   PROP_OPEN_MODE                         get; set before the open only
//   PROP_ACCESS_MODE                       get, set (see above)
//   pgOBJECT_DELETE_ON_CLOSE               Boolean get, set: the file (or the stream alone)
//                                          is removed at close, with the named streams a
//                                          depot keeps beside it; only if the path still
//                                          leads to the open file. A removal that fails (or
//                                          finds another file there) is the close's result
//   PROP_ATTRIBUTES                        get, set: DOS attributes kept in user.DOSATTRIB
//   PROP_NATIVE_ATTRIBUTES (0x30C02015)    get: the attributes as the file system keeps
//                                          them, which on Linux is the same value
//   PROP_CREATION_TIME, PROP_LAST_WRITE_TIME, PROP_LAST_ACCESS_TIME
//                                          8-byte FILETIME get, set (a 0 keeps the time)
//   PROP_SECURITY_DESCRIPTOR               get (a null buffer with size 0 gives the size and
//                                          errOK), set: applied as far as the process may
//   PROP_NATIVE_HANDLE (0x30C02001)        get: the platform HANDLE of the open file,
//                                          pointer-sized, for NtQueryInformationFile; the
//                                          IO keeps owning it (it changes when an access
//                                          change reopens the file)
//   PROP_NATIVE_ERROR                      get: Win32 error of the last failed call, 0 if none
//   PROP_SIZE_Q                            get: 64-bit size of the data
//   PROP_SIZE                              get: 32-bit size; ERR_BUFFER_TOO_SMALL (size 0) at
//                                          4 GiB or more, as the stream enumerator answers
//   PROP_NATIVE_CONTAINER_FLAG (0x30602004), PROP_NATIVE_RESTORE_FLAG (0x30602003)
//                                          Booleans, default false, kept and read back; the
//                                          container flag makes a create hidden (see
//                                          "Containers"), the restore flag has no effect
//   PROP_NATIVE_BASE_OBJECT (0x23200058)   get always fails (ERR_PROPERTY_NOT_FOUND): a
//                                          native IO reads through no other IO
// Any other id is a dynamic property the kernel keeps (PROP_IS_STREAM, PROP_STREAM_LIST).
//
// One IO may be used from several threads; its state is guarded by a mutex that is never
// held while the kernel or a listener is called.
//
// The IO's code: native_io.cpp (the IO interface, properties, life and registration),
// native_io_open.cpp (opening, replacing, access changes), share_table.cpp (sharing among
// the IOs of one file, replacements in progress).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "host/abi/abi.h"
#include "kernel/native/native_buffer.h"
#include "kernel/native/results.h"
#include "kernel/native/share_table.h"
#include "platform/file.h"
#include "platform/syscalls.h"

namespace hv::kernel::native {

// The state of one native IO.
struct NativeIoState {
  std::mutex mu;
  // Names as bytes. full is what the open uses; path and name are what PROP_PATH and
  // PROP_NAME read. After the open, full is absolute and path and name are its split.
  std::string full, path, name;
  tDWORD open_mode = OPEN_EXISTING_ONLY;
  tDWORD access = ACCESS_READ;  // the access in force
  tDWORD granted = 0;           // what the open file allows (at least access)
  bool delete_on_close = false;
  tBOOL container_flag = 0;
  tBOOL restore_flag = 0;
  DWORD native_error = 0;
  // The open file, and the data path to it (held-back writes, read-ahead, the kept size).
  std::unique_ptr<platform::File> file;
  native::BufferedData data;
  bool stream = false;         // opened on a stream path
  bool write_through = false;  // a stream kept in memory by the xattr store
  bool shared = false;         // registered in the share table under key
  ShareTable::Key key{0, 0};
  bool sync_folder = false;   // created here: the first Flush syncs its folder too
  bool batched = false;       // a container of the open durability batch (native_batch.h):
                              // Flush does not wait for the disk
  std::string opened;         // the path the file was opened at (the temporary one when
                              // replacing, the redirected one for a stream of it)
  std::string opened_stream;  // the stream of that file the IO is on; empty for the file
  std::string temp;           // building a new version: its temporary path, else empty
  // A file opened to be written or made is reached through its folder, walked once
  // (platform::OpenFolder) and held open here until the close: target is the path of its
  // name through that folder, which the new version is put at (replacing only when
  // replace_target).
  int folder_fd = -1;
  std::string target;
  bool replace_target = true;
  bool name_was_free = false;  // the target's name was free at the open
  std::string redirect;        // what streams opened on full's name open instead (see Pending())

  NativeIoState() = default;
  NativeIoState(const NativeIoState&) = delete;
  NativeIoState& operator=(const NativeIoState&) = delete;
  ~NativeIoState() {
    if (folder_fd >= 0) platform::syscalls().close(folder_fd);
  }

  tERROR Fail(DWORD e) {
    native_error = e;
    return FromWin32(e);
  }

  // Points the data path at the open file, as the access in force allows: writes are held
  // back and the size kept only while this IO holds the file as its sole writer (the share
  // table keeps every other native IO off it), and only files, not streams, read ahead. A
  // reader reads ahead from its first read: while it holds the file no native IO writes it.
  void AttachData() {
    using native::BufferedData;
    const Role role = shared ? RoleOf(access) : Role::kNone;
    BufferedData::ReadAhead ahead = stream                  ? BufferedData::ReadAhead::kNever
                                    : role == Role::kReader ? BufferedData::ReadAhead::kFromFirst
                                                            : BufferedData::ReadAhead::kSequential;
    data.Attach(file.get(), role == Role::kWriter, ahead);
    data.SetThreadWhenCached(false);
  }
};

// The state of an IO of the native IO interface, or null.
NativeIoState* StateOf(hOBJECT io);

// Sends one notification of class msgcls_IO_NOTIFY; its answer is not looked at.
inline void Notify(hOBJECT io, tDWORD id) {
  MsgSend(io, msgcls_IO_NOTIFY, id, nullptr, nullptr, 0);
}

// ---- Opening (native_io_open.cpp) ----

// Whether the IO's parent is a stream enumerator (the name is then a stream path). A parent
// that cannot be looked at fails the open: taken for "no enumerator", a stream's path
// would be opened as a file of that name beside the file.
tERROR ParentIsStreamEnumerator(hOBJECT io, bool* stream);

// Opens the file for ObjectInitDone. s->mu held.
tERROR Open(NativeIoState* s, bool stream);

// Puts the new version of a replaced file in place at close (see "Replacing" above):
// durable first, then renamed over the target with its streams, then the folder synced.
// On failure the new file is removed (at its temporary name only) and the old file stays.
// s->mu held; the file is closed afterwards in any case.
DWORD CommitReplacement(NativeIoState* s);

// Gives the open IO new access (PROP_ACCESS_MODE on an open IO). s->mu held.
tERROR ChangeAccess(NativeIoState* s, tDWORD access);

}  // namespace hv::kernel::native
