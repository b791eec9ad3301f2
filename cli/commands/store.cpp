// hvq store [--move] [--reason TEXT] FILE...: stores each file and prints its identifier and
// name. With --move the original is removed, but only once its store has succeeded, was
// flushed and reads back with every named stream the original has: a failure at any step
// keeps the original. A moved file is reported once its removal is durable too: its folder
// is flushed (once for all the files of a batch in that folder). (A plain store keeps the named
// streams as far as it can.)
//
// Many small files are stored in batches: up to --jobs of them at a time, all of a batch
// made durable by one flush of the store's file system (the kernel keeps the batch's new
// objects hidden until that flush is done), and reported in the order given once it is. A
// large file, or a single one, is stored on its own with its own flush.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/content_hash.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/ids.h"
#include "cli/info_record.h"
#include "cli/json_out.h"
#include "cli/object_file.h"
#include "cli/stored_object.h"
#include "container/value_names.h"
#include "kernel/text.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace hvq {
namespace {

std::string FullName(hOBJECT io, const std::string& fallback) {
  tDWORD size = 0;
  if (HV_FAILED(PropGetStr(io, &size, PROP_FULL_NAME, nullptr, 0, CP_NARROW)) || size == 0)
    return fallback;
  std::string name(size, '\0');
  if (HV_FAILED(PropGetStr(io, &size, PROP_FULL_NAME, name.data(), size, CP_NARROW)))
    return fallback;
  name.resize(std::char_traits<char>::length(name.c_str()));
  return name;
}

// The named streams of the file open on io, with their sizes, as the stream enumerator over
// io lists them (through the file's own handle, the list the store's capture walks); false
// when they cannot be read to their end.
bool NamedStreams(hOBJECT io, std::vector<SavedStream>* out) {
  hOBJECT enumerator = nullptr;
  if (HV_FAILED(ObjCreate(io, &enumerator, IID_OBJPTR, PID_NTFS_STREAM_ENUM, 0))) return false;
  bool ok = HV_SUCCEEDED(PropSetBool(enumerator, PROP_STREAM_ALLOW_EMPTY, 1)) &&
            HV_SUCCEEDED(ObjCreateDone(enumerator));
  tERROR next = errOK;
  while (ok && HV_SUCCEEDED(next = PtrNext(enumerator))) {
    tDWORD size = 0;
    std::u16string name;
    tQWORD bytes = 0;
    tDWORD got = 0;
    ok = HV_SUCCEEDED(PropGetStr(enumerator, &size, PROP_NAME, nullptr, 0, CP_UNICODE)) &&
         size >= sizeof(char16_t);
    if (ok) {
      name.resize(size / sizeof(char16_t));
      ok = HV_SUCCEEDED(PropGetStr(enumerator, &got, PROP_NAME, name.data(), size, CP_UNICODE)) &&
           HV_SUCCEEDED(PropGet(enumerator, &got, PROP_SIZE_Q, &bytes, sizeof(bytes)));
    }
    if (ok) {
      name.resize(std::char_traits<char16_t>::length(name.c_str()));
      out->push_back(SavedStream{hv::kernel::Narrow(name), bytes});
    }
  }
  ObjClose(enumerator);
  return ok && next == ERR_END_OF_LIST;
}

// The first named stream of the original that the stored object, as read, lacks (or keeps
// with another size), or "" when it has them all.
std::string StreamNotKept(const std::vector<SavedStream>& original, const StoredObject& stored) {
  for (const SavedStream& want : original) {
    bool kept = false;
    for (const SavedStream& have : stored.streams)
      kept = kept || (have.name == want.name && have.size == want.size);
    if (!kept) return want.name;
  }
  return std::string();
}

// What became of one file of a store, until it is reported.
struct Outcome {
  std::string file;
  int lstat_result = 0;  // of lstat on the file, with st
  struct stat st {};
  bool in_store = false;  // it lies in the store folder
  bool skipped = false;   // not started: interrupted before
  tERROR code = errOK;    // the store's result
  std::string cause;      // why it failed (empty: from code, when it is reported)
  tQWORD id = 0;
  std::string name;      // the full name it was stored under
  std::string sha256;    // of what was stored, in hex (empty: not taken)
  hOBJECT io = nullptr;  // the source, kept open for --move until it is removed
  // --move: the original is gone from its folder (durably once FlushRemovals is done); or
  // why it is kept, or why its removal is not sure.
  bool removed = false;
  std::string remove_cause;
  tERROR remove_code = errOK;
  // Without --move: the original's named streams, listed while it was open, and why each one
  // the stored object lacks was not kept (CheckStreamsKept).
  std::vector<SavedStream> source_streams;
  std::vector<std::string> streams_lost;
  // A file whose identifier was taken already (a re-dropped file, HandleRedrop): the object
  // it was compared with, and whether its content is that object's.
  uint64_t earlier_id = 0;
  bool same_as_earlier = false;
  std::string virtual_name;  // stored under this virtual name (a second object of its name)
};

// The most bytes of one stream a stored object keeps; larger streams are left out.
constexpr uint64_t kMostStreamBytes = uint64_t{1} << 20;

// Reads stored object id back as the store has it now.
tERROR ReadBack(Session& s, uint64_t id, StoredObject* out) {
  hOBJECT handle = nullptr;
  tERROR e = s.storage().GetObject(&handle, id, 0, nullptr);
  if (HV_FAILED(e)) return e;
  Container c(s.kernel(), handle);
  return ReadStoredObject(s.root(), c, id, out);
}

// Without --move: says of each named stream of the original that the stored object lacks
// why it was not kept. The store itself stands.
void CheckStreamsKept(Session& s, Outcome& o) {
  if (o.source_streams.empty() || HV_FAILED(o.code)) return;
  StoredObject stored;
  tERROR e = ReadBack(s, o.id, &stored);
  for (const SavedStream& want : o.source_streams) {
    bool kept = false;
    for (const SavedStream& have : stored.streams)
      kept = kept || (have.name == want.name && have.size == want.size);
    if (kept && HV_SUCCEEDED(e)) continue;
    std::string why =
        HV_FAILED(e) ? "the stored object does not read back (" + DescribeCode(e) + ")"
        : want.size > kMostStreamBytes ? "it is larger than 1 MiB, the most a stored stream holds"
                                       : "it could not be read";
    o.streams_lost.push_back("stored as " + FormatId(o.id) + ", but not its stream " + want.name +
                             " (" + std::to_string(want.size) + " bytes): " + why);
  }
}

// Removes the original of a stored file through its open IO o.io (which it closes), which
// deletes the file it has open (and the named streams kept beside it) only while the path
// still leads to it, and only when the stored object reads back with every named stream of
// the original. Records the outcome in o; reports nothing.
void RemoveOriginal(Session& s, Outcome& o) {
  hOBJECT io = o.io;
  o.io = nullptr;
  auto keep = [&](const std::string& cause, tERROR code) {
    if (io != nullptr) ObjClose(io);
    o.remove_cause = "stored as " + FormatId(o.id) + ", but " + cause;
    o.remove_code = code;
  };
  StoredObject stored;
  tERROR e = ReadBack(s, o.id, &stored);
  if (HV_FAILED(e)) return keep("the stored object does not read back; the original is kept", e);
  std::vector<SavedStream> streams;
  if (!NamedStreams(io, &streams)) {
    return keep("the original's named streams cannot be read; the original is kept",
                ERR_READ_FAILED);
  }
  if (std::string missing = StreamNotKept(streams, stored); !missing.empty()) {
    // Not kept, or its value could not be read back now: either way it is not sure.
    return keep(
        "its stream " + SafeText(missing) + " does not read back from it; the original is kept",
        ERR_FAILED);
  }
  e = PropSetBool(io, pgOBJECT_DELETE_ON_CLOSE, 1);
  if (HV_FAILED(e)) return keep("the original cannot be marked for removal", e);
  ObjClose(io);
  io = nullptr;
  struct stat after {};
  if (::lstat(o.file.c_str(), &after) == 0 && after.st_dev == o.st.st_dev &&
      after.st_ino == o.st.st_ino) {
    const bool writable = ::access(hv::platform::FolderOf(o.file).c_str(), W_OK | X_OK) == 0;
    return keep(
        std::string("the original is still there") + (writable ? "" : ": permission denied"),
        writable ? ERR_FAILED : ERR_ACCESS_DENIED);
  }
  o.removed = true;
}

// Makes the removals of moved originals durable: each folder that lost one is flushed once,
// after all of them are removed. Until then a power failure can bring an original back, so
// a removal whose folder cannot be flushed is reported as not sure.
void FlushRemovals(const std::vector<Outcome*>& outcomes) {
  std::vector<std::pair<std::string, DWORD>> flushed;  // folder, result
  for (Outcome* o : outcomes) {
    if (!o->removed) continue;
    const std::string folder = hv::platform::FolderOf(o->file);
    auto it = std::find_if(flushed.begin(), flushed.end(),
                           [&](const auto& f) { return f.first == folder; });
    if (it == flushed.end())
      it = flushed.emplace(flushed.end(), folder, hv::platform::SyncFolder(folder));
    if (it->second == ERROR_SUCCESS) continue;
    const std::string cause = DescribeNativeError(it->second);
    o->remove_cause = "stored as " + FormatId(o->id) +
                      ", but the removal of the original could not be flushed to the disk" +
                      (cause.empty() ? "" : " (" + cause + ")") +
                      ": it may come back after a power failure";
    o->remove_code = ERR_FAILED;
  }
}

// Whether a file goes into a durability batch: anything but a large regular file (a file
// that fails its checks fails quickly in a batch too).
constexpr uint64_t kBatchFileBytes = uint64_t{1} << 20;
// The most files of one batch: their reports wait for its commit, which flushes the whole
// file system (and so whatever else is waiting to be written there): fewer, larger batches
// spend less time in flushes. With --move each keeps its source open until then, and two
// batches may be open (one flushed, one stored), so they are smaller there.
constexpr size_t kBatchFiles = 1024;
constexpr size_t kMoveBatchFiles = 128;

bool Batchable(const Outcome& o) {
  return o.lstat_result != 0 || !S_ISREG(o.st.st_mode) ||
         static_cast<uint64_t>(o.st.st_size) <= kBatchFileBytes;
}

// Records the checksums the tap took in the new container (open for writing), with the
// SHA-256 of its named values beside them, and closes it. Checksums that were not taken
// whole are not recorded (nor the values' hash); a failure to record them fails the store
// and removes the object.
tERROR RecordChecksums(Session& s, hOBJECT handle, SourceHashTap& tap, std::string* hex) {
  Container c(s.kernel(), handle);
  tQWORD size = 0;
  tERROR e = c.GetSize(&size);
  std::optional<SourceHashTap::Digests> digests = tap.Finish(size);
  if (digests) *hex = HexSha256(digests->sha256);
  if (HV_SUCCEEDED(e) && digests) {
    const Sha256& sha = digests->sha256;
    e = c.SetNamedProp(hv::kHvqSha256, sha.data(), static_cast<tDWORD>(sha.size()));
    const std::string xxh3 = Xxh3Bytes(digests->xxh3);
    if (HV_SUCCEEDED(e))
      e = c.SetNamedProp(hv::kHvqXxh3, xxh3.data(), static_cast<tDWORD>(xxh3.size()));
    if (HV_SUCCEEDED(e)) e = WriteValuesSha256(c);
  }
  if (HV_FAILED(e)) PropSetBool(handle, pgOBJECT_DELETE_ON_CLOSE, 1);
  return e;
}

// Passes what the store reads to the hash tap, and keeps how far the source was read: a
// source that gave more or fewer bytes than its size when the store began has changed.
class ExtentTap : public hv::kernel::ContentTap {
 public:
  ExtentTap(hOBJECT source, SourceHashTap* next) : source_(source), next_(next) {}
  void Read(hOBJECT io, uint64_t pos, const void* data, size_t size) override {
    Extend(io, pos, size);
    next_->Read(io, pos, data, size);
  }
  void ReadHeld(hOBJECT io, uint64_t pos, const void* data, size_t size,
                const hv::kernel::HeldBytes& held) override {
    Extend(io, pos, size);
    next_->ReadHeld(io, pos, data, size, held);
  }
  tERROR Writing(hOBJECT io, uint64_t pos, const void* data, size_t size) override {
    return next_->Writing(io, pos, data, size);
  }
  uint64_t end() const { return end_; }

 private:
  void Extend(hOBJECT io, uint64_t pos, size_t size) {
    if (io == source_ && pos + size > end_) end_ = pos + size;
  }

  hOBJECT source_;
  SourceHashTap* next_;
  uint64_t end_ = 0;
};

// Whether the file at path (st before its store, which read `read` bytes of it) changed
// while it was being stored: it gave another number of bytes than its size, or its size or
// last write time are not what they were.
bool ChangedDuringStore(const std::string& path, const struct stat& st, uint64_t read) {
  if (read != static_cast<uint64_t>(st.st_size)) return true;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return false;
  return now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
         (now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
          now.st_mtim.tv_nsec != st.st_mtim.tv_nsec);
}

// Why the object file of id is in the way of a new store of it: a stored object (it reads
// whole, hidden for a moment by an update or not); one that another process is writing (a
// writer of a moment is waited for: then it is still storing it); or one that no process
// holds and that does not read whole: left unfinished by a store that is gone, the only
// kind that is safe to delete. *gone when the file is no longer there: another process
// deleted it meanwhile. *abandoned when it is such an unfinished copy that is still hidden,
// as a store leaves its new file until it is complete: a store killed or cut off by a power
// failure left it, and it holds nothing that was ever reported stored. (A visible file that
// does not read whole is a damaged object, kept for whoever looks at it.) A stored object
// gives "" (HandleRedrop looks at it; Report names it).
std::string InTheWay(Session& s, uint64_t id, bool* gone, bool* abandoned) {
  const std::string name = FormatId(id);
  StoredObject o;
  std::string cause;
  bool busy = false;
  tERROR e = ReadObjectQuietly(s, id, &o, /*full=*/false, &cause, &busy);
  *gone = e == ERR_OBJECT_NOT_FOUND;
  *abandoned = false;
  if (HV_SUCCEEDED(e)) return std::string();
  if (busy) return name + " is being stored by another process";
  if (*gone) return name + " was deleted by another process meanwhile; store it again";
  *abandoned = IsHiddenObjectFile(s.folder(), id);
  return "an unfinished copy " + name + " of an earlier store is in the way (hvq delete " + name +
         " removes it)";
}

// Stores the open source; when an object file is in the way, *cause says what it is. One
// that another process deleted meanwhile is no longer in the way, and an abandoned
// unfinished copy is removed: the store is tried again (a few times).
tERROR StoreOnce(Session& s, StorageClient& storage, hOBJECT io, InfoRecord* info, hOBJECT* handle,
                 tQWORD* id, std::string* cause) {
  for (int attempt = 0;; ++attempt) {
    tERROR e = storage.StoreObject(io, 0, AsRecord(info), handle, id);
    if (e != ERR_ALREADY_EXISTS || *id == 0) return e;
    bool gone = false, abandoned = false;
    *cause = InTheWay(s, *id, &gone, &abandoned);
    if (attempt == 2) return e;
    // The store's delete takes a file nobody holds; one that a store took meanwhile stays.
    if (abandoned && HV_SUCCEEDED(storage.DeleteObject(*id))) continue;
    if (!gone) return e;
  }
}

// Stores o.file (checked with lstat already) and records the outcome; reports nothing. A
// progress bar is shown only with show_progress.
void StoreFile(Session& s, StorageClient& storage, const StoreArgs& args, InfoRecord* info,
               bool show_progress, Outcome* o) {
  auto fail = [&](std::string cause, tERROR code) {
    o->cause = std::move(cause);
    o->code = code;
  };
  const struct stat& st = o->st;
  if (o->lstat_result == 0) {
    if (S_ISLNK(st.st_mode))
      return fail("is a symbolic link (store the file it points to)", ERR_NOT_SUPPORTED);
    if (S_ISDIR(st.st_mode)) return fail("is a directory", ERR_INVALID_PARAMETER);
    if (!S_ISREG(st.st_mode)) return fail("is not a regular file", ERR_NOT_SUPPORTED);
    // The store's own files are not stored again: with --move that would remove a stored
    // object, and the store would be writing the folder it reads.
    if (o->in_store) return fail("is in the store folder", ERR_INVALID_PARAMETER);
  }

  hOBJECT io = nullptr;
  tDWORD native = 0;
  tERROR e = s.OpenSource(o->file, &io, &native);
  if (HV_FAILED(e)) {
    std::string cause = DescribeNativeError(native);
    return fail(cause.empty() ? DescribeCode(e) : cause, e);
  }
  o->name = FullName(io, o->file);
  if (!o->virtual_name.empty()) {
    tPROPID prop = 0;
    e = Root(s.root())->RegisterCustomProperty(s.root(), &prop, npENGINE_VIRTUAL_OBJECT_NAME,
                                               npENGINE_VIRTUAL_OBJECT_NAME_TYPE);
    if (HV_SUCCEEDED(e)) e = PropSetStr(io, nullptr, prop, o->virtual_name.c_str(), 0, CP_NARROW);
    if (HV_FAILED(e)) {
      ObjClose(io);
      return fail("it cannot be given a name of its own: " + DescribeCode(e), e);
    }
  }
  // The content is hashed as the store reads it; the container comes back open, still
  // hidden, for the hash to be recorded in it before it is shown.
  SourceHashTap tap(io);
  ExtentTap extent(io, &tap);
  hOBJECT handle = nullptr;
  {
    hv::kernel::ScopedContentTap tapped(&extent);
    if (show_progress) {
      uint64_t total = static_cast<uint64_t>(st.st_size);
      ProgressBar bar(STDERR_FILENO, "storing " + o->file, total,
                      ProgressBar::Enabled(STDERR_FILENO, total));
      s.SetProgress(&bar);
      e = StoreOnce(s, storage, io, info, &handle, &o->id, &o->cause);
      s.SetProgress(nullptr);
      bar.Finish();
    } else {
      e = StoreOnce(s, storage, io, info, &handle, &o->id, &o->cause);
    }
  }
  if (HV_SUCCEEDED(e)) {
    e = RecordChecksums(s, handle, tap, &o->sha256);
    if (HV_FAILED(e)) o->cause = "its checksums could not be recorded: " + DescribeCode(e);
  }
  o->code = e;
  if (HV_FAILED(e)) {
    if (Interrupted()) {
      o->cause = "interrupted";
    } else if (e == ERR_FAILED && ChangedDuringStore(o->file, st, extent.end())) {
      o->cause =
          "changed while it was being stored (nothing was kept; store it again once it "
          "is quiet)";
    } else if (e == ERR_STORAGE_FULL && s.limit() != 0 &&
               static_cast<uint64_t>(st.st_size) > s.limit()) {
      o->cause = "larger than the storage limit of " + FormatSize(s.limit());
    }
    ObjClose(io);
    return;
  }
  if (args.move) {
    o->io = io;
  } else {
    NamedStreams(io, &o->source_streams);
    ObjClose(io);
  }
}

// The SHA-256 of the content of the file open on io (read whole), and whether it is the
// content of the stored object open in c (size bytes, with its recorded SHA-256 when it has
// one, else compared byte for byte).
tERROR CompareContent(hOBJECT io, Container& c, uint64_t size,
                      const std::optional<Sha256>& recorded, Sha256* digest, bool* same) {
  constexpr tDWORD kPiece = 1u << 20;
  std::vector<char> mine(kPiece), theirs;
  if (!recorded) theirs.resize(kPiece);
  StreamHasher hasher;
  bool equal = true;
  tQWORD pos = 0;
  for (;;) {
    if (Interrupted()) return ERR_FAILED;
    tDWORD got = 0;
    tERROR e = IoSeekRead(io, &got, pos, mine.data(), kPiece);
    if (HV_FAILED(e)) return e;
    if (got == 0) break;
    hasher.Add(mine.data(), got);
    if (!recorded && equal) {
      tDWORD have = 0;
      if (pos + got > size) {
        equal = false;
      } else if (HV_FAILED(c.SeekRead(&have, pos, theirs.data(), got)) || have != got ||
                 std::memcmp(mine.data(), theirs.data(), got) != 0) {
        equal = false;
      }
    }
    pos += got;
  }
  *digest = hasher.Finish();
  *same = pos == size && (recorded ? *digest == *recorded : equal);
  return errOK;
}

// A file whose identifier is taken by a stored object (the same name, size and first 4 KiB:
// a re-dropped file). Same content: the store succeeds as that object, and --move removes
// the original as after any store. Other content: it is stored as an object of its own, its
// identifier made from its name and a virtual name that holds its SHA-256; the object
// records the file's own full name, which show and restore use. Runs where RemoveOriginal
// does, on the calling thread.
void HandleRedrop(Session& s, const StoreArgs& args, InfoRecord* info, Outcome& o) {
  if (o.code != ERR_ALREADY_EXISTS || o.id == 0 || !o.cause.empty()) return;
  // One look at the object's file, not a listing of the store: a tree stored again costs
  // a look per file, not a walk of the whole store per file.
  if (!IsListedObjectFile(s.folder(), o.id))
    return;  // hidden a moment by an update: Report names it stored
  for (int round = 0; round < 2; ++round) {
    hOBJECT io = nullptr;
    tDWORD native = 0;
    if (HV_FAILED(s.OpenSource(o.file, &io, &native))) return;
    hOBJECT handle = nullptr;
    tERROR e = s.storage().GetObject(&handle, o.id, 0, nullptr);
    if (HV_FAILED(e)) {
      ObjClose(io);
      return;
    }
    Sha256 digest{};
    bool same = false;
    {
      Container c(s.kernel(), handle);
      std::optional<Sha256> recorded;
      tQWORD size = 0;
      e = c.GetSize(&size);
      if (HV_SUCCEEDED(e)) e = ReadRecordedSha256(c, &recorded);
      if (HV_SUCCEEDED(e)) e = CompareContent(io, c, size, recorded, &digest, &same);
    }
    if (HV_FAILED(e)) {
      ObjClose(io);
      o.cause = "already stored as " + FormatId(o.id) +
                ", and its content cannot be compared with it: " + DescribeCode(e);
      return;
    }
    if (same) {
      o.earlier_id = o.id;
      o.same_as_earlier = true;
      o.code = errOK;
      o.sha256 = HexSha256(digest);
      o.name = FullName(io, o.file);
      if (args.move) {
        o.io = io;
      } else {
        NamedStreams(io, &o.source_streams);
        ObjClose(io);
      }
      return;
    }
    ObjClose(io);
    if (round == 1) {
      o.cause = "already stored as " + FormatId(o.id) + " with other content";
      return;
    }
    // Other content under a taken identifier: an object of its own.
    Outcome again;
    again.file = o.file;
    again.lstat_result = o.lstat_result;
    again.st = o.st;
    again.virtual_name = "hvq redrop sha256:" + HexSha256(digest);
    StoreFile(s, s.storage(), args, info, false, &again);
    again.earlier_id = o.id;
    if (again.code == ERR_ALREADY_EXISTS && again.cause.empty() && again.id != 0) {
      o.earlier_id = o.id;
      o.id = again.id;  // stored so before: compare with that one
      continue;
    }
    o = std::move(again);
    return;
  }
}

// Reports the outcome of one file: its line, or its failure; with --move, the failure of
// the original's removal (RemoveOriginal and FlushRemovals have run).
void Report(Session& s, Outcome& o, const std::string& reason, Reporter& r,
            nlohmann::ordered_json* json) {
  AuditEvent event;
  event.action = "store";
  if (o.id != 0) event.id = o.id;
  event.name = o.name.empty() ? o.file : o.name;
  event.sha256 = o.sha256;
  event.reason = reason;
  if (HV_FAILED(o.code)) {
    std::string cause = o.cause;
    Reporter::Kind kind = Reporter::Kind::kOther;
    if (cause.empty() && o.code == ERR_ALREADY_EXISTS && o.id != 0)
      cause = "already stored as " + FormatId(o.id);
    // A file its identifier's object holds already, which could not be taken for it.
    if (o.code == ERR_ALREADY_EXISTS && cause.rfind("already stored as ", 0) == 0)
      kind = Reporter::Kind::kAlreadyStored;
    event.result = o.code;
    event.cause = cause.empty() ? DescribeCode(o.code) : cause;
    s.Audit(event, r);
    r.Fail("store", o.file, event.cause, o.code, kind);
    return;
  }
  s.Audit(event, r);
  if (json != nullptr) {
    nlohmann::ordered_json e;
    e["id"] = FormatId(o.id);
    e["name"] = o.name;
    e["file"] = o.file;
    if (o.same_as_earlier) {
      e["outcome"] = "already quarantined";
    } else if (o.earlier_id != 0) {
      e["outcome"] = "stored with other content than an object of its name";
      e["differs_from"] = FormatId(o.earlier_id);
    } else {
      e["outcome"] = "stored";
    }
    json->push_back(std::move(e));
  }
  std::string line = FormatId(o.id) + "  " + SafeText(o.name);
  if (o.same_as_earlier) {
    line += "  (already quarantined as " + FormatId(o.id) + ")";
  } else if (o.earlier_id != 0) {
    line += "  (stored as a new object: its content differs from " + FormatId(o.earlier_id) +
            ", which has its name)";
  }
  if (json == nullptr) {
    PrintLine(line);
    std::fflush(stdout);
  }
  if (!o.remove_cause.empty()) r.Fail("remove", o.file, o.remove_cause, o.remove_code);
  for (const std::string& lost : o.streams_lost) r.Fail("store", o.file, lost, ERR_FAILED);
}

// How many files of a batch are stored at a time.
unsigned BatchJobs(Session& s, const StoreArgs& args, size_t files) {
  unsigned jobs = args.jobs;
  if (jobs == 0) jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  if (s.tracing()) jobs = 1;  // trace lines in the order of the calls
  return static_cast<unsigned>(std::min<size_t>(jobs, files));
}

// A stored batch whose shared flush runs on a thread of its own, while the next batch is
// stored.
struct FlushingBatch {
  std::vector<Outcome> outcomes;
  std::thread commit;
  tERROR committed = errOK;
};

// Stores the files of batch (all batchable) into a new durability batch, several at a time,
// and starts its flush. Reports nothing: see ReportBatch.
std::unique_ptr<FlushingBatch> StoreBatch(Session& s, const StoreArgs& args, const InfoRecord& info,
                                          std::vector<Outcome> batch) {
  auto f = std::make_unique<FlushingBatch>();
  f->outcomes = std::move(batch);
  std::vector<Outcome>& outcomes = f->outcomes;
  const uint64_t id = s.kernel().BeginDurabilityBatch();
  std::atomic<size_t> next{0}, workers{0};
  auto work = [&] {
    InfoRecord own = info;  // the module reads the record it is given
    StorageClient& storage = s.WorkerStorage(workers.fetch_add(1));
    for (size_t k; (k = next.fetch_add(1)) < outcomes.size();) {
      if (Interrupted()) {
        outcomes[k].skipped = true;
        continue;
      }
      StoreFile(s, storage, args, &own, false, &outcomes[k]);
    }
  };
  RunOnThreads(BatchJobs(s, args, outcomes.size()), work);
  FlushingBatch* raw = f.get();
  hv::kernel::Kernel* kernel = &s.kernel();
  f->commit =
      std::thread([raw, kernel, id] { raw->committed = kernel->CommitDurabilityBatch(id); });
  return f;
}

// Waits for the flush of a stored batch, then reports each of its files in order. No store
// is reported before the flush is done; when it failed, every store of the batch is undone
// and reported failed. With --move, the originals of the batch are removed and their
// folders flushed before the first of them is reported. Returns how many files were not started
// (interrupted).
size_t ReportBatch(Session& s, const StoreArgs& args, InfoRecord& info, FlushingBatch& f,
                   Reporter& r, nlohmann::ordered_json* json) {
  f.commit.join();
  s.FlushTrace();
  size_t skipped = 0;
  std::vector<Outcome*> stored;
  for (Outcome& o : f.outcomes) {
    if (o.skipped) {
      ++skipped;
      continue;
    }
    if (HV_SUCCEEDED(o.code) && HV_FAILED(f.committed)) {
      // Not on the disk for sure, or not visible: it is not stored.
      if (o.io != nullptr) ObjClose(o.io);
      o.io = nullptr;
      s.storage().DeleteObject(o.id);
      o.code = f.committed;
      o.cause = "the store could not be flushed to the disk (" + DescribeCode(f.committed) + ")";
    }
    HandleRedrop(s, args, &info, o);
    if (o.io != nullptr) RemoveOriginal(s, o);
    CheckStreamsKept(s, o);
    stored.push_back(&o);
  }
  FlushRemovals(stored);
  for (Outcome* o : stored) Report(s, *o, args.reason, r, json);
  s.SyncAudit(r);
  s.FlushTrace();
  return skipped;
}

// Adds the regular files under folder (at any depth, in name order) to *files. Nothing is
// followed: a symbolic link, and anything else that is no regular file or folder, is
// reported as skipped; so is the store folder, should it lie below. A folder that cannot be
// read is a failure.
void WalkFolder(const std::string& folder, const struct stat& store, bool store_known,
                std::vector<std::string>* files, Reporter& r) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    int err = errno;
    r.Fail("store", folder, std::string("the folder cannot be read: ") + std::strerror(err),
           CodeFromErrno(err));
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = (folder.back() == '/' ? folder : folder + "/") + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) continue;  // gone since the listing
      r.Fail("store", path, std::strerror(err), CodeFromErrno(err));
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      files->push_back(path);
    } else if (S_ISDIR(st.st_mode)) {
      if (store_known && st.st_dev == store.st_dev && st.st_ino == store.st_ino) {
        r.Info("skipped " + path + ": the store folder");
        continue;
      }
      WalkFolder(path, store, store_known, files, r);
    } else {
      r.Info("skipped " + path + ": " +
             (S_ISLNK(st.st_mode) ? "a symbolic link (not followed)" : "not a regular file"));
    }
  }
}

// The files to store: those named, those of --files-from, and with --recursive the regular
// files under each named folder.
std::vector<std::string> FilesToStore(Session& s, const StoreArgs& args, Reporter& r) {
  std::vector<std::string> named = args.files;
  if (!args.files_from.empty()) {
    std::string error;
    if (!ReadList(args.files_from, args.null, &named, &error)) {
      r.Fail("read", args.files_from == "-" ? "standard input" : args.files_from, error,
             ERR_READ_FAILED);
      return {};
    }
  }
  if (!args.recursive) return named;
  struct stat store {};
  const bool store_known = ::stat(s.folder().c_str(), &store) == 0;
  std::vector<std::string> files;
  for (const std::string& file : named) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      WalkFolder(file, store, store_known, &files, r);
    } else {
      files.push_back(file);  // stored, or refused, as it is
    }
  }
  return files;
}

}  // namespace

void RunStore(Session& s, const StoreArgs& args, Reporter& r) {
  InfoRecord info;
  InitInfoRecord(&info);
  if (!WriteInfoFields(CurrentInfo(args.reason), &info)) {
    r.Fail("store", "", "the information record does not fit", ERR_BUFFER_TOO_SMALL);
    return;
  }
  const std::vector<std::string> files = FilesToStore(s, args, r);
  const size_t n = files.size();
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  nlohmann::ordered_json* json = args.json ? &entries : nullptr;
  struct stat store {};
  const bool store_known = ::stat(s.folder().c_str(), &store) == 0;
  std::string folder_name;  // the folder of the last file looked at, and its status
  struct stat folder {};
  int folder_result = -1;
  auto checked = [&](size_t i) {
    Outcome o;
    o.file = files[i];
    o.lstat_result = ::lstat(o.file.c_str(), &o.st);
    if (o.lstat_result == 0 && store_known) {
      std::string parent = hv::platform::FolderOf(o.file);
      if (parent != folder_name || folder_result != 0) {
        folder_result = ::stat(parent.c_str(), &folder);
        folder_name = std::move(parent);
      }
      o.in_store =
          folder_result == 0 && folder.st_dev == store.st_dev && folder.st_ino == store.st_ino;
    }
    return o;
  };
  // A batch is stored while the one before it is flushed, and reported after it.
  std::unique_ptr<FlushingBatch> flushing;
  size_t not_stored = 0;  // files of interrupted batches that were not started
  auto report_flushing = [&] {
    if (flushing) not_stored += ReportBatch(s, args, info, *flushing, r, json);
    flushing.reset();
  };
  for (size_t i = 0; i < n;) {
    if (Interrupted()) {
      report_flushing();
      not_stored += n - i;
      break;
    }
    // A run of small files goes in one batch; a single or large file on its own, with its
    // own flush (and a progress bar on a terminal).
    std::vector<Outcome> batch;
    const size_t most = args.move ? kMoveBatchFiles : kBatchFiles;
    while (i + batch.size() < n && batch.size() < most) {
      Outcome o = checked(i + batch.size());
      if (!Batchable(o)) break;
      batch.push_back(std::move(o));
    }
    if (batch.size() >= 2) {
      i += batch.size();
      std::unique_ptr<FlushingBatch> stored = StoreBatch(s, args, info, std::move(batch));
      report_flushing();
      flushing = std::move(stored);
      continue;
    }
    report_flushing();
    Outcome o = batch.empty() ? checked(i) : std::move(batch.front());
    StoreFile(s, s.storage(), args, &info, true, &o);
    HandleRedrop(s, args, &info, o);
    if (o.io != nullptr) RemoveOriginal(s, o);
    CheckStreamsKept(s, o);
    FlushRemovals({&o});
    s.FlushTrace();
    Report(s, o, args.reason, r, json);
    s.SyncAudit(r);
    s.FlushTrace();
    ++i;
  }
  report_flushing();
  if (json != nullptr) PrintLine(DumpJson(entries));
  if (not_stored != 0) {
    r.Note("interrupted; " + Plural(not_stored, "file") + " not stored");
    r.MarkFailed();
  }
}

}  // namespace hvq
