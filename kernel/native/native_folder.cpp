// The native folder enumerator (IID_OBJPTR, PID_NATIVE_IO): walks the entries of one
// folder, in name order, and acts on the current one.
//
// Navigation (PROP_OBJPTR_STATE: 0 none, 1 before the first entry, 2 on an entry, 3 past
// the last):
//   ChangeTo(target)  target is a string object holding a path, or any object whose
//                     PROP_FULL_NAME is one (a native IO, a container, which gives its
//                     file's, another enumerator). A relative path is taken against the
//                     working folder. The path must lead to a regular file or a folder
//                     (ERR_OBJECT_NOT_FOUND when nothing is there); it becomes the current
//                     entry and its folder the enumerator's folder. The mask stays as it
//                     is, so setting PROP_MASK to the entry's name first (as the module's
//                     PositionObjPtrOn does) leaves nothing after it for Next.
//   StepDown()        into the current entry, a folder (ERR_NOT_SUPPORTED for a file,
//                     ERR_OBJECT_NOT_FOUND when it is gone): the enumerator lists it and
//                     stands before its first entry.
//   StepUp()          the folder becomes the current entry, in its own folder
//                     (ERR_OBJECT_NOT_FOUND at "/").
//   Reset(ignored)    reads the folder again and stands before its first entry.
//   Next()            the next entry whose name matches PROP_MASK, past the last
//                     ERR_END_OF_LIST (and then again). Only regular files and folders are
//                     listed, never ".", "..", symbolic links or other kinds, nor, with the
//                     depot stream store, the folders that keep named streams, nor files
//                     still being built under a temporary ".hvcopy-" name. Names are
//                     in the byte order of their bytes, so an index always means the same
//                     entry of an unchanged folder. The folder is read once (by Reset,
//                     StepDown, or the first Next after ChangeTo/StepUp); an entry that is
//                     gone by the time Next reaches it is skipped.
// Without a folder (a fresh enumerator) Reset and Next give ERR_NOT_INITIALIZED.
//
// Mask (PROP_MASK, text, empty by default = every entry): '?' matches one character, '*'
// any run of characters; everything else matches itself, letter case included (Linux names
// are case-sensitive). A character is one well-formed UTF-8 sequence, or one byte of a name
// that is not UTF-8.
//
// The current entry (ERR_NOT_INITIALIZED without one):
//   PROP_NAME, PROP_FULL_NAME     its name, its absolute path
//   PROP_PATH                     the enumerator's folder (also before the first entry)
//   PROP_ATTRIBUTES               get and set, through the entry itself opened without
//                                 following a symbolic link in its place (ERR_ACCESS_DENIED,
//                                 PROP_NATIVE_ERROR 1921, for a link)
//   PROP_SIZE_Q, PROP_SIZE        its size (0 for a folder); PROP_SIZE is
//                                 ERR_BUFFER_TOO_SMALL at 4 GiB or more
//   PROP_NATIVE_ERROR             Win32 error of the last failed call
// After Delete or Rename the enumerator stays where the entry was: its name still reads,
// what needs the file fails with ERR_OBJECT_NOT_FOUND, and Next goes on after it.
// An entry Next or ChangeTo stands on is known by the status that call read of it, as a
// folder listing gives it: its size, kind and permission bits come from that, and its
// attributes from one read of user.DOSATTRIB by path (not following a link), without
// opening it. (ChangeTo to a symbolic link keeps no status: such an entry is looked at
// again each time.) Setting its attributes, CreateIO, Copy, Rename and Delete drop that
// status, so what is done through the enumerator shows at once; a change made by others
// after Next or ChangeTo shows in the bits kept in user.DOSATTRIB at once, and in the size
// and permission bits from the next Next or ChangeTo.
//
// Operations on the current entry (a name without '/' in a target is taken within the
// enumerator's folder):
//   CreateIO(out, name or none, access, open)  a native IO, a child of the enumerator, on
//                     the current entry or on `name` (a string object) in the folder,
//                     opened with these modes (see native_io.h).
//   Copy(target, replace)  the current regular file to the path a string object holds:
//                     its data byte for byte, with its attributes, times, permission bits
//                     and named streams, built under a temporary name beside the target,
//                     made durable (fsync of the copy and then of the folder) and renamed
//                     into place, so a failure leaves no partial target. An existing target
//                     is replaced only with replace, else ERR_ALREADY_EXISTS and it stays
//                     untouched. Names are file names whatever colons they hold. The
//                     platform's CopyFilePath does the copy.
//   Rename(target, replace)  moves the entry (a string's path or an object's
//                     PROP_FULL_NAME), with its named streams, copying across file systems
//                     (the platform's MoveFilePath); ERR_ALREADY_EXISTS without replace when
//                     the target exists. The target's folder is made durable after it.
//   Delete()          removes the entry (a folder only when empty), with its depot streams.
//   Clone(out)        a new enumerator beside this one (same parent) standing where it stands.
//
// One enumerator may be used from several threads; its state is guarded by a mutex that is
// never held while the kernel is called.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "host/abi/abi.h"
#include "kernel/builtin_interfaces.h"
#include "kernel/builtin_object_impl.h"
#include "kernel/kernel_state.h"
#include "kernel/native/native_batch.h"
#include "kernel/native/paths.h"
#include "kernel/native/results.h"
#include "kernel/native/system_calls.h"
#include "platform/copy.h"
#include "platform/dosattrib.h"
#include "platform/paths.h"
#include "platform/utf.h"

namespace hv::kernel {

namespace {

// The names of a folder's entries but "." and "..", in the byte order of their bytes: the
// names side by side in one block, each found by its offset and length, sorted by the
// first eight bytes as a number (a name holds no NUL, so the zeros after a shorter name
// order it first) and then by all of them.
class Listing {
 public:
  size_t size() const { return entries_.size(); }
  std::string_view operator[](size_t i) const {
    return std::string_view(bytes_).substr(entries_[i].begin, entries_[i].length);
  }
  void Add(std::string_view name) {
    uint64_t key = 0;
    for (size_t k = 0; k < 8; ++k) {
      key = (key << 8) | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0u);
    }
    entries_.push_back(Entry{key, bytes_.size(), name.size()});
    bytes_.append(name);
  }
  void Sort() {
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
      if (a.key != b.key) return a.key < b.key;
      return View(a) < View(b);  // string_view compares its bytes as unsigned
    });
  }
  // The index of the first name after `name`.
  size_t UpperBound(std::string_view name) const {
    size_t lo = 0, hi = entries_.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if ((*this)[mid] <= name) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  void Clear() {
    bytes_.clear();
    entries_.clear();
  }

 private:
  struct Entry {
    uint64_t key;
    size_t begin;
    size_t length;
  };
  std::string_view View(const Entry& e) const {
    return std::string_view(bytes_).substr(e.begin, e.length);
  }

  std::string bytes_;
  std::vector<Entry> entries_;
};

// Reads the folder's names into *out (sorted). With kept, *kept becomes a new fd of the
// folder read (O_PATH), or -1 when none could be made, for looking at its entries by name.
DWORD ReadListing(const std::string& folder, Listing* out, int* kept = nullptr) {
  const platform::Syscalls& sc = platform::syscalls();
  int fd = native::SysOpen(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    if (errno == ENOTDIR) return ERROR_DIRECTORY;
    return platform::PathErrorFromErrno(errno, folder.c_str());
  }
  if (int e = native::SysFault("fdopendir")) {
    sc.close(fd);
    return platform::Win32ErrorFromErrno(e);
  }
  DIR* dir = sc.fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    sc.close(fd);
    return platform::Win32ErrorFromErrno(err);
  }
  Listing found;
  DWORD result = ERROR_SUCCESS;
  for (;;) {
    if (int e = native::SysFault("readdir")) {
      result = platform::Win32ErrorFromErrno(e);
      break;
    }
    errno = 0;
    struct dirent* entry = sc.readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = platform::Win32ErrorFromErrno(errno);
      break;
    }
    std::string_view n(entry->d_name);
    if (n != "." && n != "..") found.Add(n);
  }
  int folder_fd = -1;
  if (result == ERROR_SUCCESS && kept != nullptr) {
    folder_fd = sc.openat(dirfd(dir), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  }
  sc.closedir(dir);
  if (result != ERROR_SUCCESS) return result;
  found.Sort();
  *out = std::move(found);
  if (kept != nullptr) *kept = folder_fd;
  return ERROR_SUCCESS;
}

}  // namespace

// ---- Shared with the native IO (system_calls.h) ----

namespace native {

DWORD SyncFolder(const std::string& folder) {
  int fd = SysOpen(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return platform::PathErrorFromErrno(errno, folder.c_str());
  DWORD result = SysFsync(fd) == 0 ? ERROR_SUCCESS : platform::Win32ErrorFromErrno(errno);
  platform::syscalls().close(fd);
  return result;
}

DWORD ListFolder(const std::string& folder, std::vector<std::string>* names) {
  Listing listing;
  if (DWORD e = ReadListing(folder, &listing); e != ERROR_SUCCESS) return e;
  std::vector<std::string> found;
  found.reserve(listing.size());
  for (size_t i = 0; i < listing.size(); ++i) found.emplace_back(listing[i]);
  *names = std::move(found);
  return ERROR_SUCCESS;
}

}  // namespace native

namespace {

using native::FromWin32;
using platform::File;

constexpr uint32_t kFolderMark = 0x4E465054;  // "NFPT"

constexpr tDWORD kStateNone = 0;
constexpr tDWORD kStateBeforeFirst = 1;
constexpr tDWORD kStateOnItem = 2;
constexpr tDWORD kStateAfterLast = 3;

struct FolderState {
  std::mutex mu;
  std::string folder;                // absolute; empty until ChangeTo
  std::string mask;                  // empty: every entry
  std::vector<uint32_t> mask_chars;  // the mask's characters (Characters)
  tDWORD state = kStateNone;
  std::string name, full;  // the current entry (kStateOnItem)
  // The status Next read of the current entry (a regular file or a folder, not a link),
  // while nothing done through the enumerator may have changed it since: its size and
  // kind answer PROP_SIZE_Q / PROP_SIZE and PROP_ATTRIBUTES without a second look, as a
  // listing's entry does. Dropped by anything that moves, changes or hands out the entry.
  bool have_stat = false;
  struct stat entry_stat {};
  // The attributes PROP_ATTRIBUTES last read from the current entry's record (while
  // have_stat), with the count of changes this process had made to the file then
  // (platform::FileChanges): a change of them right after asks no second time while no open
  // of this process changed the file meanwhile. Dropped when the enumerator moves.
  bool have_listed = false;
  DWORD listed_attributes = 0;
  std::string listed_record;  // the record they were read from; empty when it has none
  uint32_t listed_changes = 0;
  bool listed = false;  // names holds the folder's entries
  Listing names;
  size_t next = 0;  // index in names where Next looks first
  DWORD native_error = 0;
  // The folder names was read from, while it is listed (-1 when no fd could be had, and in
  // a clone): its entries are looked at by their names in it, which spares the kernel the
  // walk of the whole path per entry.
  int folder_fd = -1;

  FolderState() = default;
  FolderState(const FolderState&) = delete;
  FolderState& operator=(const FolderState&) = delete;
  ~FolderState() { SetListing(Listing(), -1); }

  tERROR Fail(DWORD e) {
    native_error = e;
    return FromWin32(e);
  }
  // names becomes listing, read through fd (or -1), and the fd kept before is closed.
  void SetListing(Listing listing, int fd) {
    if (folder_fd >= 0) platform::syscalls().close(folder_fd);
    folder_fd = fd;
    names = std::move(listing);
  }
  // Where the entry full (the path of a name of the listing) is reached by a call that
  // takes a folder fd: the kept fd and the name, else AT_FDCWD and the whole path.
  std::pair<int, const char*> At(const std::string& full, size_t name_length) const {
    if (folder_fd < 0 || name_length == 0 || name_length >= full.size())
      return {AT_FDCWD, full.c_str()};
    return {folder_fd, full.c_str() + (full.size() - name_length)};
  }
  void ClearItem() {
    name.clear();
    full.clear();
    have_stat = false;
    have_listed = false;
  }
};

extern const ObjPtrTable kFolderTable;

tERROR Enter(const char* op, hOBJECT ptr, FolderState** out) {
  return builtin::Enter(op, ptr, &kFolderTable, kFolderMark, out);
}

FolderState* StateOf(hOBJECT ptr) { return builtin::StateOf<FolderState>(ptr, kFolderMark); }

// ---- Names ----

// The character of s at byte i, and its length in bytes: each well-formed UTF-8 sequence
// is one character, any other byte one.
inline uint32_t CharacterAt(std::string_view s, size_t i, size_t* length) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {  // the usual case
    *length = 1;
    return b;
  }
  size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  bool ok = len != 0 && i + len <= s.size();
  for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  *length = ok ? len : 1;
  if (!ok) return 0xFFFF0000u | b;  // a stray byte never equals a character
  uint32_t c = 0;
  for (size_t k = 0; k < len; ++k) c = (c << 8) | static_cast<unsigned char>(s[i + k]);
  return c;
}

// The characters of s into *out.
void Characters(std::string_view s, std::vector<uint32_t>* out) {
  out->clear();
  for (size_t i = 0, len = 0; i < s.size(); i += len) out->push_back(CharacterAt(s, i, &len));
}

// Whether name matches the mask of characters m ('?' one character, '*' any run; none:
// every name). The name is read a character at a time where it stands (positions are
// byte offsets): the walk only ever moves forward in it.
bool MaskMatches(const std::vector<uint32_t>& m, std::string_view name) {
  if (m.empty()) return true;
  size_t mi = 0, ni = 0, star = SIZE_MAX, mark = 0;
  while (ni < name.size()) {
    size_t len = 0;
    const uint32_t c = CharacterAt(name, ni, &len);
    if (mi < m.size() && m[mi] != '*' && (m[mi] == '?' || m[mi] == c)) {
      ++mi;
      ni += len;
    } else if (mi < m.size() && m[mi] == '*') {
      star = mi++;
      mark = ni;
    } else if (star != SIZE_MAX) {
      mi = star + 1;
      CharacterAt(name, mark, &len);
      mark += len;
      ni = mark;
    } else {
      return false;
    }
  }
  while (mi < m.size() && m[mi] == '*') ++mi;
  return mi == m.size();
}

// The path of a listed entry (a name without '/') in folder, built in one allocation: the
// same as native::JoinPath.
std::string EntryPath(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path = folder;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

// A target's path: text taken within `folder` unless it is absolute.
std::string WithinFolder(const std::string& folder, const std::string& text) {
  return text.front() == '/' ? text : native::JoinPath(folder, text);
}

// The text of a string object; ERR_UNSUPPORTED_INTERFACE for any other kind of object.
tERROR StringText(hOBJECT str, std::string* out) {
  if (str == nullptr) return ERR_INVALID_PARAMETER;
  if (Lookup(str) == nullptr) return ERR_OBJECT_NOT_FOUND;
  if (HV_FAILED(ObjCheck(str, str, IID_STRING, PID_ANY))) return ERR_UNSUPPORTED_INTERFACE;
  return StringObjectText(str, out) ? errOK : ERR_INVALID_PARAMETER;
}

// Lists folder into s (its names and an fd of it); Next then starts at the first entry.
// s->mu held.
tERROR List(FolderState* s, const std::string& folder) {
  Listing names;
  int fd = -1;
  if (DWORD e = ReadListing(folder, &names, &fd); e != ERROR_SUCCESS) return s->Fail(e);
  s->SetListing(std::move(names), fd);
  s->listed = true;
  s->next = 0;
  return errOK;
}

// Lists the folder into s when it is not listed yet; Next then starts after the current
// entry, or at the first. s->mu held.
tERROR EnsureListed(FolderState* s) {
  if (s->listed) return errOK;
  if (tERROR e = List(s, s->folder); HV_FAILED(e)) return e;
  if (s->state == kStateOnItem) {
    s->next = s->names.UpperBound(s->name);
  }
  return errOK;
}

// The current entry's path, or ERR_NOT_INITIALIZED. The caller is about to act on the
// entry (or on the folder), so the status Next read of it is dropped.
tERROR CurrentEntry(FolderState* s, std::string* full, std::string* folder) {
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->state != kStateOnItem) return ERR_NOT_INITIALIZED;
  s->have_stat = false;
  *full = s->full;
  if (folder != nullptr) *folder = s->folder;
  return errOK;
}

tERROR Failed(FolderState* s, DWORD e) {
  std::lock_guard<std::mutex> lock(s->mu);
  return s->Fail(e);
}

// ---- The ObjPtr interface (slot order) ----

// 0: a native IO on the current entry, or on `name` within the folder.
tERROR CreateIO(hOBJECT ptr, hOBJECT* out, hOBJECT name, tDWORD access, tDWORD open) {
  return builtin::Guard([&]() -> tERROR {
    if (out != nullptr) *out = nullptr;
    FolderState* s;
    tERROR e = Enter("CreateIO", ptr, &s);
    if (HV_FAILED(e)) return e;
    if (out == nullptr) return ERR_INVALID_PARAMETER;
    std::string path;
    if (name == nullptr) {
      if (tERROR r = CurrentEntry(s, &path, nullptr); HV_FAILED(r)) return r;
    } else {
      std::string text;
      if (tERROR r = StringText(name, &text); HV_FAILED(r)) return r;
      if (text.empty() || text.find('/') != std::string::npos) return ERR_INVALID_PARAMETER;
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->folder.empty()) return ERR_NOT_INITIALIZED;
      s->have_stat = false;  // the name may be the current entry's, and the IO may write it
      path = native::JoinPath(s->folder, text);
    }
    hOBJECT io = nullptr;
    e = ObjCreate(ptr, &io, IID_IO, PID_NATIVE_IO, 0);
    if (HV_FAILED(e)) return e;
    e = PropSetStr(io, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW);
    if (HV_SUCCEEDED(e)) e = PropSetDword(io, PROP_ACCESS_MODE, access);
    if (HV_SUCCEEDED(e)) e = PropSetDword(io, PROP_OPEN_MODE, open);
    if (HV_SUCCEEDED(e)) e = ObjCreateDone(io);
    if (HV_FAILED(e)) {
      ObjClose(io);
      return e;
    }
    *out = io;
    return errOK;
  });
}

// 1: copies the current file to the path a string object holds.
tERROR Copy(hOBJECT ptr, hOBJECT target, tBOOL replace) {
  return builtin::Guard([&]() -> tERROR {
    FolderState* s;
    tERROR e = Enter("Copy", ptr, &s);
    if (HV_FAILED(e)) return e;
    std::string from, folder, text;
    if (tERROR r = CurrentEntry(s, &from, &folder); HV_FAILED(r)) return r;
    if (tERROR r = StringText(target, &text); HV_FAILED(r)) return r;
    if (text.empty()) return ERR_INVALID_PARAMETER;
    struct stat st;
    if (native::SysFstatat(from.c_str(), &st, false) != 0) {
      return Failed(s, platform::PathErrorFromErrno(errno, from.c_str()));
    }
    if (S_ISLNK(st.st_mode)) return Failed(s, ERROR_CANT_RESOLVE_FILENAME);
    if (S_ISDIR(st.st_mode)) return ERR_NOT_SUPPORTED;
    // The platform's copy takes the names as file names (colons and all) and brings the
    // data, streams, attributes, permission bits and times along; the folder is synced after.
    const std::string to = WithinFolder(folder, text);
    if (DWORD r = platform::CopyFilePath(from, to, /*fail_if_exists=*/replace == 0,
                                         /*security=*/false);
        r != ERROR_SUCCESS) {
      return Failed(s, r);
    }
    if (DWORD r = native::SyncFolder(platform::FolderOf(to)); r != ERROR_SUCCESS)
      return Failed(s, r);
    return errOK;
  });
}

// 2: moves the current entry to a string's path or an object's PROP_FULL_NAME.
tERROR Rename(hOBJECT ptr, hOBJECT target, tBOOL replace) {
  return builtin::Guard([&]() -> tERROR {
    FolderState* s;
    tERROR e = Enter("Rename", ptr, &s);
    if (HV_FAILED(e)) return e;
    std::string from, folder, text;
    if (tERROR r = CurrentEntry(s, &from, &folder); HV_FAILED(r)) return r;
    if (tERROR r = native::TargetText(target, &text); HV_FAILED(r)) return r;
    if (text.empty()) return ERR_INVALID_PARAMETER;
    std::string to = WithinFolder(folder, text);
    if (DWORD r = platform::MoveFilePath(from, to, replace != 0, /*copy_allowed=*/true);
        r != ERROR_SUCCESS)
      return Failed(s, r);
    if (DWORD r = native::SyncFolder(platform::FolderOf(to)); r != ERROR_SUCCESS)
      return Failed(s, r);
    return errOK;
  });
}

// 3: removes the current entry.
tERROR Delete(hOBJECT ptr) {
  return builtin::Guard([&]() -> tERROR {
    FolderState* s;
    tERROR e = Enter("Delete", ptr, &s);
    if (HV_FAILED(e)) return e;
    std::string full;
    if (tERROR r = CurrentEntry(s, &full, nullptr); HV_FAILED(r)) return r;
    std::unique_ptr<File> file;
    DWORD r = native::OpenEntry(full, &file);
    if (r == ERROR_SUCCESS) r = file->Delete();
    if (r == ERROR_SUCCESS) r = file->Close();
    return r == ERROR_SUCCESS ? errOK : Failed(s, r);
  });
}

// 4: reads the folder again; before its first entry.
tERROR Reset(hOBJECT ptr, tBOOL /*arg*/) {
  return builtin::Guard([&]() -> tERROR {
    FolderState* s;
    tERROR e = Enter("Reset", ptr, &s);
    if (HV_FAILED(e)) return e;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->folder.empty()) return ERR_NOT_INITIALIZED;
    if (tERROR r = List(s, s->folder); HV_FAILED(r)) return r;
    s->state = kStateBeforeFirst;
    s->ClearItem();
    return errOK;
  });
}

// 5: a new enumerator beside this one, standing where this one stands.
tERROR Clone(hOBJECT ptr, hOBJECT* out) {
  return builtin::Guard([&]() -> tERROR {
    if (out != nullptr) *out = nullptr;
    FolderState* s;
    tERROR e = Enter("Clone", ptr, &s);
    if (HV_FAILED(e)) return e;
    if (out == nullptr) return ERR_INVALID_PARAMETER;
    hOBJECT parent = ObjGetParent(ptr, 0);
    if (parent == nullptr) return ERR_UNEXPECTED;
    hOBJECT clone = nullptr;
    e = ObjCreate(parent, &clone, IID_OBJPTR, PID_NATIVE_IO, 0);
    if (HV_FAILED(e)) return e;
    FolderState* c = StateOf(clone);
    if (c == nullptr) {
      ObjClose(clone);
      return ERR_UNEXPECTED;
    }
    {
      std::scoped_lock lock(s->mu, c->mu);
      c->folder = s->folder;
      c->mask = s->mask;
      c->mask_chars = s->mask_chars;
      c->state = s->state;
      c->name = s->name;
      c->full = s->full;
      c->listed = s->listed;
      c->names = s->names;
      c->next = s->next;
    }
    e = ObjCreateDone(clone);
    if (HV_FAILED(e)) {
      ObjClose(clone);
      return e;
    }
    *out = clone;
    return errOK;
  });
}

// 6: the next entry that matches the mask.
tERROR Next(hOBJECT ptr) {
  return builtin::Guard([&]() -> tERROR {
    FolderState* s;
    tERROR e = Enter("Next", ptr, &s);
    if (HV_FAILED(e)) return e;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->state == kStateNone) return ERR_NOT_INITIALIZED;
    if (s->state == kStateAfterLast) return ERR_END_OF_LIST;
    if (tERROR r = EnsureListed(s); HV_FAILED(r)) return r;
    bool depot = platform::GetStreamStore() == platform::StreamStoreKind::kDepot;
    while (s->next < s->names.size()) {
      const std::string_view n = s->names[s->next];
      if (!MaskMatches(s->mask_chars, n)) {
        ++s->next;
        continue;
      }
      std::string full = EntryPath(s->folder, n);
      struct stat st;
      auto [dir, path] = s->At(full, n.size());
      if (native::SysFstatat(dir, path, &st, false) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
          return s->Fail(platform::Win32ErrorFromErrno(errno));
        ++s->next;  // gone since the folder was read
        continue;
      }
      ++s->next;
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
      if (depot && S_ISDIR(st.st_mode) && platform::IsDepotFolderName(n)) continue;
      if (S_ISREG(st.st_mode) && platform::IsTemporaryName(n)) continue;  // still being built
      s->name = n;
      s->full = std::move(full);
      s->state = kStateOnItem;
      s->entry_stat = st;
      s->have_stat = true;
      s->have_listed = false;
      return errOK;
    }
    s->state = kStateAfterLast;
    s->ClearItem();
    return ERR_END_OF_LIST;
  });
}

// 7: the folder becomes the current entry.
tERROR StepUp(hOBJECT ptr) {
  return builtin::Guard([&]() -> tERROR {
    FolderState* s;
    tERROR e = Enter("StepUp", ptr, &s);
    if (HV_FAILED(e)) return e;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->folder.empty()) return ERR_NOT_INITIALIZED;
    std::string folder = s->folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder == "/") return ERR_OBJECT_NOT_FOUND;
    s->full = folder;
    platform::SplitFolder(folder, &s->folder, &s->name);
    s->state = kStateOnItem;
    s->have_stat = false;
    s->listed = false;
    s->SetListing(Listing(), -1);
    return errOK;
  });
}

// 8: into the current entry, a folder.
tERROR StepDown(hOBJECT ptr) {
  return builtin::Guard([&]() -> tERROR {
    FolderState* s;
    tERROR e = Enter("StepDown", ptr, &s);
    if (HV_FAILED(e)) return e;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->state != kStateOnItem) return ERR_NOT_INITIALIZED;
    struct stat st;
    if (native::SysFstatat(s->full.c_str(), &st, true) != 0) {
      return s->Fail(platform::PathErrorFromErrno(errno, s->full.c_str()));
    }
    if (!S_ISDIR(st.st_mode)) return ERR_NOT_SUPPORTED;
    if (tERROR r = List(s, s->full); HV_FAILED(r)) return r;
    s->folder = s->full;
    s->state = kStateBeforeFirst;
    s->ClearItem();
    return errOK;
  });
}

// 9: the target's path becomes the current entry.
tERROR ChangeTo(hOBJECT ptr, hOBJECT target) {
  return builtin::Guard([&]() -> tERROR {
    FolderState* s;
    tERROR e = Enter("ChangeTo", ptr, &s);
    if (HV_FAILED(e)) return e;
    std::string text;
    if (tERROR r = native::TargetText(target, &text); HV_FAILED(r)) return r;
    if (text.empty()) return ERR_INVALID_PARAMETER;
    std::string abs;
    if (DWORD r = native::MakeAbsolute(text, &abs); r != ERROR_SUCCESS) return Failed(s, r);
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    // The entry's own status first: a regular file or a folder in its place is kept, as
    // Next keeps what it read (the attribute reads that usually follow then need one call);
    // a link is looked at through to what it leads to, and its status is not kept.
    struct stat st;
    if (native::SysFstatat(abs.c_str(), &st, false) != 0) {
      return Failed(s, platform::PathErrorFromErrno(errno, abs.c_str()));
    }
    const bool own = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode) && native::SysFstatat(abs.c_str(), &st, true) != 0) {
      return Failed(s, platform::PathErrorFromErrno(errno, abs.c_str()));
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Failed(s, ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> lock(s->mu);
    platform::SplitFolder(abs, &s->folder, &s->name);
    s->full = abs;
    s->state = kStateOnItem;
    s->have_stat = own;
    s->entry_stat = st;
    s->have_listed = false;
    s->listed = false;
    s->SetListing(Listing(), -1);
    return errOK;
  });
}

// ---- Properties ----

// Reads the attribute record of a listed entry into blob without following a link: by its
// name in the kept folder where the kernel can (getxattrat), else by its path. One fault
// point, "lgetxattr", whichever call reads it.
ssize_t ReadEntryDosAttrib(const FolderState& s, char* blob, size_t size) {
  if (int e = native::SysFault("lgetxattr")) {
    errno = e;
    return -1;
  }
  auto [dir, name] = s.At(s.full, s.name.size());
  if (dir != AT_FDCWD) {
    // An older kernel answers at once, so asking each time costs next to nothing.
    ssize_t n = platform::syscalls().getxattrat(dir, name, AT_SYMLINK_NOFOLLOW,
                                                platform::kDosAttribName, blob, size);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
  }
  return ::lgetxattr(s.full.c_str(), platform::kDosAttribName, blob, size);
}

// The attributes of the current entry, listed with status st, as File::GetAttributes gives
// them (the kept bits of user.DOSATTRIB; DIRECTORY for a folder; READONLY without a write
// bit; else NORMAL), from one read of the extended attribute: *result is its outcome, and
// *record (when given) the record read (empty when there is none). False when the value is
// larger than a blob ever is: the caller then reads it through the opened entry.
bool ListedAttributes(const FolderState& s, const struct stat& st, DWORD* out, DWORD* result,
                      std::string* record = nullptr) {
  *result = ERROR_SUCCESS;
  const std::string& path = s.full;
  char blob[256];
  ssize_t n = ReadEntryDosAttrib(s, blob, sizeof(blob));
  std::optional<platform::DosInfo> info;
  if (record != nullptr) record->clear();
  if (n >= 0) {
    const std::string_view value(blob, static_cast<size_t>(n));
    info = platform::DecodeDosAttrib(value);
    if (record != nullptr) record->assign(value);
  } else if (errno == ERANGE) {
    return false;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    *result = platform::PathErrorFromErrno(errno, path.c_str());
    return true;
  } else if (errno != ENODATA && errno != ENOTSUP) {
    *result = platform::Win32ErrorFromErrno(errno);
    return true;
  }
  DWORD a = info && info->attributes ? *info->attributes & platform::kStoredAttributes : 0;
  if (S_ISDIR(st.st_mode)) {
    a |= FILE_ATTRIBUTE_DIRECTORY;
  } else if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    a |= FILE_ATTRIBUTE_READONLY;
  }
  *out = a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
  return true;
}

// ListedAttributes for the current entry (s->have_stat), kept as what the enumerator last
// read of it (have_listed).
bool ListCurrentAttributes(FolderState* s, DWORD* out, DWORD* result) {
  s->have_listed = false;
  const uint32_t changes = platform::FileChanges(s->entry_stat.st_dev, s->entry_stat.st_ino);
  if (!ListedAttributes(*s, s->entry_stat, out, result, &s->listed_record)) return false;
  if (*result == ERROR_SUCCESS) {
    s->have_listed = true;
    s->listed_attributes = *out;
    s->listed_changes = changes;
  }
  return true;
}

tERROR GetProp(hOBJECT ptr, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size) {
  return builtin::Guard([&]() -> tERROR {
    tDWORD local = 0;
    if (out_size == nullptr) out_size = &local;
    *out_size = 0;
    FolderState* s = StateOf(ptr);
    if (s == nullptr) return ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(s->mu);
    switch (prop) {
      case PROP_MASK: return native::PutText(s->mask, out_size, buffer, size);
      case PROP_OBJPTR_STATE: return native::PutValue<tDWORD>(s->state, out_size, buffer, size);
      case PROP_NATIVE_ERROR:
        return native::PutValue<tDWORD>(s->native_error, out_size, buffer, size);
      case PROP_PATH:
        if (s->folder.empty()) return ERR_NOT_INITIALIZED;
        return native::PutText(s->folder, out_size, buffer, size);
      default: break;
    }
    if (s->state != kStateOnItem) return ERR_NOT_INITIALIZED;
    switch (prop) {
      case PROP_NAME: return native::PutText(s->name, out_size, buffer, size);
      case PROP_FULL_NAME: return native::PutText(s->full, out_size, buffer, size);
      case PROP_ATTRIBUTES: {
        if (buffer == nullptr) return native::PutValue<tDWORD>(0, out_size, buffer, size);
        DWORD a = 0;
        DWORD r = ERROR_SUCCESS;
        dev_t dev = s->entry_stat.st_dev;
        ino_t ino = s->entry_stat.st_ino;
        s->have_listed = false;
        if (!s->have_stat || !ListCurrentAttributes(s, &a, &r)) {
          std::unique_ptr<File> file;
          r = native::OpenEntry(s->full, &file);
          if (r == ERROR_SUCCESS) r = file->GetAttributes(&a);
          dev = 0;
          ino = 0;
          if (r == ERROR_SUCCESS) native::FileIdentity(*file, &dev, &ino);
        }
        if (r != ERROR_SUCCESS) return s->Fail(r);
        native::AttributesSeenInBatch(dev, ino, &a);  // a new container of an open batch
        return native::PutValue<tDWORD>(a, out_size, buffer, size);
      }
      case PROP_SIZE_Q:
      case PROP_SIZE: {
        struct stat st;
        if (s->have_stat) {
          st = s->entry_stat;
        } else if (native::SysFstatat(s->full.c_str(), &st, false) != 0) {
          return s->Fail(platform::PathErrorFromErrno(errno, s->full.c_str()));
        }
        if (S_ISLNK(st.st_mode)) return s->Fail(ERROR_CANT_RESOLVE_FILENAME);
        uint64_t n = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        if (prop == PROP_SIZE_Q) return native::PutValue<uint64_t>(n, out_size, buffer, size);
        if (n > 0xFFFFFFFFu) return ERR_BUFFER_TOO_SMALL;
        return native::PutValue<tDWORD>(static_cast<tDWORD>(n), out_size, buffer, size);
      }
      default: return ERR_PROPERTY_NOT_FOUND;
    }
  });
}

tERROR SetProp(hOBJECT ptr, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size) {
  return builtin::Guard([&]() -> tERROR {
    tDWORD local = 0;
    if (out_size == nullptr) out_size = &local;
    *out_size = 0;
    FolderState* s = StateOf(ptr);
    if (s == nullptr) return ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(s->mu);
    if (prop == PROP_MASK) {
      if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
      s->mask = native::TakeText(buffer, size);
      Characters(s->mask, &s->mask_chars);
      *out_size = size;
      return errOK;
    }
    if (prop != PROP_ATTRIBUTES) return ERR_READ_ONLY;
    if (s->state != kStateOnItem) return ERR_NOT_INITIALIZED;
    tDWORD v = 0;
    if (tERROR e = native::TakeValue<tDWORD>(buffer, size, out_size, &v); HV_FAILED(e)) return e;
    // A new container of an open batch whose attributes already read as what the batch
    // keeps on the disk needs no write, only its pending state changed; a file of no batch
    // whose record and mode already say what the set would leave needs nothing: one read of
    // its record by path instead of an open (the container hides and unhides itself this
    // way at every open and close for writing).
    if (s->have_stat) {
      const dev_t dev = s->entry_stat.st_dev;
      const ino_t ino = s->entry_stat.st_ino;
      DWORD on_disk = 0;
      DWORD r = ERROR_SUCCESS;
      const bool known = s->have_listed && s->listed_changes == platform::FileChanges(dev, ino);
      if (known) on_disk = s->listed_attributes;
      if ((known || ListCurrentAttributes(s, &on_disk, &r)) && r == ERROR_SUCCESS) {
        const bool done =
            native::KeepAttributesInBatch(dev, ino, v, on_disk) ||
            (!native::InBatch(dev, ino) &&
             platform::SettingAttributesChangesNothing(s->entry_stat.st_mode, s->listed_record, v));
        if (done) {
          s->have_stat = false;
          s->have_listed = false;
          return errOK;
        }
      }
    }
    s->have_stat = false;  // the read-only bit is kept in the permission bits
    std::unique_ptr<File> file;
    DWORD r = native::OpenEntry(s->full, &file);
    if (r == ERROR_SUCCESS && !native::SetAttributesInBatch(*file, v, &r))
      r = file->SetAttributes(v);
    return r == ERROR_SUCCESS ? errOK : s->Fail(r);
  });
}

tERROR ObjectInit(hOBJECT ptr) { return builtin::InitState<FolderState>(ptr, kFolderMark); }
tERROR ObjectClose(hOBJECT ptr) { return builtin::CloseState<FolderState>(ptr, kFolderMark); }

const ObjPtrTable kFolderTable = {
    .CreateIO = CreateIO,
    .Copy = Copy,
    .Rename = Rename,
    .Delete = Delete,
    .Reset = Reset,
    .Clone = Clone,
    .Next = Next,
    .StepUp = StepUp,
    .StepDown = StepDown,
    .ChangeTo = ChangeTo,
};

// Slots not named stay empty.
const InternalTable kFolderInternal = {.ObjectInit = ObjectInit, .ObjectClose = ObjectClose};

constexpr PropertyRow Routine(tPROPID id) { return PropertyRow{id, 0, 0, 0, GetProp, SetProp}; }
constexpr PropertyRow GetOnly(tPROPID id) { return PropertyRow{id, 0, 0, 0, GetProp, nullptr}; }

const PropertyRow kFolderRows[] = {
    builtin::ConstRow(PROP_INTERFACE_VERSION, 1),
    builtin::ConstRow(PROP_CODEPAGE, CP_NARROW),
    GetOnly(PROP_NAME),
    GetOnly(PROP_FULL_NAME),
    GetOnly(PROP_PATH),
    Routine(PROP_MASK),
    GetOnly(PROP_OBJPTR_STATE),
    Routine(PROP_ATTRIBUTES),
    GetOnly(PROP_SIZE_Q),
    GetOnly(PROP_SIZE),
    GetOnly(PROP_NATIVE_ERROR),
};

}  // namespace

tERROR RegisterNativeFolderInterface(hOBJECT root) {
  return builtin::RegisterBuiltin(root, IID_OBJPTR, PID_NATIVE_IO, &kFolderInternal, &kFolderTable,
                                  sizeof(ObjPtrTable) / sizeof(void*), kFolderRows,
                                  sizeof(kFolderRows) / sizeof(kFolderRows[0]),
                                  sizeof(builtin::StateBlock<FolderState>));
}

}  // namespace hv::kernel
