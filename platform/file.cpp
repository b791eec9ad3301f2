// hv::platform::File over POSIX.
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "platform/dosattrib.h"
#include "platform/errors.h"
#include "platform/filetime.h"
#include "platform/internal/handles.h"
#include "platform/internal/sys.h"
#include "platform/paths.h"
#include "platform/security.h"
#include "platform/store.h"
#include "platform/utf.h"

namespace hv::platform {
namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Runs f, turning a failed allocation into its error code.
template <typename F>
DWORD Guard(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INVALID_FUNCTION;
  }
}

int OpenFlagsFor(uint32_t access) {
  bool r = access & kAccessRead, w = access & kAccessWrite;
  if (w) return r ? O_RDWR : O_WRONLY;
  return O_RDONLY;
}

DWORD OpenError(int err, const std::string& path) {
  if (err == ELOOP) return ERROR_CANT_RESOLVE_FILENAME;
  if (err == EISDIR) return ERROR_ACCESS_DENIED;
  return PathErrorFromErrno(err, path.c_str());
}

// The status of an open fd, with its birth time, from one extended status call; *stx holds
// that status when *have_stx. Where the system has no such call (an older kernel, or a
// filter that refuses it), fstat. Returns 0, or -1 with errno set.
int StatusOfFd(int fd, struct stat* st, struct statx* stx, bool* have_stx) {
  *have_stx = false;
  if (sys::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, stx) == 0) {
    *st = {};
    st->st_dev = makedev(stx->stx_dev_major, stx->stx_dev_minor);
    st->st_ino = stx->stx_ino;
    st->st_mode = stx->stx_mode;
    st->st_nlink = stx->stx_nlink;
    st->st_uid = stx->stx_uid;
    st->st_gid = stx->stx_gid;
    st->st_rdev = makedev(stx->stx_rdev_major, stx->stx_rdev_minor);
    st->st_size = static_cast<off_t>(stx->stx_size);
    st->st_blksize = static_cast<blksize_t>(stx->stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(stx->stx_blocks);
    auto time_of = [](const struct statx_timestamp& t) {
      struct timespec ts {};
      ts.tv_sec = static_cast<time_t>(t.tv_sec);
      ts.tv_nsec = static_cast<long>(t.tv_nsec);  // below 10^9: fits a 32-bit long
      return ts;
    };
    st->st_atim = time_of(stx->stx_atime);
    st->st_mtim = time_of(stx->stx_mtime);
    st->st_ctim = time_of(stx->stx_ctime);
    *have_stx = true;
    return 0;
  }
  if (errno != ENOSYS && errno != EPERM) return -1;
  return sys::fstat(fd, st);
}

// Opens the file itself with a disposition. Sets *created when this open made it. *st (and
// *stx when *have_stx) is the status of the file opened.
DWORD OpenBase(const std::string& path, Disposition how, uint32_t access, bool allow_dir,
               bool no_follow, mode_t create_mode, int* out_fd, bool* created, struct stat* st,
               struct statx* stx, bool* have_stx) {
  bool truncates = how == Disposition::kCreateAlways || how == Disposition::kTruncateExisting;
  if (truncates) access |= kAccessWrite;
  int flags = OpenFlagsFor(access) | O_NONBLOCK | O_NOCTTY;
  *created = false;
  int fd = -1;
  switch (how) {
    case Disposition::kOpenExisting:
      // Reading a file to store it must not change the access time that the store records:
      // ask for O_NOATIME, which the owner and a privileged process get; others open without.
      if (no_follow) flags |= O_NOFOLLOW;
      fd = sys::open(path.c_str(), flags | O_NOATIME);
      if (fd < 0 && errno == EPERM) fd = sys::open(path.c_str(), flags);
      if (fd < 0) return OpenError(errno, path);
      break;
    case Disposition::kTruncateExisting:
      fd = sys::open(path.c_str(), flags | O_NOFOLLOW);
      if (fd < 0) return OpenError(errno, path);
      break;
    case Disposition::kCreateNew:
      fd = sys::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, create_mode);
      if (fd < 0) return errno == EEXIST ? ERROR_FILE_EXISTS : OpenError(errno, path);
      *created = true;
      break;
    case Disposition::kCreateAlways:
    case Disposition::kOpenAlways:
      // Create exclusively first, so that we know whether the file was there.
      for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        fd = sys::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, create_mode);
        if (fd >= 0) {
          *created = true;
          break;
        }
        if (errno != EEXIST) return OpenError(errno, path);
        fd = sys::open(path.c_str(), flags | O_NOFOLLOW);
        if (fd < 0 && errno != ENOENT) return OpenError(errno, path);
      }
      if (fd < 0) return ERROR_FILE_NOT_FOUND;
      break;
  }
  if (StatusOfFd(fd, st, stx, have_stx) != 0) {
    int err = errno;
    sys::close(fd);
    // A failed open leaves no file it made behind (it was created exclusively just now).
    if (*created) sys::unlink(path.c_str());
    *created = false;
    return Win32ErrorFromErrno(err);
  }
  bool ok = S_ISREG(st->st_mode) || (S_ISDIR(st->st_mode) && allow_dir);
  if (!ok) {
    sys::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  if (truncates && S_ISREG(st->st_mode) && !*created && sys::ftruncate(fd, 0) != 0) {
    int err = errno;
    sys::close(fd);
    return Win32ErrorFromErrno(err);
  }
  *out_fd = fd;
  return ERROR_SUCCESS;
}

StreamOpen StreamOpenOf(Disposition d) {
  switch (d) {
    case Disposition::kOpenExisting: return StreamOpen::kExisting;
    case Disposition::kCreateNew: return StreamOpen::kCreateNew;
    case Disposition::kCreateAlways: return StreamOpen::kCreateAlways;
    case Disposition::kOpenAlways: return StreamOpen::kOpenAlways;
    case Disposition::kTruncateExisting: return StreamOpen::kTruncateExisting;
  }
  return StreamOpen::kExisting;
}

// Opens an xattr stream of the open file into memory.
DWORD OpenXattrStream(FileState* s, Disposition how) {
  DWORD e = ReadXattrStream(s->fd, s->stream, &s->value);
  bool exists = e == ERROR_SUCCESS;
  if (!exists && e != ERROR_FILE_NOT_FOUND) return e;
  switch (how) {
    case Disposition::kOpenExisting: return exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    case Disposition::kTruncateExisting:
      if (!exists) return ERROR_FILE_NOT_FOUND;
      s->value.clear();
      s->dirty = true;
      return ERROR_SUCCESS;
    case Disposition::kCreateNew:
      if (exists) return ERROR_FILE_EXISTS;
      break;
    case Disposition::kCreateAlways:
      if (exists) {
        s->value.clear();
        s->dirty = true;
        return ERROR_SUCCESS;
      }
      break;
    case Disposition::kOpenAlways:
      if (exists) return ERROR_SUCCESS;
      break;
  }
  // Make the stream exist now (empty), so that it is listed while open; exclusive, so that
  // two creators cannot both believe they made it.
  s->value.clear();
  e = WriteXattrStream(s->fd, s->stream, s->value, XATTR_CREATE);
  if (e == ERROR_FILE_EXISTS && how != Disposition::kCreateNew) {
    return OpenXattrStream(s, Disposition::kOpenExisting);
  }
  if (e == ERROR_SUCCESS) s->created = true;
  return e;
}

bool SameFile(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

// Changes made to files through this process's opens, counted in slots by file identity (a
// slot shared by two files only makes each forget a little more often). A slot a cache line,
// so that threads writing different files do not contend for one.
struct alignas(64) ChangeSlot {
  std::atomic<uint32_t> count{0};
};
ChangeSlot g_changes[256];

std::atomic<uint32_t>& ChangesOf(dev_t dev, ino_t ino) {
  const uint64_t key =
      static_cast<uint64_t>(ino) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(dev);
  return g_changes[(key >> 56) & 0xFF].count;
}
std::atomic<uint32_t>& ChangesOf(const FileState& s) { return ChangesOf(s.dev, s.ino); }

// Forgets what s learnt when the file was changed since (by any open of this process).
void TakeChanges(FileState* s) {
  const uint32_t now = ChangesOf(*s).load(std::memory_order_acquire);
  if (now != s->facts_epoch) {
    s->ForgetFacts();
    s->facts_epoch = now;
  }
}

// Keeps the status an open took (st, and stx when have_stx) as what s knows of its file.
void LearnStatus(FileState* s, const struct stat& st, const struct statx& stx, bool have_stx) {
  s->facts_epoch = ChangesOf(*s).load(std::memory_order_acquire);
  s->stat_seen = st;
  s->stat_known = true;
  s->statx_seen = stx;
  s->statx_known = have_stx;
}

// Reads the user.DOSATTRIB record of the open file into s's facts unless they hold it.
// *present tells whether there is one (its value is then s->dos_blob).
DWORD LearnDosRecord(FileState* s, bool* present) {
  TakeChanges(s);
  if (!s->dos_known) {
    int err = 0;
    if (ReadXattrRaw(s->fd, kDosAttribName, &s->dos_blob, &err)) {
      s->dos_present = true;
    } else if (err == ENODATA || err == ENOTSUP) {
      s->dos_present = false;
      s->dos_blob.clear();
    } else {
      return Win32ErrorFromErrno(err);
    }
    s->dos_known = true;
  }
  *present = s->dos_present;
  return ERROR_SUCCESS;
}

std::optional<DosInfo> ReadDosInfo(FileState* s, DWORD* error) {
  bool present = false;
  *error = LearnDosRecord(s, &present);
  if (*error != ERROR_SUCCESS || !present) return std::nullopt;
  return DecodeDosAttrib(s->dos_blob);
}

// The extended status of the open file (with its birth time), as StatOpenFile.
int StatxOpenFile(FileState* s, struct statx* stx) {
  TakeChanges(s);
  if (!s->statx_known) {
    if (sys::statx(s->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &s->statx_seen) != 0)
      return -1;
    s->statx_known = true;
  }
  *stx = s->statx_seen;
  return 0;
}

uint64_t ToFiletime(int64_t sec, int64_t nsec) {
  uint64_t ft = 0;
  if (!UnixToFiletime(UnixTime{sec, nsec}, &ft)) return 0;
  return ft;
}

struct timespec ToTimespec(uint64_t ft) {
  UnixTime t = FiletimeToUnix(ft);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(t.sec);
  ts.tv_nsec = static_cast<long>(t.nsec);
  return ts;
}

// The creation time of a file: the one its record keeps, else its birth time, else its last
// write.
uint64_t CreationTime(const std::optional<DosInfo>& info, const struct statx& stx) {
  if (info && info->create_time) return *info->create_time;
  if (stx.stx_mask & STATX_BTIME) return ToFiletime(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
  return ToFiletime(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
}

DWORD AttributesOf(const struct stat& st, const std::optional<DosInfo>& info) {
  DWORD a = 0;
  if (info && info->attributes) a = *info->attributes & kStoredAttributes;
  if (S_ISDIR(st.st_mode)) {
    a |= FILE_ATTRIBUTE_DIRECTORY;
  } else if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    a |= FILE_ATTRIBUTE_READONLY;
  }
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
}

// The attribute word kept in user.DOSATTRIB for these attributes of this file.
DWORD StoredWord(DWORD attributes, bool is_dir) {
  DWORD w = (attributes & kStoredAttributes) | (is_dir ? FILE_ATTRIBUTE_DIRECTORY : 0);
  return w == 0 ? FILE_ATTRIBUTE_NORMAL : w;
}

// The permission bits SetAttributes leaves on a file of status mode `mode`: read-only takes
// every write bit of a regular file away; clearing it gives the owner's back.
mode_t ModeForAttributes(mode_t mode, DWORD attributes) {
  constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
  const mode_t original = mode & 07777;
  if (!S_ISREG(mode)) return original;
  return attributes & FILE_ATTRIBUTE_READONLY ? (original & ~kWriteBits) : (original | S_IWUSR);
}

DWORD WriteDosAttrib(int fd, DWORD word, uint64_t create_time) {
  std::string blob = EncodeDosAttrib(word, create_time);
  if (sys::fsetxattr(fd, kDosAttribName, blob.data(), blob.size(), 0) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

std::atomic<unsigned> g_aside_counter{0};

// Names of files being built -> where they are built (AddBuildRedirect).
std::mutex g_redirect_mu;
std::atomic<size_t> g_redirect_count{0};  // entries, so that opens look only when there are
std::map<std::string, std::vector<std::string>>& Redirects() {
  static auto* map = new std::map<std::string, std::vector<std::string>>();
  return *map;
}

bool FindBuildRedirect(const std::string& name, std::string* built_at) {
  std::lock_guard<std::mutex> g(g_redirect_mu);
  auto it = Redirects().find(name);
  if (it == Redirects().end() || it->second.empty()) return false;
  *built_at = it->second.back();
  return true;
}

}  // namespace

void AddBuildRedirect(const std::string& name, const std::string& built_at) {
  std::lock_guard<std::mutex> g(g_redirect_mu);
  Redirects()[name].push_back(built_at);
  g_redirect_count.fetch_add(1);
}

void RemoveBuildRedirect(const std::string& name, const std::string& built_at) {
  std::lock_guard<std::mutex> g(g_redirect_mu);
  auto it = Redirects().find(name);
  if (it == Redirects().end()) return;
  auto& all = it->second;
  auto pos = std::find(all.rbegin(), all.rend(), built_at);
  if (pos != all.rend()) {
    all.erase(std::next(pos).base());
    g_redirect_count.fetch_sub(1);
  }
  if (all.empty()) Redirects().erase(it);
}

DWORD AttributesFromStat(const struct stat& st) { return AttributesOf(st, std::nullopt); }

bool SettingAttributesChangesNothing(mode_t mode, std::string_view record, DWORD attributes) {
  std::optional<DosInfo> info = DecodeDosAttrib(record);
  if (!info || !info->create_time) return false;  // the set would write the creation time
  return EncodeDosAttrib(StoredWord(attributes, S_ISDIR(mode)), *info->create_time) == record &&
         ModeForAttributes(mode, attributes) == (mode & 07777);
}

uint32_t FileChanges(dev_t dev, ino_t ino) {
  return ChangesOf(dev, ino).load(std::memory_order_acquire);
}

void NoteFileChanged(FileState* s) {
  s->ForgetFacts();
  ChangesOf(*s).fetch_add(1, std::memory_order_acq_rel);
}

int StatOpenFile(FileState* s, struct stat* st) {
  TakeChanges(s);
  if (!s->stat_known) {
    if (sys::fstat(s->fd, &s->stat_seen) != 0) return -1;
    s->stat_known = true;
  }
  *st = s->stat_seen;
  return 0;
}

DWORD DeletePathWithStreams(const std::string& path, bool is_dir, StreamStore& store,
                            const FileIdentity* expect) {
  if (expect != nullptr) {
    struct stat st;
    if (sys::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathErrorFromErrno(errno, path.c_str());
    }
    if (!SameFile(st, expect->dev, expect->ino)) return ERROR_FILE_NOT_FOUND;
  }
  // Streams kept beside the file are first moved aside, so that a failed delete can put
  // them back and a later file of the same name never finds them.
  std::string folder =
      store.kind() == StreamStoreKind::kDepot ? DepotFolderOf(path) : std::string();
  std::string aside;
  if (!folder.empty()) {
    struct stat st;
    if (sys::fstatat(AT_FDCWD, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      aside = folder + ".deleting." + std::to_string(getpid()) + "." +
              std::to_string(g_aside_counter.fetch_add(1));
      if (sys::rename(folder.c_str(), aside.c_str()) != 0) return Win32ErrorFromErrno(errno);
    }
  }
  int r = is_dir ? sys::rmdir(path.c_str()) : sys::unlink(path.c_str());
  if (r != 0) {
    int err = errno;
    if (!aside.empty()) sys::rename(aside.c_str(), folder.c_str());
    if (err == ENOTEMPTY || err == EEXIST) return ERROR_DIR_NOT_EMPTY;
    return PathErrorFromErrno(err, path.c_str());
  }
  if (!aside.empty()) {
    // The file is gone; the streams set aside go too. A failure here leaves only a folder
    // that no file name leads to.
    int dirfd = sys::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dirfd >= 0) {
      DIR* dir = sys::fdopendir(dirfd);
      if (dir == nullptr) {
        sys::close(dirfd);
      } else {
        while (struct dirent* e = sys::readdir(dir)) {
          std::string_view n(e->d_name);
          if (n != "." && n != "..") sys::unlinkat(::dirfd(dir), e->d_name, 0);
        }
        sys::closedir(dir);
      }
      sys::rmdir(aside.c_str());
    }
  }
  return ERROR_SUCCESS;
}

File::File(std::shared_ptr<FileState> state) : state_(std::move(state)) {}

File::~File() {
  if (state_ && !state_->closed) Close();
}

DWORD File::Open(std::string_view path, PathKind kind, const OpenOptions& options,
                 std::unique_ptr<File>* out) {
  return Guard([&]() -> DWORD {
    if (kind == PathKind::kFileName) return OpenStream(path, std::string_view(), options, out);
    if (DWORD e = ValidatePath(path); e != ERROR_SUCCESS) return e;
    StreamPath sp = SplitStreamPath(path);
    if (sp.has_stream && sp.stream.empty()) return ERROR_INVALID_NAME;
    return OpenStream(sp.file, sp.stream, options, out);
  });
}

DWORD File::Open(std::u16string_view path, PathKind kind, const OpenOptions& options,
                 std::unique_ptr<File>* out) {
  return Guard([&]() -> DWORD {
    std::string bytes;
    if (!Utf16ToBytes(path, &bytes)) return ERROR_INVALID_NAME;
    return Open(std::string_view(bytes), kind, options, out);
  });
}

DWORD File::OpenStream(std::string_view file_path, std::string_view stream,
                       const OpenOptions& options, std::unique_ptr<File>* out) {
  return Guard([&]() -> DWORD {
    out->reset();
    if (DWORD e = ValidatePath(file_path); e != ERROR_SUCCESS) return e;
    if (!stream.empty()) {
      if (DWORD e = ValidateStreamName(stream); e != ERROR_SUCCESS) return e;
    }
    auto s = std::make_shared<FileState>();
    s->path.assign(file_path);
    if (options.disposition == Disposition::kOpenExisting && g_redirect_count.load() > 0) {
      std::string built_at;
      if (FindBuildRedirect(s->path, &built_at)) s->path = std::move(built_at);
    }
    s->stream.assign(stream);
    s->access = options.access & kAccessReadWrite;
    s->store = GetStreamStore();
    StreamStore& store = StoreOf(s->store);
    if (s->store == StreamStoreKind::kXattr && s->stream.size() > kMaxXattrStreamName) {
      return ERROR_FILENAME_EXCED_RANGE;
    }

    bool is_stream = !s->stream.empty();
    Disposition base_how = options.disposition;
    if (is_stream) {
      // The file of a stream is opened as it is, or made when the stream is to be made.
      bool creates = base_how == Disposition::kCreateNew ||
                     base_how == Disposition::kCreateAlways || base_how == Disposition::kOpenAlways;
      base_how = creates ? Disposition::kOpenAlways : Disposition::kOpenExisting;
    }
    struct stat st;
    struct statx stx;
    bool have_stx = false;
    bool base_created = false;
    DWORD e = OpenBase(s->path, base_how, is_stream ? kAccessRead : s->access,
                       is_stream || options.allow_directory, options.no_follow,
                       static_cast<mode_t>(options.create_mode & 07777), &s->fd, &base_created, &st,
                       &stx, &have_stx);
    if (e != ERROR_SUCCESS) return e;
    s->is_dir = S_ISDIR(st.st_mode);
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->created = base_created;
    // The status taken at the open is the file's own unless the open went on to change it
    // (emptied it, or a stream open made its stream).
    const bool emptied = !base_created && (base_how == Disposition::kCreateAlways ||
                                           base_how == Disposition::kTruncateExisting);
    if (!is_stream && !emptied) {
      LearnStatus(s.get(), st, stx, have_stx);
    }
    std::unique_ptr<File> file(new File(s));

    if (base_created) {
      // A new file never inherits streams left beside an older one of the same name.
      store.Forget(s->path);
    } else if (!is_stream && options.disposition == Disposition::kCreateAlways) {
      if (DWORD r = store.RemoveAll(s->base()); r != ERROR_SUCCESS) return r;
    }

    if (!is_stream) {
      s->data_fd = s->fd;
      *out = std::move(file);
      return ERROR_SUCCESS;
    }
    s->created = false;
    DWORD r;
    if (s->store == StreamStoreKind::kXattr) {
      s->in_memory = true;
      r = OpenXattrStream(s.get(), options.disposition);
    } else {
      bool created = false;
      int flags = OpenFlagsFor(s->access);
      if (options.disposition == Disposition::kCreateAlways ||
          options.disposition == Disposition::kTruncateExisting) {
        flags = (s->access & kAccessRead) ? O_RDWR : O_WRONLY;
      }
      r = OpenDepotStream(s->base(), s->stream, StreamOpenOf(options.disposition), flags,
                          &s->data_fd, &created);
      s->created = created;
    }
    if (r != ERROR_SUCCESS) {
      if (base_created) {
        FileIdentity id{s->dev, s->ino};
        DeletePathWithStreams(s->path, false, store, &id);
      }
      return r;
    }
    *out = std::move(file);
    return ERROR_SUCCESS;
  });
}

DWORD File::CreateUnnamed(std::string_view folder, const OpenOptions& options,
                          std::unique_ptr<File>* out) {
  return Guard([&]() -> DWORD {
    out->reset();
    if (DWORD e = ValidatePath(folder); e != ERROR_SUCCESS) return e;
    if (!(options.access & kAccessWrite)) return ERROR_INVALID_PARAMETER;
    const std::string where(folder);
    int fd = sys::open(where.c_str(), OpenFlagsFor(options.access) | O_TMPFILE,
                       static_cast<mode_t>(options.create_mode & 07777));
    if (fd < 0) {
      // Kernels and file systems without unnamed files answer one of these.
      if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return ERROR_NOT_SUPPORTED;
      return OpenError(errno, where);
    }
    struct stat st;
    struct statx stx;
    bool have_stx = false;
    if (StatusOfFd(fd, &st, &stx, &have_stx) != 0) {
      int err = errno;
      sys::close(fd);
      return Win32ErrorFromErrno(err);
    }
    auto state = std::make_shared<FileState>();
    state->access = options.access & kAccessReadWrite;
    state->store = GetStreamStore();
    state->created = true;
    state->fd = state->data_fd = fd;
    state->dev = st.st_dev;
    state->ino = st.st_ino;
    // A file made just now has no attribute record yet, and this is its status.
    LearnStatus(state.get(), st, stx, have_stx);
    state->dos_known = true;
    state->dos_present = false;
    out->reset(new File(state));
    return ERROR_SUCCESS;
  });
}

DWORD File::Link(std::string_view path) {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  if (!s->path.empty() || !s->stream.empty() || s->deleted) return ERROR_INVALID_PARAMETER;
  return Guard([&]() -> DWORD {
    if (DWORD e = ValidatePath(path); e != ERROR_SUCCESS) return e;
    const std::string to(path);
    // The open file itself, which a privileged process may name; others name it through
    // its entry in /proc. Neither replaces what is at the name.
    int r = sys::linkat(s->fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH);
    if (r != 0 && (errno == ENOENT || errno == EPERM)) {
      const std::string self = "/proc/self/fd/" + std::to_string(s->fd);
      r = sys::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
      if (r != 0 && errno == ENOENT) {
        struct stat proc;
        if (sys::fstatat(AT_FDCWD, self.c_str(), &proc, 0) != 0)
          return ERROR_NOT_SUPPORTED;  // no /proc
      }
    }
    if (r != 0) return errno == EEXIST ? ERROR_FILE_EXISTS : PathErrorFromErrno(errno, to.c_str());
    NoteFileChanged(s);  // one link more, a new change time
    s->path = to;
    return ERROR_SUCCESS;
  });
}

DWORD File::Close() {
  FileState* s = state_.get();
  if (s == nullptr || s->closed) return ERROR_INVALID_HANDLE;
  DWORD result = ERROR_SUCCESS;
  try {
    if (s->in_memory && s->dirty && !s->deleted && !s->delete_on_close) {
      result = WriteXattrStream(s->fd, s->stream, s->value, 0);
    }
  } catch (const std::bad_alloc&) {
    result = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (s->delete_on_close && !s->deleted) {
    DWORD e = Delete();
    if (result == ERROR_SUCCESS) result = e;
  }
  if (s->direct_fd >= 0) sys::close(s->direct_fd);
  if (s->data_fd >= 0 && s->data_fd != s->fd) sys::close(s->data_fd);
  if (s->fd >= 0) sys::close(s->fd);
  s->fd = s->data_fd = s->direct_fd = -1;
  s->closed = true;
  if (s->handle != nullptr) {
    RemoveBorrowedHandle(s->handle);
    s->handle = nullptr;
  }
  return result;
}

DWORD File::Read(uint64_t offset, void* buf, size_t count, size_t* read) {
  return ReadData(offset, buf, count, read, false);
}

DWORD File::ReadOnce(uint64_t offset, void* buf, size_t count, size_t* read) {
  return ReadData(offset, buf, count, read, true);
}

DWORD File::ReadData(uint64_t offset, void* buf, size_t count, size_t* read, bool once) {
  *read = 0;
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  if (!(s->access & kAccessRead)) return ERROR_ACCESS_DENIED;
  if (s->is_dir && s->stream.empty()) return ERROR_INVALID_FUNCTION;
  if (count == 0) return ERROR_SUCCESS;
  if (buf == nullptr) return ERROR_INVALID_PARAMETER;
  if (s->in_memory) {
    if (offset >= s->value.size()) return ERROR_SUCCESS;
    size_t n = std::min<uint64_t>(count, s->value.size() - offset);
    std::memcpy(buf, s->value.data() + offset, n);
    *read = n;
    return ERROR_SUCCESS;
  }
  if (offset > kMaxOffset) return ERROR_SUCCESS;
  char* p = static_cast<char*>(buf);
  while (*read < count) {
    ssize_t n =
        sys::pread(s->data_fd, p + *read, count - *read, static_cast<off_t>(offset + *read));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32ErrorFromErrno(errno);
    }
    if (n == 0) break;
    *read += static_cast<size_t>(n);
    if (once) break;
  }
  return ERROR_SUCCESS;
}

DWORD File::Write(uint64_t offset, const void* buf, size_t count) {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  if (!(s->access & kAccessWrite)) return ERROR_ACCESS_DENIED;
  if (s->is_dir && s->stream.empty()) return ERROR_INVALID_FUNCTION;
  if (count == 0) return ERROR_SUCCESS;
  if (buf == nullptr) return ERROR_INVALID_PARAMETER;
  if (s->in_memory) {
    if (offset > kMaxXattrStreamSize || count > kMaxXattrStreamSize - offset) {
      return ERROR_FILE_SYSTEM_LIMITATION;
    }
    return Guard([&]() -> DWORD {
      if (s->value.size() < offset + count) s->value.resize(offset + count, '\0');
      std::memcpy(s->value.data() + offset, buf, count);
      s->dirty = true;
      return ERROR_SUCCESS;
    });
  }
  if (offset > kMaxOffset || count > kMaxOffset - offset) return ERROR_FILE_TOO_LARGE;
  NoteFileChanged(s);
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = sys::pwrite(s->data_fd, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32ErrorFromErrno(errno);
    }
    if (n == 0) return ERROR_WRITE_FAULT;
    done += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

DWORD File::OpenDirect() {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  if (s->direct_fd >= 0) return ERROR_SUCCESS;
  if (s->in_memory || s->data_fd < 0 || !(s->access & kAccessWrite) || s->is_dir)
    return ERROR_NOT_SUPPORTED;
  // The same open file again, through its descriptor: a file without a name (or renamed
  // meanwhile) is reached as well as any other, and no path is walked again.
  const std::string self = "/proc/self/fd/" + std::to_string(s->data_fd);
  int fd = sys::open(self.c_str(), O_WRONLY | O_DIRECT | O_NOCTTY);
  if (fd < 0) return ERROR_NOT_SUPPORTED;
  // Only the very file: /proc may be something else in a confined process.
  struct stat a, b;
  if (sys::fstat(fd, &a) != 0 || sys::fstat(s->data_fd, &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino) {
    sys::close(fd);
    return ERROR_NOT_SUPPORTED;
  }
  s->direct_fd = fd;
  return ERROR_SUCCESS;
}

DWORD File::WriteDirect(uint64_t offset, const void* buf, size_t count, size_t* written) {
  *written = 0;
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  if (s->direct_fd < 0) return ERROR_NOT_SUPPORTED;
  if (offset % kDirectAlign != 0 || count % kDirectAlign != 0 ||
      reinterpret_cast<uintptr_t>(buf) % kDirectAlign != 0)
    return ERROR_INVALID_PARAMETER;
  if (offset > kMaxOffset || count > kMaxOffset - offset) return ERROR_FILE_TOO_LARGE;
  NoteFileChanged(s);
  const char* p = static_cast<const char*>(buf);
  while (*written < count) {
    ssize_t n = sys::pwrite(s->direct_fd, p + *written, count - *written,
                            static_cast<off_t>(offset + *written));
    if (n < 0) {
      if (errno == EINTR) continue;
      // The file system takes no direct writes of this kind (or not of a piece that a short
      // write left unaligned): the rest goes through the page cache.
      if (errno == EINVAL) return ERROR_NOT_SUPPORTED;
      return Win32ErrorFromErrno(errno);
    }
    if (n == 0) return ERROR_WRITE_FAULT;
    *written += static_cast<size_t>(n);
  }
  return ERROR_SUCCESS;
}

DWORD File::GetSize(uint64_t* size) {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  if (s->in_memory) {
    *size = s->value.size();
    return ERROR_SUCCESS;
  }
  struct stat st;
  const int r = s->data_fd == s->fd ? StatOpenFile(s, &st) : sys::fstat(s->data_fd, &st);
  if (r != 0) return Win32ErrorFromErrno(errno);
  *size = s->is_dir && s->stream.empty() ? 0 : static_cast<uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

DWORD File::SetSize(uint64_t size) {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  if (!(s->access & kAccessWrite)) return ERROR_ACCESS_DENIED;
  if (s->is_dir && s->stream.empty()) return ERROR_INVALID_FUNCTION;
  if (s->in_memory) {
    if (size > kMaxXattrStreamSize) return ERROR_FILE_SYSTEM_LIMITATION;
    return Guard([&]() -> DWORD {
      s->value.resize(size, '\0');
      s->dirty = true;
      return ERROR_SUCCESS;
    });
  }
  if (size > kMaxOffset) return ERROR_FILE_TOO_LARGE;
  NoteFileChanged(s);
  if (sys::ftruncate(s->data_fd, static_cast<off_t>(size)) != 0) return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

DWORD File::Flush() {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  if (s->in_memory) {
    if (s->dirty && !s->deleted) {
      NoteFileChanged(s);
      DWORD e = Guard([&] { return WriteXattrStream(s->fd, s->stream, s->value, 0); });
      if (e != ERROR_SUCCESS) return e;
      s->dirty = false;
    }
    if (sys::fsync(s->fd) != 0) return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
  }
  if (sys::fdatasync(s->data_fd) != 0) return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

DWORD File::CachedChunks(uint64_t chunk, std::vector<bool>* cached) {
  cached->clear();
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (s->in_memory || s->data_fd < 0 || chunk == 0 || chunk % page != 0) return ERROR_NOT_SUPPORTED;
  struct stat st;
  if (sys::fstat(s->data_fd, &st) != 0) return Win32ErrorFromErrno(errno);
  if (st.st_uid != geteuid() && geteuid() != 0) return ERROR_NOT_SUPPORTED;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  return Guard([&]() -> DWORD {
    // One bit a chunk: a file claiming more than 16 M chunks (16 TiB of 1 MiB) is not looked at.
    if ((size + chunk - 1) / chunk > (uint64_t{1} << 24)) return ERROR_NOT_SUPPORTED;
    cached->assign((size + chunk - 1) / chunk, false);
    // Looked at through mappings of a few chunks at a time: the mapping is never touched,
    // so it brings nothing into the cache, and its address space stays small.
    const uint64_t window = std::max<uint64_t>(chunk, uint64_t{64} << 20) / chunk * chunk;
    std::vector<unsigned char> pages(static_cast<size_t>(window / page));
    for (uint64_t at = 0; at < size; at += window) {
      // Holes are passed over (what of them is cached is zeros, cheap to drop): the look goes
      // from one data extent to the next, so a sparse file costs what it holds, not its size.
      const off_t data = sys::lseek(s->data_fd, static_cast<off_t>(at), SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;
      if (data > 0 && static_cast<uint64_t>(data) >= at + window) {
        at = static_cast<uint64_t>(data) / window * window;
        if (at >= size) break;
      }
      const size_t len = static_cast<size_t>(std::min(window, size - at));
      void* map =
          sys::mmap(nullptr, len, PROT_READ, MAP_SHARED, s->data_fd, static_cast<off_t>(at));
      if (map == MAP_FAILED) {
        cached->clear();
        return ERROR_NOT_SUPPORTED;
      }
      const int r = sys::mincore(map, len, pages.data());
      sys::munmap(map, len);
      if (r != 0) {
        cached->clear();
        return ERROR_NOT_SUPPORTED;
      }
      const size_t n = static_cast<size_t>((len + page - 1) / page);
      for (size_t i = 0; i < n; ++i) {
        if (pages[i] & 1) (*cached)[static_cast<size_t>((at + i * page) / chunk)] = true;
      }
    }
    return ERROR_SUCCESS;
  });
}

void File::DropCached(uint64_t offset, uint64_t length) {
  FileState* s = state_.get();
  if (s->closed || s->in_memory || s->data_fd < 0) return;
  sys::posix_fadvise(s->data_fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                     POSIX_FADV_DONTNEED);
}

DWORD File::GetAttributes(DWORD* attributes) {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  return Guard([&]() -> DWORD {
    struct stat st;
    if (StatOpenFile(s, &st) != 0) return Win32ErrorFromErrno(errno);
    DWORD e;
    std::optional<DosInfo> info = ReadDosInfo(s, &e);
    if (e != ERROR_SUCCESS) return e;
    *attributes = AttributesOf(st, info);
    return ERROR_SUCCESS;
  });
}

DWORD File::SetAttributes(DWORD attributes) {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  return Guard([&]() -> DWORD {
    // The mode from the status; the time the record is to keep from the record, or for a
    // file without a kept creation time from the extended status (its birth time).
    struct stat st;
    if (StatOpenFile(s, &st) != 0) return Win32ErrorFromErrno(errno);
    bool had_record = false;
    if (DWORD e = LearnDosRecord(s, &had_record); e != ERROR_SUCCESS) return e;
    const std::string blob = s->dos_blob;
    std::optional<DosInfo> info = had_record ? DecodeDosAttrib(blob) : std::nullopt;
    uint64_t create = 0;
    if (info && info->create_time) {
      create = *info->create_time;
    } else {
      struct statx stx;
      if (StatxOpenFile(s, &stx) != 0) return Win32ErrorFromErrno(errno);
      create = CreationTime(info, stx);
    }
    const mode_t mode = st.st_mode;
    bool regular = S_ISREG(mode);
    DWORD word = StoredWord(attributes, S_ISDIR(mode));
    mode_t original = mode & 07777;
    mode_t wanted = ModeForAttributes(mode, attributes);
    std::string next = EncodeDosAttrib(word, create);
    if (had_record && next == blob) {
      // The record already says this: only the mode may have to follow.
      if (wanted == original) return ERROR_SUCCESS;
      NoteFileChanged(s);
      if (sys::fchmod(s->fd, wanted) != 0) return Win32ErrorFromErrno(errno);
      return ERROR_SUCCESS;
    }
    NoteFileChanged(s);
    // Writing the attribute needs write permission on the file (for its owner too): lend
    // the owner's write bit for the write when the file has none yet, also when it stays
    // read-only.
    mode_t current = original;
    if (regular && !(original & S_IWUSR)) {
      if (sys::fchmod(s->fd, original | S_IWUSR) != 0) return Win32ErrorFromErrno(errno);
      current = original | S_IWUSR;
    }
    DWORD r = ERROR_SUCCESS;
    if (sys::fsetxattr(s->fd, kDosAttribName, next.data(), next.size(), 0) != 0)
      r = Win32ErrorFromErrno(errno);
    mode_t final_mode = r == ERROR_SUCCESS ? wanted : original;  // a failed write changes nothing
    if (final_mode != current && sys::fchmod(s->fd, final_mode) != 0 && r == ERROR_SUCCESS) {
      r = Win32ErrorFromErrno(errno);
    }
    return r;
  });
}

DWORD File::GetTimes(FileTimes* times, bool with_creation) {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  return Guard([&]() -> DWORD {
    struct statx stx;
    if (StatxOpenFile(s, &stx) != 0) return Win32ErrorFromErrno(errno);
    uint64_t creation = 0;
    if (with_creation) {
      DWORD e;
      std::optional<DosInfo> info = ReadDosInfo(s, &e);
      if (e != ERROR_SUCCESS) return e;
      creation = CreationTime(info, stx);
    }
    times->creation = creation;
    times->last_access = ToFiletime(stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec);
    times->last_write = ToFiletime(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    times->change = ToFiletime(stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec);
    return ERROR_SUCCESS;
  });
}

DWORD File::SetTimes(const uint64_t* creation, const uint64_t* last_access,
                     const uint64_t* last_write) {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  return Guard([&]() -> DWORD {
    if (creation != nullptr && *creation != 0) {
      struct stat st;
      if (StatOpenFile(s, &st) != 0) return Win32ErrorFromErrno(errno);
      DWORD e;
      std::optional<DosInfo> info = ReadDosInfo(s, &e);
      if (e != ERROR_SUCCESS) return e;
      DWORD word = StoredWord(AttributesOf(st, info), S_ISDIR(st.st_mode));
      NoteFileChanged(s);
      if (DWORD r = WriteDosAttrib(s->fd, word, *creation); r != ERROR_SUCCESS) return r;
    }
    bool a = last_access != nullptr && *last_access != 0;
    bool w = last_write != nullptr && *last_write != 0;
    if (a || w) {
      struct timespec ts[2];
      ts[0].tv_sec = ts[1].tv_sec = 0;
      ts[0].tv_nsec = ts[1].tv_nsec = UTIME_OMIT;
      if (a) ts[0] = ToTimespec(*last_access);
      if (w) ts[1] = ToTimespec(*last_write);
      NoteFileChanged(s);
      if (sys::futimens(s->fd, ts) != 0) return Win32ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
  });
}

DWORD File::GetSecurity(std::string* record) {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  return Guard([&]() -> DWORD {
    TakeChanges(s);
    if (!s->security_known) {
      struct stat st;
      if (StatOpenFile(s, &st) != 0) return Win32ErrorFromErrno(errno);
      if (DWORD e = ReadSecurity(s->fd, st, &s->security_record); e != ERROR_SUCCESS) return e;
      s->security_known = true;
    }
    *record = s->security_record;
    return ERROR_SUCCESS;
  });
}

DWORD File::SetSecurity(const void* record, size_t size) {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  NoteFileChanged(s);
  return Guard([&] { return ApplySecurity(s->fd, record, size); });
}

namespace {

// The named streams of an open file, in the store's order.
DWORD ListStreamsOf(FileState* s, std::vector<StreamEntry>* streams) {
  if (s->closed) return ERROR_INVALID_HANDLE;
  return Guard([&]() -> DWORD {
    std::vector<StreamInfo> list;
    if (DWORD e = StoreOf(s->store).List(s->base(), &list); e != ERROR_SUCCESS) return e;
    streams->clear();
    for (StreamInfo& i : list) {
      StreamEntry entry;
      entry.name = BytesToUtf16(i.name);
      entry.name_bytes = std::move(i.name);
      entry.size = i.size;
      entry.allocation = i.allocation;
      streams->push_back(std::move(entry));
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace

DWORD File::ListStreams(std::vector<StreamEntry>* streams) {
  return ListStreamsOf(state_.get(), streams);
}

DWORD ListStreams(HANDLE handle, std::vector<StreamEntry>* streams) {
  std::shared_ptr<FileState> s = LookupHandle(handle);
  if (s == nullptr) return ERROR_INVALID_HANDLE;
  return ListStreamsOf(s.get(), streams);
}

DWORD SyncFolder(const std::string& folder) {
  int fd = sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErrorFromErrno(errno, folder.c_str());
  DWORD result = sys::fsync(fd) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  sys::close(fd);
  return result;
}

DWORD File::Delete() {
  FileState* s = state_.get();
  if (s->closed) return ERROR_INVALID_HANDLE;
  if (s->deleted) return ERROR_SUCCESS;
  NoteFileChanged(s);
  return Guard([&]() -> DWORD {
    StreamStore& store = StoreOf(s->store);
    if (!s->stream.empty()) {
      if (s->store == StreamStoreKind::kDepot) {
        // The name in the depot folder must still be the open stream file.
        std::string at = DepotFolderOf(s->path) + "/" + s->stream;
        struct stat open_st, path_st;
        if (sys::fstat(s->data_fd, &open_st) != 0) return Win32ErrorFromErrno(errno);
        if (sys::fstatat(AT_FDCWD, at.c_str(), &path_st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameFile(path_st, open_st.st_dev, open_st.st_ino)) {
          return ERROR_FILE_NOT_FOUND;
        }
      }
      DWORD e = store.Remove(s->base(), s->stream);
      if (e != ERROR_SUCCESS) return e;
      s->deleted = true;
      s->dirty = false;
      return ERROR_SUCCESS;
    }
    if (s->path.empty()) {  // an unnamed file goes at its close; no name to remove
      s->deleted = true;
      return ERROR_SUCCESS;
    }
    FileIdentity id{s->dev, s->ino};
    DWORD e = DeletePathWithStreams(s->path, s->is_dir, store, &id);
    if (e == ERROR_SUCCESS) s->deleted = true;
    return e;
  });
}

void File::SetDeleteOnClose(bool on) { state_->delete_on_close = on; }

HANDLE File::NativeHandle() {
  FileState* s = state_.get();
  if (s->closed) return INVALID_HANDLE_VALUE;
  if (s->handle == nullptr) {
    try {
      s->handle = RegisterBorrowedHandle(state_);
    } catch (...) {
      return INVALID_HANDLE_VALUE;
    }
    if (s->handle == nullptr) return INVALID_HANDLE_VALUE;
  }
  return s->handle;
}

bool File::is_stream() const { return !state_->stream.empty(); }
bool File::is_directory() const { return state_->is_dir; }
bool File::created() const { return state_->created; }
const std::string& File::file_path() const { return state_->path; }
const std::string& File::stream_name() const { return state_->stream; }

}  // namespace hv::platform
