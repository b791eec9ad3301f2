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
// Replacing. Mode 7 on an existing regular file never touches that file while the IO is
// open: the IO writes a new file under a temporary name (".hvcopy-PID-N", which folder
// listings leave out) in the target's folder, and everything set through the IO (data,
// attributes, times, security) goes to it. Named streams opened meanwhile through a stream
// enumerator on the target's name go to the new file too. At a close without
// delete-on-close the new file is made durable (fsync), renamed over the target with its
// streams, and the folder is synced; with delete-on-close only the new file is removed, so a
// replacement that failed leaves the old file byte for byte, with its streams and
// attributes. When the rename cannot be done the new file is removed and the old one stays.
// PROP_FULL_NAME, PROP_PATH and PROP_NAME name the target throughout.
//
// Containers. A new file created for a container (PROP_NATIVE_CONTAINER_FLAG set before the
// open) is hidden from its first moment: it is made without a name (or, where the file
// system cannot, under a temporary name), given FILE_ATTRIBUTE_HIDDEN, and only then linked
// to its name (which must still be free: mode 2 keeps ERR_ALREADY_EXISTS; a temporary name
// is then removed). So a process that dies while a container is being made never leaves a
// visible file that is not a container yet.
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
// Sharing. Among the kernel's native IOs on one file (not on streams) an IO with write
// access excludes every other with data access, and readers share: an open or an access
// change that would break this fails with ERR_ACCESS_DENIED (PROP_NATIVE_ERROR 32) before
// anything is changed (a mode 7 open does not empty a file another IO has open). So a
// reader never sees a file while another IO writes it, as the storage's recount expects of
// a file left hidden by a writer that still has it. Other processes are not held off.
//
// Data. SeekRead gives WARN_EOF when it read fewer bytes than asked (count 0 at or after
// the end). SeekWrite writes all bytes or fails. SetSize grows with zeros. Flush makes the
// data durable (fdatasync; for a file this IO created, its folder entry too, once). While
// the IO holds a file as its writer, sequential writes are held back and written to the file
// in large pieces (native_buffer.h): at a write elsewhere, a read, a size change, Flush, an
// access change, a property of the file other than its size, and the close. A failure to
// write them is reported by that call (the bytes stay held and the next such call tries
// again); at the close it is the close's result, and a replacement is then not put in
// place. The size is kept by the IO meanwhile. Sequential reads of a file are read ahead. A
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

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "host/abi/abi.h"
#include "kernel/builtin_object_impl.h"
#include "kernel/builtins.h"
#include "kernel/core.h"
#include "kernel/native_batch.h"
#include "kernel/native_buffer.h"
#include "kernel/native_common.h"
#include "platform/copy.h"
#include "platform/paths.h"
#include "platform/store.h"

namespace hv::kernel {

// ---- Shared with the folder enumerator (native_common.h) ----

namespace native {

DWORD MakeAbsolute(const std::string& path, std::string* out) {
  std::string full;
  if (path.empty() || path.front() != '/') {
    std::string cwd(256, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return platform::Win32ErrorFromErrno(errno);
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    full = cwd + "/" + path;
  } else {
    full = path;
  }
  // Components, without empty ones and without inner ".".
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!part.empty()) parts.push_back(part);
  }
  std::string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "." && i + 1 < parts.size()) continue;
    result += '/';
    result += parts[i];
  }
  if (result.empty()) result.push_back('/');
  if (full.back() == '/' && result.back() != '/') result += '/';
  *out = std::move(result);
  return ERROR_SUCCESS;
}

int SysFault(const char* name) {
  char op[80] = "sys:";
  size_t n = std::strlen(name);
  if (n > sizeof(op) - 5) n = sizeof(op) - 5;
  std::memcpy(op + 4, name, n);
  op[4 + n] = '\0';
  return static_cast<int>(FaultHit(op));
}

namespace {
int PlatformFaultHook(const char* name) { return SysFault(name); }
}  // namespace

void InstallPlatformHooks(const Options& options) {
  platform::SetStreamStore(options.streams == StreamStore::kDepot
                               ? platform::StreamStoreKind::kDepot
                               : platform::StreamStoreKind::kXattr);
  platform::SetSyscallFaultHook(&PlatformFaultHook);
}

tERROR TargetText(hOBJECT target, std::string* out) {
  if (target == nullptr) return ERR_INVALID_PARAMETER;
  if (Lookup(target) == nullptr) return ERR_OBJECT_NOT_FOUND;
  if (HV_SUCCEEDED(ObjCheck(target, target, IID_STRING, PID_ANY))) {
    return StringObjectText(target, out) ? errOK : ERR_INVALID_PARAMETER;
  }
  // Most names fit the first buffer, so one call reads them; a longer one is read again at
  // the size that call reported (which may grow meanwhile: a few tries).
  std::string buf(512, '\0');
  tERROR e = ERR_BUFFER_TOO_SMALL;
  for (int attempt = 0; attempt < 4 && e == ERR_BUFFER_TOO_SMALL; ++attempt) {
    tDWORD got = 0;
    e = PropGetStr(target, &got, PROP_FULL_NAME, buf.data(), static_cast<tDWORD>(buf.size()),
                   CP_NARROW);
    if (HV_SUCCEEDED(e)) {
      buf.resize(std::min<size_t>(got, buf.size()));
      while (!buf.empty() && buf.back() == '\0') buf.pop_back();
      *out = std::move(buf);
      return e;
    }
    if (e != ERR_BUFFER_TOO_SMALL || got <= buf.size()) return e;
    buf.assign(got, '\0');
  }
  return e;
}

DWORD OpenEntry(const std::string& path, std::unique_ptr<platform::File>* out) {
  platform::OpenOptions o;
  o.disposition = platform::Disposition::kOpenExisting;
  o.access = platform::kAccessNone;
  o.allow_directory = true;
  // The open itself refuses a link in the last component, so what it opened is the entry
  // that was at path at that moment: no second look at the path is needed.
  o.no_follow = true;
  std::unique_ptr<platform::File> file;
  DWORD e = platform::File::Open(std::string_view(path), platform::PathKind::kFileName, o, &file);
  if (e != ERROR_SUCCESS) return e;
  *out = std::move(file);
  return ERROR_SUCCESS;
}

}  // namespace native

namespace {

using native::FromWin32;
using platform::File;

constexpr uint32_t kNativeIoMark = 0x4E494F46;  // "NIOF"

// ---- Sharing among the native IOs of one file ----

enum class Role { kNone, kReader, kWriter };

Role RoleOf(tDWORD access) {
  if (access & ACCESS_WRITE) return Role::kWriter;
  if (access & ACCESS_READ) return Role::kReader;
  return Role::kNone;
}

// Who holds each file (device and inode) open for data, process-wide. The mutex is also
// held across an open, so that the check before it and the registration after it see the
// same holders.
class ShareTable {
 public:
  using Key = std::pair<uint64_t, uint64_t>;

  std::mutex& mu() { return mu_; }

  // Moves one holder of key from role `from` to role `to`; false (and nothing changed) when
  // `to` conflicts with the other holders. mu() held.
  bool Move(const Key& key, Role from, Role to) {
    Counts& c = counts_[key];
    Counts others = c;
    Drop(&others, from);
    bool ok = to == Role::kNone || (to == Role::kReader && others.writers == 0) ||
              (to == Role::kWriter && others.writers == 0 && others.readers == 0);
    if (ok) {
      c = others;
      Add(&c, to);
    }
    if (c.readers == 0 && c.writers == 0) counts_.erase(key);
    return ok;
  }
  // Whether a new holder of role could join now. mu() held.
  bool Allows(const Key& key, Role role) {
    auto it = counts_.find(key);
    if (it == counts_.end() || role == Role::kNone) return true;
    if (role == Role::kWriter) return it->second.readers == 0 && it->second.writers == 0;
    return it->second.writers == 0;
  }

 private:
  struct Counts {
    int readers = 0;
    int writers = 0;
  };
  static void Add(Counts* c, Role r) {
    if (r == Role::kReader) ++c->readers;
    if (r == Role::kWriter) ++c->writers;
  }
  static void Drop(Counts* c, Role r) {
    if (r == Role::kReader && c->readers > 0) --c->readers;
    if (r == Role::kWriter && c->writers > 0) --c->writers;
  }
  std::mutex mu_;
  std::map<Key, Counts> counts_;
};

ShareTable& Shares() {
  static ShareTable* table = new ShareTable();  // never destroyed: IOs may outlive statics
  return *table;
}

// ---- Replacements in progress ----

// The files being replaced by an open IO (mode 7 on an existing file): target path ->
// temporary path. A stream opened on the target's name while it is replaced is a stream of
// the new file. Process-wide, like the share table.
class PendingReplacements {
 public:
  void Add(const std::string& target, const std::string& temp) {
    std::lock_guard<std::mutex> g(mu_);
    map_[target].push_back(temp);
  }
  void Remove(const std::string& target, const std::string& temp) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(target);
    if (it == map_.end()) return;
    auto& temps = it->second;
    temps.erase(std::remove(temps.begin(), temps.end(), temp), temps.end());
    if (temps.empty()) map_.erase(it);
  }
  // The temporary path of the latest replacement of target; false when there is none.
  bool Find(const std::string& target, std::string* temp) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(target);
    if (it == map_.end() || it->second.empty()) return false;
    *temp = it->second.back();
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> map_;
};

PendingReplacements& Pending() {
  static PendingReplacements* table = new PendingReplacements();  // never destroyed
  return *table;
}

std::atomic<unsigned> g_temp_counter{0};
std::atomic<pid_t> g_pid{0};

// The process's id, asked of the system once (a child made by fork asks again): every new
// file of a store is made under a temporary name that carries it.
pid_t ProcessId() {
  static std::once_flag forget_in_child;
  std::call_once(forget_in_child, [] { pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); }); });
  pid_t pid = g_pid.load();
  if (pid == 0) {
    pid = ::getpid();
    g_pid.store(pid);
  }
  return pid;
}

// A new temporary path in folder.
std::string TemporaryPath(const std::string& folder) {
  return native::JoinPath(folder, std::string(native::kTemporaryPrefix) +
                                      std::to_string(ProcessId()) + "-" +
                                      std::to_string(g_temp_counter.fetch_add(1)));
}

// ---- The object ----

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
  std::unique_ptr<File> file;
  native::BufferedData data;
  bool stream = false;         // opened on a stream path
  bool write_through = false;  // a stream kept in memory by the xattr store
  bool shared = false;         // registered in the share table under key
  ShareTable::Key key{0, 0};
  bool sync_folder = false;  // created here: the first Flush syncs its folder too
  bool batched = false;      // a container of the open durability batch (native_batch.h):
                             // Flush does not wait for the disk
  std::string opened;        // the path the file was opened at (the temporary one when
                             // replacing, the redirected one for a stream of it)
  std::string temp;          // replacing: the new file's temporary path, else empty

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
  }
};

extern const IoTable kNativeIoTable;

tERROR Enter(const char* op, hOBJECT io, NativeIoState** out) {
  return builtin::Enter(op, io, &kNativeIoTable, kNativeIoMark, out);
}

NativeIoState* StateOf(hOBJECT io) { return builtin::StateOf<NativeIoState>(io, kNativeIoMark); }

// Sends one notification of class msgcls_IO_NOTIFY; its answer is not looked at.
void Notify(hOBJECT io, tDWORD id) { MsgSend(io, msgcls_IO_NOTIFY, id, nullptr, nullptr, 0); }

// Whether the IO's parent is a stream enumerator (the name is then a stream path). A parent
// that cannot be looked at fails the open: taken for "no enumerator", a stream's path
// would be opened as a file of that name beside the file.
tERROR ParentIsStreamEnumerator(hOBJECT io, bool* stream) {
  *stream = false;
  hOBJECT parent = ObjGetParent(io, 0);
  if (parent == nullptr) return ERR_UNEXPECTED;  // every IO has one, the root at least
  tERROR e = ObjCheck(io, parent, IID_OBJPTR, PID_NTFS_STREAM_ENUM);
  if (e == ERR_UNSUPPORTED_INTERFACE || e == ERR_NOT_MATCHED) return errOK;
  if (HV_FAILED(e)) return e;
  *stream = true;
  return errOK;
}

// The platform disposition of an open mode's low three bits; false for 0 and 4.
bool DispositionOf(tDWORD open_mode, platform::Disposition* out) {
  switch (open_mode & OPEN_DISPOSITION_MASK) {
    case 1: *out = platform::Disposition::kOpenExisting; return true;
    case 2:
    case 6: *out = platform::Disposition::kCreateNew; return true;
    case 3: *out = platform::Disposition::kOpenAlways; return true;
    case 5: *out = platform::Disposition::kTruncateExisting; return true;
    case 7: *out = platform::Disposition::kCreateAlways; return true;
    default: return false;
  }
}

ShareTable::Key KeyOf(const File& file) {
  dev_t dev = 0;
  ino_t ino = 0;
  native::FileIdentity(file, &dev, &ino);
  return {static_cast<uint64_t>(dev), static_cast<uint64_t>(ino)};
}

// The access a file is opened with for an IO's access: the same, except that a stream
// written through (ChangeData) must also be read, to put its value back after a failure.
uint32_t GrantFor(tDWORD access, bool write_through) {
  uint32_t a = access & ACCESS_READ_WRITE;
  return write_through && (a & ACCESS_WRITE) ? platform::kAccessReadWrite : a;
}

// Whether the path's last component is the open file itself, not a symbolic link to it.
bool EntryIsFile(const std::string& path, const File& file) {
  struct stat st;
  dev_t dev;
  ino_t ino;
  return native::SysFstatat(path.c_str(), &st, false) == 0 &&
         native::FileIdentity(file, &dev, &ino) && st.st_dev == dev && st.st_ino == ino;
}

// The share table's entry of a container's new file, made before the file gets its name:
// from that moment another IO may open it (a recount looking at a hidden file), and must
// find it held. The share table's lock is taken for the change only, unless held already.
class CreateClaim {
 public:
  CreateClaim(Role role, std::unique_lock<std::mutex>* share_lock)
      : role_(role), lock_(share_lock) {}
  ~CreateClaim() { Release(); }
  CreateClaim(const CreateClaim&) = delete;
  CreateClaim& operator=(const CreateClaim&) = delete;

  // Registers the new file (nobody else can hold it yet: it has no name, or a temporary one).
  void Claim(const File& file) {
    if (role_ == Role::kNone) return;
    key_ = KeyOf(file);
    Change(Role::kNone, role_);
    claimed_ = true;
  }
  // Keeps the entry for the IO that opened the file: the caller now owns it.
  void Keep() { claimed_ = false; }
  bool claimed() const { return claimed_; }
  const ShareTable::Key& key() const { return key_; }

 private:
  void Release() {
    if (claimed_) Change(role_, Role::kNone);
    claimed_ = false;
  }
  void Change(Role from, Role to) {
    if (lock_->owns_lock()) {
      Shares().Move(key_, from, to);
    } else {
      std::lock_guard<std::mutex> g(*lock_->mutex());
      Shares().Move(key_, from, to);
    }
  }

  Role role_;
  std::unique_lock<std::mutex>* lock_;
  ShareTable::Key key_{0, 0};
  bool claimed_ = false;
};

// Makes a container's new file at abs hidden from the start (see "Containers" at the top),
// registered in the share table through claim before anyone can reach it: a file without a
// name, given the attribute and then its name, where the file system makes such files;
// elsewhere a file made under a temporary name, linked to abs and unlinked from the
// temporary name (three changes of the folder instead of one).
DWORD CreateHidden(const std::string& abs, const platform::OpenOptions& o, CreateClaim* claim,
                   std::unique_ptr<File>* out) {
  std::string folder, name;
  native::SplitPath(abs, &folder, &name);
  {
    std::unique_ptr<File> unnamed;
    DWORD e = File::CreateUnnamed(folder, o, &unnamed);
    if (e == ERROR_SUCCESS) e = unnamed->SetAttributes(FILE_ATTRIBUTE_HIDDEN);
    if (e == ERROR_SUCCESS) {
      claim->Claim(*unnamed);
      e = unnamed->Link(abs);
    }
    if (e == ERROR_SUCCESS) {
      // A new file never inherits streams a store kept beside an older one of the same name.
      platform::CurrentStore().Forget(abs);
      *out = std::move(unnamed);
      return ERROR_SUCCESS;
    }
    if (e != ERROR_NOT_SUPPORTED) return e;  // an unnamed file goes at its close
  }
  platform::OpenOptions create = o;
  create.disposition = platform::Disposition::kCreateNew;
  std::unique_ptr<File> file;
  std::string temp;
  DWORD e = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 16 && e == ERROR_FILE_EXISTS; ++attempt) {
    temp = TemporaryPath(folder);
    e = File::Open(std::string_view(temp), platform::PathKind::kFileName, create, &file);
  }
  if (e != ERROR_SUCCESS) return e;
  auto drop = [&](DWORD why) {
    file->SetDeleteOnClose(true);  // at whatever name the file has now
    file->Close();
    return why;
  };
  if (DWORD r = file->SetAttributes(FILE_ATTRIBUTE_HIDDEN); r != ERROR_SUCCESS) return drop(r);
  claim->Claim(*file);
  if (native::SysLink(temp.c_str(), abs.c_str()) != 0) {
    int err = errno;
    return drop(err == EEXIST ? ERROR_FILE_EXISTS : platform::PathErrorFromErrno(err, abs.c_str()));
  }
  // The file has its name; from here on the open file is known by it.
  file->state()->path = abs;
  if (native::SysUnlink(temp.c_str()) != 0) {
    DWORD r = platform::PathErrorFromErrno(errno, temp.c_str());
    drop(r);                          // the name goes again
    native::SysUnlink(temp.c_str());  // and the temporary one, if it can (listings skip it)
    return r;
  }
  // A new file never inherits streams a store kept beside an older one of the same name.
  platform::CurrentStore().Forget(abs);
  *out = std::move(file);
  return ERROR_SUCCESS;
}

// Whether a disposition creates a file that is missing.
bool CreatesWhenMissing(platform::Disposition how) {
  return how == platform::Disposition::kCreateNew || how == platform::Disposition::kCreateAlways ||
         how == platform::Disposition::kOpenAlways;
}

// Opens the file for ObjectInitDone. s->mu held.
tERROR Open(NativeIoState* s, bool stream) {
  platform::Disposition how;
  if (!DispositionOf(s->open_mode, &how)) return ERR_INVALID_PARAMETER;
  if (s->full.empty()) return ERR_INVALID_PARAMETER;
  std::string abs;
  if (DWORD e = native::MakeAbsolute(s->full, &abs); e != ERROR_SUCCESS) return s->Fail(e);
  bool write_through = stream && platform::GetStreamStore() == platform::StreamStoreKind::kXattr;
  platform::OpenOptions o;
  o.disposition = how;
  o.access = GrantFor(s->access, write_through);
  Role role = stream ? Role::kNone : RoleOf(s->access);

  std::unique_ptr<File> file;
  ShareTable& shares = Shares();
  std::unique_lock<std::mutex> share_lock(shares.mu(), std::defer_lock);
  const bool empties = how == platform::Disposition::kTruncateExisting ||
                       how == platform::Disposition::kCreateAlways;
  // A container's new file registers itself before it gets its name (CreateClaim).
  const bool container_create =
      !stream && s->container_flag && how == platform::Disposition::kCreateNew;
  if (role != Role::kNone && (empties || (CreatesWhenMissing(how) && !container_create))) {
    // An open that empties or makes a file holds the table until the file is registered:
    // a file another IO holds is refused before it could be emptied, and no IO gets hold of
    // a new file before its maker. An open of an existing file leaves it as it was, and the
    // check after it (on the opened file's own identity) refuses it then, without keeping
    // other opens waiting meanwhile.
    share_lock.lock();
    struct stat st;
    if (empties && native::SysFstatat(abs.c_str(), &st, true) == 0 &&
        !shares.Allows({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                       role)) {
      return s->Fail(ERROR_SHARING_VIOLATION);
    }
  }
  std::string opened = abs;
  std::string temp;
  if (stream) {
    // A stream of a file being replaced is a stream of its new version.
    platform::StreamPath sp = platform::SplitStreamPath(abs);
    std::string pending;
    if (sp.has_stream && Pending().Find(sp.file, &pending)) opened = pending + ":" + sp.stream;
  } else if ((s->open_mode & OPEN_DISPOSITION_MASK) == OPEN_CREATE_ALWAYS) {
    struct stat st;
    if (native::SysFstatat(abs.c_str(), &st, false) == 0) {
      if (S_ISLNK(st.st_mode)) return s->Fail(ERROR_CANT_RESOLVE_FILENAME);
      if (!S_ISREG(st.st_mode)) return s->Fail(ERROR_ACCESS_DENIED);
      // The old file stays as it is until the close; the new one is built beside it.
      std::string folder, name;
      native::SplitPath(abs, &folder, &name);
      o.disposition = platform::Disposition::kCreateNew;
      DWORD e = ERROR_FILE_EXISTS;
      for (int attempt = 0; attempt < 16 && e == ERROR_FILE_EXISTS; ++attempt) {
        temp = TemporaryPath(folder);
        e = File::Open(std::string_view(temp), platform::PathKind::kFileName, o, &file);
      }
      if (e != ERROR_SUCCESS) return s->Fail(e);
      // The new version starts with the old one's owner (as far as the process may) and
      // permission bits, never wider ones, until a security descriptor says otherwise.
      if (const std::shared_ptr<platform::FileState>& fs = file->state()) {
        platform::syscalls().fchown(fs->fd, st.st_uid, st.st_gid);
        platform::syscalls().fchmod(fs->fd, (st.st_mode & 0777) | S_IWUSR);  // the writer needs it
      }
      opened = temp;
    } else if (errno != ENOENT) {
      return s->Fail(platform::PathErrorFromErrno(errno, abs.c_str()));
    }
  }
  bool hidden_create = false;
  CreateClaim claim(role, &share_lock);  // released on every failure below
  if (!file && container_create) {
    // The name is taken only at the end, and only when it is free: no look at it first.
    if (DWORD e = CreateHidden(abs, o, &claim, &file); e != ERROR_SUCCESS) return s->Fail(e);
    hidden_create = true;
  } else if (!file && !stream && s->container_flag && CreatesWhenMissing(how)) {
    struct stat st;
    if (native::SysFstatat(abs.c_str(), &st, false) == 0) {
      if (how == platform::Disposition::kCreateNew) return s->Fail(ERROR_FILE_EXISTS);
    } else if (errno != ENOENT) {
      return s->Fail(platform::PathErrorFromErrno(errno, abs.c_str()));
    } else if (DWORD e = CreateHidden(abs, o, &claim, &file); e != ERROR_SUCCESS) {
      return s->Fail(e);
    } else {
      hidden_create = true;
    }
  }
  if (!file) {
    DWORD e = File::Open(std::string_view(opened),
                         stream ? platform::PathKind::kStreamPath : platform::PathKind::kFileName,
                         o, &file);
    if (e != ERROR_SUCCESS) return s->Fail(e);
  }
  // A file this open created got its name exclusively (never through a link), so only an
  // existing one is looked at again.
  if ((o.access & platform::kAccessWrite) && !file->created() &&
      !EntryIsFile(file->file_path(), *file)) {
    file->Close();  // reached through a link: read only
    return s->Fail(ERROR_CANT_RESOLVE_FILENAME);
  }
  if (claim.claimed()) {
    s->shared = true;
    s->key = claim.key();
    claim.Keep();
  } else if (role != Role::kNone) {
    if (!share_lock.owns_lock()) share_lock.lock();
    ShareTable::Key key = KeyOf(*file);
    if (!shares.Move(key, Role::kNone, role)) {
      // Another file was put at the path between the check and the open, and it is held.
      if (file->created()) file->SetDeleteOnClose(true);
      file->Close();
      return s->Fail(ERROR_SHARING_VIOLATION);
    }
    s->shared = true;
    s->key = key;
  }
  s->stream = stream;
  s->write_through = write_through;
  s->sync_folder = file->created() && !stream;
  if (hidden_create) {
    dev_t dev;
    ino_t ino;
    s->batched = native::FileIdentity(*file, &dev, &ino) && native::AddToBatch(dev, ino, abs);
  }
  s->granted = o.access;
  s->file = std::move(file);
  s->AttachData();
  // A file made by this open is empty: its writer need not ask its size.
  if (s->sync_folder) s->data.SetKnownSize(0);
  s->full = abs;
  s->opened = opened;
  s->temp = temp;
  if (!temp.empty()) Pending().Add(abs, temp);
  native::SplitPath(abs, &s->path, &s->name);
  return errOK;
}

// Puts the new version of a replaced file in place at close (see "Replacing" at the top):
// durable first, then renamed over the target with its streams, then the folder synced.
// On failure the new file is removed (at its temporary name only) and the old file stays.
// s->mu held; the file is closed afterwards in any case.
DWORD CommitReplacement(NativeIoState* s) {
  const std::shared_ptr<platform::FileState>& fs = s->file->state();
  DWORD e = ERROR_SUCCESS;
  if (DWORD r = s->file->Flush(); r != ERROR_SUCCESS) e = r;
  if (e == ERROR_SUCCESS && fs && native::SysFsync(fs->fd) != 0)
    e = platform::Win32ErrorFromErrno(errno);
  if (e == ERROR_SUCCESS) {
    // The temporary name must still be the open file: nobody put another file there.
    if (!EntryIsFile(s->temp, *s->file)) e = ERROR_FILE_NOT_FOUND;
  }
  if (e == ERROR_SUCCESS) e = platform::MoveFilePath(s->temp, s->full, true, false);
  if (e != ERROR_SUCCESS) {
    s->file->SetDeleteOnClose(true);
    return e;
  }
  // The new file is in place and its data durable. If the folder cannot be synced now, a
  // crash may bring the old entry back, which loses nothing: report the replacement, since
  // a failure here would claim that the old file is still there.
  native::SyncFolder(s->path);
  return ERROR_SUCCESS;
}

// Gives the open IO new access, nothing being held back. s->mu held.
tERROR ChangeAccessNow(NativeIoState* s, tDWORD access) {
  ShareTable& shares = Shares();
  std::unique_lock<std::mutex> share_lock(shares.mu(), std::defer_lock);
  Role from = s->shared ? RoleOf(s->access) : Role::kNone;
  Role to = s->stream ? Role::kNone : RoleOf(access);
  if (from != Role::kNone || to != Role::kNone) {
    share_lock.lock();
    ShareTable::Key key = s->shared ? s->key : KeyOf(*s->file);
    if (!shares.Move(key, from, to)) return s->Fail(ERROR_SHARING_VIOLATION);
    s->key = key;
    s->shared = to != Role::kNone;
  }
  if ((access & ~s->granted) == 0) {
    s->access = access;  // less (or already granted) access: no reopen
    return errOK;
  }
  // More access: the same file opened again by its path.
  platform::OpenOptions o;
  o.disposition = platform::Disposition::kOpenExisting;
  o.access = GrantFor(access, s->write_through);
  std::unique_ptr<File> file;
  DWORD e = File::Open(std::string_view(s->opened),
                       s->stream ? platform::PathKind::kStreamPath : platform::PathKind::kFileName,
                       o, &file);
  if (e == ERROR_SUCCESS) {
    dev_t d0, d1;
    ino_t i0, i1;
    if (!native::FileIdentity(*s->file, &d0, &i0) || !native::FileIdentity(*file, &d1, &i1) ||
        d0 != d1 || i0 != i1) {
      file.reset();
      e = ERROR_FILE_NOT_FOUND;  // the path leads elsewhere now
    } else if ((o.access & platform::kAccessWrite) && !EntryIsFile(file->file_path(), *file)) {
      file.reset();
      e = ERROR_CANT_RESOLVE_FILENAME;  // reached through a link: read only
    }
  }
  if (e != ERROR_SUCCESS) {
    if (from != Role::kNone || to != Role::kNone) {
      shares.Move(s->key, to, from);  // back as it was; cannot conflict
      s->shared = from != Role::kNone;
    }
    return s->Fail(e);
  }
  s->file->Close();
  s->file = std::move(file);
  s->access = access;
  s->granted = o.access;
  return errOK;
}

// Gives the open IO new access (PROP_ACCESS_MODE on an open IO). s->mu held.
tERROR ChangeAccess(NativeIoState* s, tDWORD access) {
  if (access == s->access) return errOK;
  // Whatever is held back goes to the file it was written to, before anything changes.
  if (DWORD r = s->data.Drain(); r != ERROR_SUCCESS) return s->Fail(r);
  tERROR e = ChangeAccessNow(s, access);
  s->AttachData();
  return e;
}

// A change of the data under write-through (see the top of the file): for a stream kept in
// extended attributes, change() alters the value in memory, which is then stored whole; when
// it cannot be stored the value in memory is put back, so the IO keeps showing what is
// stored. Other files are changed in place. s->mu held.
template <typename Change>
DWORD ChangeData(NativeIoState* s, Change&& change) {
  if (!s->write_through) return change();
  uint64_t size = 0;
  if (DWORD e = s->file->GetSize(&size); e != ERROR_SUCCESS) return e;
  std::string before(size, '\0');
  size_t got = 0;
  if (DWORD e = s->file->Read(0, before.data(), before.size(), &got); e != ERROR_SUCCESS) return e;
  DWORD e = change();
  if (e == ERROR_SUCCESS) e = s->file->Flush();
  if (e != ERROR_SUCCESS) {
    s->file->SetSize(got);
    s->file->Write(0, before.data(), got);
  }
  return e;
}

// ---- The IO interface (slot order) ----

// 0: reads up to size bytes at pos.
tERROR SeekRead(hOBJECT io, tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size) {
  return builtin::Guard([&]() -> tERROR {
    if (out_count != nullptr) *out_count = 0;
    NativeIoState* s;
    tERROR e = Enter("SeekRead", io, &s);
    if (HV_FAILED(e)) return e;
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->file) return ERR_NOT_INITIALIZED;
    if (!(s->access & ACCESS_READ)) return ERR_ACCESS_DENIED;
    if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
    size_t got = 0;
    if (DWORD r = s->data.Read(pos, buffer, size, &got); r != ERROR_SUCCESS) return s->Fail(r);
    if (out_count != nullptr) *out_count = static_cast<tDWORD>(got);
    return got < size ? WARN_EOF : errOK;
  });
}

// 1: writes size bytes at pos, all or nothing reported.
tERROR SeekWrite(hOBJECT io, tDWORD* out_count, tQWORD pos, const void* buffer, tDWORD size) {
  return builtin::Guard([&]() -> tERROR {
    if (out_count != nullptr) *out_count = 0;
    NativeIoState* s;
    tERROR e = Enter("SeekWrite", io, &s);
    if (HV_FAILED(e)) return e;
    bool grew = false;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (!s->file) return ERR_NOT_INITIALIZED;
      if (!(s->access & ACCESS_WRITE)) return ERR_ACCESS_DENIED;
      if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
      if (size == 0) return errOK;
      uint64_t before = 0;
      if (DWORD r = s->data.GetSize(&before); r != ERROR_SUCCESS) return s->Fail(r);
      DWORD r = ChangeData(s, [&] { return s->data.Write(pos, buffer, size); });
      if (r != ERROR_SUCCESS) return s->Fail(r);
      grew = pos + size > before;
      if (out_count != nullptr) *out_count = size;
    }
    Notify(io, msg_IO_NOTIFY_WRITTEN);
    if (grew) Notify(io, msg_IO_NOTIFY_SIZE);
    return errOK;
  });
}

// 2: the size of the data; every size kind gives it.
tERROR GetSize(hOBJECT io, tQWORD* out_size, tDWORD /*kind*/) {
  return builtin::Guard([&]() -> tERROR {
    NativeIoState* s;
    tERROR e = Enter("GetSize", io, &s);
    if (HV_FAILED(e)) return e;
    if (out_size == nullptr) return ERR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->file) return ERR_NOT_INITIALIZED;
    uint64_t size = 0;
    if (DWORD r = s->data.GetSize(&size); r != ERROR_SUCCESS) return s->Fail(r);
    *out_size = size;
    return errOK;
  });
}

// 3: cuts or grows the data (with zeros).
tERROR SetSize(hOBJECT io, tQWORD size) {
  return builtin::Guard([&]() -> tERROR {
    NativeIoState* s;
    tERROR e = Enter("SetSize", io, &s);
    if (HV_FAILED(e)) return e;
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (!s->file) return ERR_NOT_INITIALIZED;
      if (!(s->access & ACCESS_WRITE)) return ERR_ACCESS_DENIED;
      uint64_t before = 0;
      if (DWORD r = s->data.GetSize(&before); r != ERROR_SUCCESS) return s->Fail(r);
      DWORD r = ChangeData(s, [&] { return s->data.SetSize(size); });
      if (r != ERROR_SUCCESS) return s->Fail(r);
      changed = before != size;
    }
    if (changed) Notify(io, msg_IO_NOTIFY_SIZE);
    return errOK;
  });
}

// 4: makes what was written durable.
tERROR Flush(hOBJECT io) {
  return builtin::Guard([&]() -> tERROR {
    NativeIoState* s;
    tERROR e = Enter("Flush", io, &s);
    if (HV_FAILED(e)) return e;
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->file) return ERR_NOT_INITIALIZED;
    if (DWORD r = s->data.Drain(); r != ERROR_SUCCESS) return s->Fail(r);
    if (s->batched) return errOK;  // the batch's commit makes it durable
    if (DWORD r = s->file->Flush(); r != ERROR_SUCCESS) return s->Fail(r);
    if (s->sync_folder) {
      if (DWORD r = native::SyncFolder(s->path); r != ERROR_SUCCESS) return s->Fail(r);
      s->sync_folder = false;
    }
    return errOK;
  });
}

// ---- Properties ----

tERROR GetTime(NativeIoState* s, tPROPID prop, tDWORD* out_size, void* buffer, tDWORD size) {
  platform::FileTimes t;
  // Only the creation time needs the attribute record; the others come from one status call.
  if (DWORD r = s->file->GetTimes(&t, prop == PROP_CREATION_TIME); r != ERROR_SUCCESS)
    return s->Fail(r);
  uint64_t v = prop == PROP_CREATION_TIME     ? t.creation
               : prop == PROP_LAST_WRITE_TIME ? t.last_write
                                              : t.last_access;
  return native::PutValue<uint64_t>(v, out_size, buffer, size);
}

tERROR GetProp(hOBJECT io, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size) {
  return builtin::Guard([&]() -> tERROR {
    tDWORD local = 0;
    if (out_size == nullptr) out_size = &local;
    *out_size = 0;
    NativeIoState* s = StateOf(io);
    if (s == nullptr) return ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(s->mu);
    switch (prop) {
      case PROP_NAME: return native::PutText(s->name, out_size, buffer, size);
      case PROP_PATH: return native::PutText(s->path, out_size, buffer, size);
      case PROP_FULL_NAME: return native::PutText(s->full, out_size, buffer, size);
      case PROP_OPEN_MODE: return native::PutValue<tDWORD>(s->open_mode, out_size, buffer, size);
      case PROP_ACCESS_MODE: return native::PutValue<tDWORD>(s->access, out_size, buffer, size);
      case pgOBJECT_DELETE_ON_CLOSE:
        return native::PutValue<tDWORD>(s->delete_on_close ? 1 : 0, out_size, buffer, size);
      case PROP_NATIVE_CONTAINER_FLAG:
        return native::PutValue<tDWORD>(s->container_flag, out_size, buffer, size);
      case PROP_NATIVE_RESTORE_FLAG:
        return native::PutValue<tDWORD>(s->restore_flag, out_size, buffer, size);
      case PROP_NATIVE_ERROR:
        return native::PutValue<tDWORD>(s->native_error, out_size, buffer, size);
      case PROP_NATIVE_BASE_OBJECT: return ERR_PROPERTY_NOT_FOUND;
      default: break;
    }
    if (!s->file) return ERR_NOT_INITIALIZED;
    // What the file tells (times, its handle for queries) includes every write made so far.
    if (prop != PROP_SIZE_Q && prop != PROP_SIZE) {
      if (DWORD r = s->data.Drain(); r != ERROR_SUCCESS) return s->Fail(r);
    }
    switch (prop) {
      case PROP_ATTRIBUTES:
      case PROP_NATIVE_ATTRIBUTES: {
        DWORD a = 0;
        if (buffer == nullptr) return native::PutValue<tDWORD>(0, out_size, buffer, size);
        if (DWORD r = s->file->GetAttributes(&a); r != ERROR_SUCCESS) return s->Fail(r);
        dev_t dev;
        ino_t ino;
        if (native::FileIdentity(*s->file, &dev, &ino)) native::AttributesSeenInBatch(dev, ino, &a);
        return native::PutValue<tDWORD>(a, out_size, buffer, size);
      }
      case PROP_CREATION_TIME:
      case PROP_LAST_WRITE_TIME:
      case PROP_LAST_ACCESS_TIME:
        if (buffer == nullptr) return native::PutValue<uint64_t>(0, out_size, buffer, size);
        return GetTime(s, prop, out_size, buffer, size);
      case PROP_SECURITY_DESCRIPTOR: {
        std::string record;
        if (DWORD r = s->file->GetSecurity(&record); r != ERROR_SUCCESS) return s->Fail(r);
        return native::PutBytes(record.data(), record.size(), out_size, buffer, size);
      }
      case PROP_NATIVE_HANDLE: {
        HANDLE h = s->file->NativeHandle();
        if (h == INVALID_HANDLE_VALUE) return s->Fail(ERROR_NOT_ENOUGH_MEMORY);
        return native::PutBytes(&h, sizeof(h), out_size, buffer, size);
      }
      case PROP_SIZE_Q:
      case PROP_SIZE: {
        uint64_t n = 0;
        if (DWORD r = s->data.GetSize(&n); r != ERROR_SUCCESS) return s->Fail(r);
        if (prop == PROP_SIZE_Q) return native::PutValue<uint64_t>(n, out_size, buffer, size);
        if (n > 0xFFFFFFFFu) return ERR_BUFFER_TOO_SMALL;
        return native::PutValue<tDWORD>(static_cast<tDWORD>(n), out_size, buffer, size);
      }
      default: return ERR_PROPERTY_NOT_FOUND;
    }
  });
}

tERROR SetProp(hOBJECT io, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size) {
  return builtin::Guard([&]() -> tERROR {
    tDWORD local = 0;
    if (out_size == nullptr) out_size = &local;
    *out_size = 0;
    NativeIoState* s = StateOf(io);
    if (s == nullptr) return ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(s->mu);
    switch (prop) {
      case PROP_NAME:
      case PROP_PATH:
      case PROP_FULL_NAME: {
        if (s->file) return ERR_READ_ONLY;
        if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
        std::string text = native::TakeText(buffer, size);
        if (prop == PROP_FULL_NAME) {
          s->full = text;
          native::SplitPath(text, &s->path, &s->name);
        } else {
          (prop == PROP_NAME ? s->name : s->path) = std::move(text);
          s->full = native::JoinPath(s->path, s->name);
        }
        *out_size = size;
        return errOK;
      }
      case PROP_OPEN_MODE: {
        if (s->file) return ERR_READ_ONLY;
        return native::TakeValue<tDWORD>(buffer, size, out_size, &s->open_mode);
      }
      case PROP_ACCESS_MODE: {
        tDWORD v = 0;
        if (tERROR e = native::TakeValue<tDWORD>(buffer, size, out_size, &v); HV_FAILED(e))
          return e;
        if (v > ACCESS_READ_WRITE) return ERR_INVALID_PARAMETER;
        if (!s->file) {
          s->access = v;
          return errOK;
        }
        return ChangeAccess(s, v);
      }
      case pgOBJECT_DELETE_ON_CLOSE:
      case PROP_NATIVE_CONTAINER_FLAG:
      case PROP_NATIVE_RESTORE_FLAG: {
        tDWORD v = 0;
        if (tERROR e = native::TakeValue<tDWORD>(buffer, size, out_size, &v); HV_FAILED(e))
          return e;
        if (prop == pgOBJECT_DELETE_ON_CLOSE) s->delete_on_close = v != 0;
        if (prop == PROP_NATIVE_CONTAINER_FLAG) s->container_flag = v != 0;
        if (prop == PROP_NATIVE_RESTORE_FLAG) s->restore_flag = v != 0;
        return errOK;
      }
      default: break;
    }
    if (!s->file) return ERR_NOT_INITIALIZED;
    // Held-back writes go first: written after a time is set, they would change it.
    if (DWORD r = s->data.Drain(); r != ERROR_SUCCESS) return s->Fail(r);
    switch (prop) {
      case PROP_ATTRIBUTES: {
        tDWORD v = 0;
        if (tERROR e = native::TakeValue<tDWORD>(buffer, size, out_size, &v); HV_FAILED(e))
          return e;
        DWORD r = ERROR_SUCCESS;
        if (!native::SetAttributesInBatch(*s->file, v, &r)) r = s->file->SetAttributes(v);
        if (r != ERROR_SUCCESS) return s->Fail(r);
        return errOK;
      }
      case PROP_CREATION_TIME:
      case PROP_LAST_WRITE_TIME:
      case PROP_LAST_ACCESS_TIME: {
        uint64_t v = 0;
        if (tERROR e = native::TakeValue<uint64_t>(buffer, size, out_size, &v); HV_FAILED(e))
          return e;
        DWORD r = s->file->SetTimes(prop == PROP_CREATION_TIME ? &v : nullptr,
                                    prop == PROP_LAST_ACCESS_TIME ? &v : nullptr,
                                    prop == PROP_LAST_WRITE_TIME ? &v : nullptr);
        return r == ERROR_SUCCESS ? errOK : s->Fail(r);
      }
      case PROP_SECURITY_DESCRIPTOR: {
        if (buffer == nullptr) return ERR_INVALID_PARAMETER;
        if (DWORD r = s->file->SetSecurity(buffer, size); r != ERROR_SUCCESS) return s->Fail(r);
        *out_size = size;
        return errOK;
      }
      default: return ERR_READ_ONLY;
    }
  });
}

// ---- Life ----

tERROR ObjectInit(hOBJECT io) { return builtin::InitState<NativeIoState>(io, kNativeIoMark); }

tERROR ObjectInitDone(hOBJECT io) {
  return builtin::Guard([&]() -> tERROR {
    NativeIoState* s = StateOf(io);
    if (s == nullptr) return ERR_NOT_INITIALIZED;
    bool stream = false;
    if (tERROR e = ParentIsStreamEnumerator(io, &stream); HV_FAILED(e)) return e;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->file) return ERR_UNEXPECTED;
    return Open(s, stream);
  });
}

// Removes the file when asked to (a replacement: its new version alone), or puts the new
// version of a replaced file in place, then closes it; the object's state goes. A
// replacement that could not be put in place is reported (the old file stays).
tERROR ObjectClose(hOBJECT io) {
  DWORD failed = ERROR_SUCCESS;
  if (NativeIoState* s = StateOf(io)) {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->file) {
      if (!s->temp.empty()) Pending().Remove(s->full, s->temp);
      // Held-back writes go to the file unless it is being removed; if they cannot be
      // written the close reports it, and a replacement is not put in place.
      if (s->delete_on_close) {
        s->data.Discard();
      } else {
        failed = s->data.Detach();
      }
      s->file->SetDeleteOnClose(s->delete_on_close ||
                                (failed != ERROR_SUCCESS && !s->temp.empty()));
      if (!s->temp.empty() && !s->delete_on_close && failed == ERROR_SUCCESS)
        failed = CommitReplacement(s);
      // A file to remove goes before another IO may take it (one that got in first would
      // find it half gone), but while it is still open: its inode cannot be given to a new
      // file while the share table still names it. A removal that failed is the close's
      // failure: the file is still there.
      DWORD removed = ERROR_SUCCESS;
      if (s->file->state() && s->file->state()->delete_on_close) {
        removed = s->file->Delete();
        s->file->SetDeleteOnClose(false);
        dev_t dev;
        ino_t ino;
        if (removed == ERROR_SUCCESS && s->batched && native::FileIdentity(*s->file, &dev, &ino)) {
          native::DropFromBatch(dev, ino);
        }
      }
      if (failed == ERROR_SUCCESS) failed = removed;
      if (s->shared) {
        std::lock_guard<std::mutex> g(Shares().mu());
        Shares().Move(s->key, RoleOf(s->access), Role::kNone);
        s->shared = false;
      }
      DWORD closed = s->file->Close();
      if (failed == ERROR_SUCCESS) failed = closed;
      s->file.reset();
      if (failed != ERROR_SUCCESS) s->native_error = failed;
    }
  }
  tERROR e = builtin::CloseState<NativeIoState>(io, kNativeIoMark);
  return failed != ERROR_SUCCESS && HV_SUCCEEDED(e) ? FromWin32(failed) : e;
}

const IoTable kNativeIoTable = {
    .SeekRead = SeekRead,
    .SeekWrite = SeekWrite,
    .GetSize = GetSize,
    .SetSize = SetSize,
    .Flush = Flush,
};

// Slots not named stay empty.
const InternalTable kNativeIoInternal = {
    .ObjectInit = ObjectInit, .ObjectInitDone = ObjectInitDone, .ObjectClose = ObjectClose};

constexpr PropertyRow Routine(tPROPID id) { return PropertyRow{id, 0, 0, 0, GetProp, SetProp}; }
constexpr PropertyRow GetOnly(tPROPID id) { return PropertyRow{id, 0, 0, 0, GetProp, nullptr}; }

const PropertyRow kNativeIoRows[] = {
    builtin::ConstRow(PROP_INTERFACE_VERSION, 1),
    builtin::ConstRow(PROP_CODEPAGE, CP_NARROW),
    Routine(PROP_NAME),
    Routine(PROP_PATH),
    Routine(PROP_FULL_NAME),
    Routine(PROP_OPEN_MODE),
    Routine(PROP_ACCESS_MODE),
    Routine(pgOBJECT_DELETE_ON_CLOSE),
    Routine(PROP_ATTRIBUTES),
    GetOnly(PROP_NATIVE_ATTRIBUTES),
    Routine(PROP_CREATION_TIME),
    Routine(PROP_LAST_WRITE_TIME),
    Routine(PROP_LAST_ACCESS_TIME),
    Routine(PROP_SECURITY_DESCRIPTOR),
    GetOnly(PROP_NATIVE_HANDLE),
    GetOnly(PROP_NATIVE_ERROR),
    GetOnly(PROP_SIZE_Q),
    GetOnly(PROP_SIZE),
    Routine(PROP_NATIVE_CONTAINER_FLAG),
    Routine(PROP_NATIVE_RESTORE_FLAG),
    GetOnly(PROP_NATIVE_BASE_OBJECT),
};

}  // namespace

tERROR RegisterNativeIoInterface(hOBJECT root) {
  if (CoreState* core = Core()) native::InstallPlatformHooks(core->options);
  return builtin::RegisterBuiltin(root, IID_IO, PID_NATIVE_IO, &kNativeIoInternal, &kNativeIoTable,
                                  sizeof(IoTable) / sizeof(void*), kNativeIoRows,
                                  sizeof(kNativeIoRows) / sizeof(kNativeIoRows[0]),
                                  sizeof(builtin::StateBlock<NativeIoState>));
}

}  // namespace hv::kernel
