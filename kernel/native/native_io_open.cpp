// Opening a native IO's file: dispositions, containers made hidden, replacements built
// beside their target, access changes (see native_io.h).

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "host/abi/abi.h"
#include "kernel/kernel_state.h"
#include "kernel/native/native_batch.h"
#include "kernel/native/native_io.h"
#include "kernel/native/paths.h"
#include "kernel/native/system_calls.h"
#include "platform/copy.h"
#include "platform/folder_walk.h"
#include "platform/paths.h"
#include "platform/store.h"

namespace hv::kernel::native {

using platform::File;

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

namespace {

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

// Holds a temporary file just made at temp while it is built (platform::MarkInUse), so that
// no sweep takes it for a leftover. When a sweep came first (it holds the file, or removed
// it already), the file goes and ERROR_FILE_EXISTS asks for another name.
DWORD HoldTemporary(const std::string& temp, std::unique_ptr<File>* file) {
  const std::shared_ptr<platform::FileState>& fs = (*file)->state();
  if (!fs) return ERROR_SUCCESS;
  if (platform::MarkInUse(fs->fd) != ERROR_SHARING_VIOLATION && EntryIsFile(temp, **file))
    return ERROR_SUCCESS;
  (*file)->SetDeleteOnClose(true);  // if it is still ours at that name
  (*file)->Close();
  file->reset();
  return ERROR_FILE_EXISTS;
}

// Makes a container's new file hidden from the start where the file system can make files
// without a name; elsewhere the file is made under a held temporary name, linked to abs and
// unlinked from the temporary name (three changes of the folder instead of one).
DWORD CreateHidden(const std::string& abs, const platform::OpenOptions& o, CreateClaim* claim,
                   std::unique_ptr<File>* out) {
  std::string folder, name;
  platform::SplitFolder(abs, &folder, &name);
  {
    std::unique_ptr<File> unnamed;
    DWORD e = File::CreateUnnamed(folder, o, &unnamed);
    if (e == ERROR_SUCCESS) e = unnamed->SetAttributes(FILE_ATTRIBUTE_HIDDEN);
    if (e == ERROR_SUCCESS) {
      claim->Claim(*unnamed);
      // Locked before it has a name: no other process finds it unlocked.
      if (DWORD r = LockFile(*unnamed, claim->role()); r != ERROR_SUCCESS) return r;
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
    temp = platform::TemporaryPath(folder);
    e = File::Open(std::string_view(temp), platform::PathKind::kFileName, create, &file);
    e = e == ERROR_SUCCESS ? HoldTemporary(temp, &file) : e;
  }
  if (e != ERROR_SUCCESS) return e;
  auto drop = [&](DWORD why) {
    file->SetDeleteOnClose(true);  // at whatever name the file has now
    file->Close();
    return why;
  };
  if (DWORD r = file->SetAttributes(FILE_ATTRIBUTE_HIDDEN); r != ERROR_SUCCESS) return drop(r);
  claim->Claim(*file);
  if (DWORD r = LockFile(*file, claim->role()); r != ERROR_SUCCESS) return drop(r);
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

// Whether an opener of another process holds the existing file at path so that an IO of
// role could not open it now. A file being replaced stays as it is until the close, but is
// not replaced under an opener the sharing rule keeps it from. A file that cannot be opened
// to look at shows no holder.
DWORD CheckHolders(const std::string& path, Role role) {
  int fd = native::SysOpen(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ERROR_SUCCESS;
  DWORD e = platform::TestFileLock(fd, LockOf(role));
  platform::syscalls().close(fd);
  return e;
}

// Whether a disposition creates a file that is missing.
bool CreatesWhenMissing(platform::Disposition how) {
  return how == platform::Disposition::kCreateNew || how == platform::Disposition::kCreateAlways ||
         how == platform::Disposition::kOpenAlways;
}

// Removes, once per folder and process, the temporaries that killed makers left in the open
// folder (those that nobody holds: see platform::MarkInUse).
void SweepTemporariesOnce(int folder_fd) {
  struct stat st;
  if (platform::syscalls().fstat(folder_fd, &st) != 0) return;
  static std::mutex mu;
  static std::set<std::pair<dev_t, ino_t>> swept;
  {
    std::lock_guard<std::mutex> g(mu);
    if (!swept.insert({st.st_dev, st.st_ino}).second) return;
  }
  platform::RemoveStaleTemporaries(folder_fd, platform::kTemporaryPrefix, 0);
}

}  // namespace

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
  if (s->container_flag && !stream) {
    // A container holds whatever anyone stored: its file is its user's alone, and a link
    // under its name (planted in the store folder) is never followed.
    o.create_mode = 0600;
    o.no_follow = true;
  }
  Role role = stream ? Role::kNone : RoleOf(s->access);
  // A writer empties an existing file only once it holds it: opened as it is, locked, then
  // emptied (an opener in another process must not see it emptied under it).
  const bool empty_when_held =
      role == Role::kWriter && how == platform::Disposition::kTruncateExisting;
  if (empty_when_held) {
    o.disposition = platform::Disposition::kOpenExisting;
    o.no_follow = true;
  }

  const bool empties = how == platform::Disposition::kTruncateExisting ||
                       how == platform::Disposition::kCreateAlways;
  // A file to be written or made is reached through its folder, walked once (see "Folders").
  const bool walk = !stream && !s->container_flag &&
                    ((o.access & platform::kAccessWrite) || CreatesWhenMissing(how) || empties);
  std::string reach = abs;  // the path the file is reached at
  if (walk) {
    std::string folder, name;
    platform::SplitFolder(abs, &folder, &name);
    if (s->folder_fd >= 0) platform::syscalls().close(s->folder_fd);
    s->folder_fd = -1;
    if (DWORD e = platform::OpenFolder(folder, &s->folder_fd); e != ERROR_SUCCESS)
      return s->Fail(e);
    reach = platform::PathInOpenFolder(s->folder_fd, name);
  }

  std::unique_ptr<File> file;
  ShareTable& shares = Shares();
  std::unique_lock<std::mutex> share_lock(shares.mu(), std::defer_lock);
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
    if (empties && native::SysFstatat(reach.c_str(), &st, true) == 0 &&
        !shares.Allows({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                       role)) {
      return s->Fail(ERROR_SHARING_VIOLATION);
    }
  }
  std::string opened = reach;
  std::string opened_stream;
  std::string temp;
  bool replace_target = true;
  bool name_was_free = false;
  if (stream) {
    // The path is split once, at its last colon, and file and stream go to the platform
    // apart: nothing joins them again to be read a second time. A stream of a file being
    // replaced is a stream of its new version.
    platform::StreamPath sp = platform::SplitStreamPath(abs);
    if (sp.has_stream && sp.stream.empty()) return s->Fail(ERROR_INVALID_NAME);
    opened = sp.file;
    opened_stream = sp.stream;
    std::string pending;
    if (sp.has_stream && Pending().Find(sp.file, &pending)) opened = pending;
  } else if ((s->open_mode & OPEN_DISPOSITION_MASK) == OPEN_CREATE_ALWAYS ||
             (walk && how == platform::Disposition::kCreateNew)) {
    struct stat st;
    const bool exists = native::SysFstatat(reach.c_str(), &st, false) == 0;
    if (!exists && errno != ENOENT)
      return s->Fail(platform::PathErrorFromErrno(errno, abs.c_str()));
    if (exists && how == platform::Disposition::kCreateNew) return s->Fail(ERROR_FILE_EXISTS);
    if (exists && S_ISLNK(st.st_mode)) return s->Fail(ERROR_CANT_RESOLVE_FILENAME);
    if (exists && !S_ISREG(st.st_mode)) return s->Fail(ERROR_ACCESS_DENIED);
    if (exists) {
      if (DWORD r = CheckHolders(reach, role); r != ERROR_SUCCESS) return s->Fail(r);
    }
    if (exists || walk) {
      // An old file stays as it is until the close, and a new one has no name until it is
      // whole: the new version is built beside it.
      std::string folder, name;
      platform::SplitFolder(reach, &folder, &name);
      if (walk) SweepTemporariesOnce(s->folder_fd);
      o.disposition = platform::Disposition::kCreateNew;
      DWORD e = ERROR_FILE_EXISTS;
      for (int attempt = 0; attempt < 16 && e == ERROR_FILE_EXISTS; ++attempt) {
        temp = platform::TemporaryPath(folder);
        e = File::Open(std::string_view(temp), platform::PathKind::kFileName, o, &file);
        e = e == ERROR_SUCCESS ? HoldTemporary(temp, &file) : e;
      }
      if (e != ERROR_SUCCESS) return s->Fail(e);
      if (const std::shared_ptr<platform::FileState>& fs = file->state()) {
        // The new version starts with the old one's owner (as far as the process may) and
        // permission bits, never wider ones, until a security descriptor says otherwise.
        if (exists) {
          platform::NoteFileChanged(fs.get());
          platform::syscalls().fchown(fs->fd, st.st_uid, st.st_gid);
          platform::syscalls().fchmod(fs->fd, (st.st_mode & 0777) | S_IWUSR);  // the writer
        }
      }
      opened = temp;
      replace_target = how != platform::Disposition::kCreateNew;
      name_was_free = !exists;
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
    DWORD e = File::OpenStream(opened, opened_stream, o, &file);
    if (e != ERROR_SUCCESS) return s->Fail(e);
  }
  // A file this open created got its name exclusively (never through a link), so only an
  // existing one is looked at again.
  if ((o.access & platform::kAccessWrite) && !file->created() &&
      !EntryIsFile(file->file_path(), *file)) {
    file->Close();  // reached through a link: read only
    return s->Fail(ERROR_CANT_RESOLVE_FILENAME);
  }
  // The lock between processes (a new container's file took it before it had its name).
  if (!claim.claimed() && role != Role::kNone) {
    if (DWORD r = LockFile(*file, role); r != ERROR_SUCCESS) {
      if (file->created()) file->SetDeleteOnClose(true);
      file->Close();
      return s->Fail(r);
    }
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
  if (empty_when_held) {
    if (DWORD r = file->SetSize(0); r != ERROR_SUCCESS) {
      shares.Move(s->key, role, Role::kNone);  // share_lock is held: the open empties
      s->shared = false;
      file->Close();
      return s->Fail(r);
    }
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
  s->opened_stream = opened_stream;
  s->temp = temp;
  s->target = reach;
  s->replace_target = replace_target;
  s->name_was_free = name_was_free;
  // Streams opened on the file's name go to what this IO has open, through its folder.
  s->redirect = !temp.empty() ? temp : walk ? reach : std::string();
  if (!s->redirect.empty()) {
    Pending().Add(abs, s->redirect);
    platform::AddBuildRedirect(abs, s->redirect);
  }
  platform::SplitFolder(abs, &s->path, &s->name);
  return errOK;
}

DWORD CommitReplacement(NativeIoState* s) {
  const std::shared_ptr<platform::FileState>& fs = s->file->state();
  DWORD e = ERROR_SUCCESS;
  if (DWORD r = s->file->Flush(); r != ERROR_SUCCESS) e = r;
  if (e == ERROR_SUCCESS && fs && native::SysFsync(fs->fd) != 0)
    e = platform::Win32ErrorFromErrno(errno);
  if (e == ERROR_SUCCESS) {
    // The new file is this IO's own and on the disk now: a large one leaves the page cache.
    uint64_t size = 0;
    if (s->file->GetSize(&size) == ERROR_SUCCESS && size >= native::BufferedData::kSpareFrom)
      s->file->DropCached(0, 0);
    // The temporary name must still be the open file: nobody put another file there.
    if (!EntryIsFile(s->temp, *s->file)) e = ERROR_FILE_NOT_FOUND;
  }
  if (e == ERROR_SUCCESS) e = platform::MoveFilePath(s->temp, s->target, s->replace_target, false);
  if (e != ERROR_SUCCESS) {
    s->file->SetDeleteOnClose(true);
    return e;
  }
  // The new file is in place and its data durable. If the folder cannot be synced now, a
  // crash may bring the old entry back, which loses nothing where an old file was: report
  // the replacement, since a failure here would claim that the old file is still there. A
  // name that was free is another matter: a crash would take the new file away, so it is
  // reported only once its folder entry is durable, and otherwise goes again.
  const std::string folder =
      s->folder_fd >= 0 ? platform::PathInOpenFolder(s->folder_fd, "") : s->path;
  const DWORD synced = native::SyncFolder(folder);
  if (!s->name_was_free || synced == ERROR_SUCCESS) return ERROR_SUCCESS;
  if (const std::shared_ptr<platform::FileState>& state = s->file->state()) state->path = s->target;
  s->file->SetDeleteOnClose(true);  // at its name now, if that still leads to it
  return synced;
}

namespace {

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
  auto table_back = [&] {
    if (from != Role::kNone || to != Role::kNone) {
      shares.Move(s->key, to, from);  // back as it was; cannot conflict
      s->shared = from != Role::kNone;
    }
  };
  if ((access & ~s->granted) == 0) {
    // Less (or already granted) access: no reopen; the lock is changed in place.
    if (from != to) {
      if (DWORD r = LockFile(*s->file, to); r != ERROR_SUCCESS) {
        table_back();
        return s->Fail(r);
      }
    }
    s->access = access;
    return errOK;
  }
  // More access: the same file opened again by its path.
  platform::OpenOptions o;
  o.disposition = platform::Disposition::kOpenExisting;
  o.access = GrantFor(access, s->write_through);
  std::unique_ptr<File> file;
  DWORD e = File::OpenStream(s->opened, s->opened_stream, o, &file);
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
  if (e == ERROR_SUCCESS && to != Role::kNone) {
    // The new open takes the lock; the old one gives its own up first, for two opens of
    // one file conflict as any two openers do.
    if (from != Role::kNone) LockFile(*s->file, Role::kNone);
    e = LockFile(*file, to);
    if (e != ERROR_SUCCESS) {
      file.reset();
      if (from != Role::kNone) LockFile(*s->file, from);  // as it was, if it still can be
    }
  }
  if (e != ERROR_SUCCESS) {
    table_back();
    return s->Fail(e);
  }
  s->file->Close();
  s->file = std::move(file);
  s->access = access;
  s->granted = o.access;
  return errOK;
}

}  // namespace

tERROR ChangeAccess(NativeIoState* s, tDWORD access) {
  if (access == s->access) return errOK;
  // Whatever is held back goes to the file it was written to, before anything changes.
  if (DWORD r = s->data.Drain(); r != ERROR_SUCCESS) return s->Fail(r);
  tERROR e = ChangeAccessNow(s, access);
  s->AttachData();
  return e;
}

}  // namespace hv::kernel::native
