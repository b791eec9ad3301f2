// hvq store [--move] [--reason TEXT] FILE...: stores each file and prints its identifier and
// name. With --move the original is removed, but only once its store has succeeded, was
// flushed and reads back with every named stream the original has: a failure at any step
// keeps the original. (A plain store keeps the named streams as far as it can.)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/ids.h"
#include "cli/info_record.h"
#include "cli/stored_object.h"
#include "platform/file.h"

namespace hvq {
namespace {

std::string FullName(hOBJECT io, const std::string& fallback) {
  tDWORD size = 0;
  if (HV_FAILED(PropGetStr(io, &size, PROP_FULL_NAME, nullptr, 0, CP_NARROW)) || size == 0) return fallback;
  std::string name(size, '\0');
  if (HV_FAILED(PropGetStr(io, &size, PROP_FULL_NAME, name.data(), size, CP_NARROW))) return fallback;
  name.resize(std::char_traits<char>::length(name.c_str()));
  return name;
}

std::string ParentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The named streams of the file open on io, with their sizes; false when they cannot be read.
bool NamedStreams(hOBJECT io, std::vector<SavedStream>* out) {
  HANDLE handle = nullptr;
  tDWORD got = 0;
  if (HV_FAILED(PropGet(io, &got, PROP_NATIVE_HANDLE, &handle, sizeof(handle))) || handle == nullptr) return false;
  std::vector<hv::platform::StreamEntry> streams;
  if (hv::platform::ListStreams(handle, &streams) != ERROR_SUCCESS) return false;
  for (hv::platform::StreamEntry& e : streams) out->push_back(SavedStream{std::move(e.name_bytes), e.size});
  return true;
}

// The first named stream of the original that the stored object, as read, lacks (or keeps
// with another size), or "" when it has them all.
std::string StreamNotKept(const std::vector<SavedStream>& original, const StoredObject& stored) {
  for (const SavedStream& want : original) {
    bool kept = false;
    for (const SavedStream& have : stored.streams) kept = kept || (have.name == want.name && have.size == want.size);
    if (!kept) return want.name;
  }
  return std::string();
}

// Removes the original of a stored object through its open IO, which deletes the file it
// has open (and the named streams kept beside it) only while the path still leads to it,
// and only when the stored object reads back with every named stream of the original.
void RemoveOriginal(Session& s, hOBJECT io, const std::string& file, const struct stat& before, uint64_t id,
                    Reporter& r) {
  const std::string stored_as = "stored as " + FormatId(id) + ", but ";
  StoredObject stored;
  hOBJECT handle = nullptr;
  tERROR e = s.storage().GetObject(&handle, id, 0, nullptr);
  if (HV_SUCCEEDED(e)) {
    Container c(s.kernel(), handle);
    e = ReadStoredObject(s.root(), c, id, &stored);
  }
  if (HV_FAILED(e)) {
    ObjClose(io);
    r.Fail("remove", file, stored_as + "the stored object does not read back; the original is kept", e);
    return;
  }
  std::vector<SavedStream> streams;
  if (!NamedStreams(io, &streams)) {
    ObjClose(io);
    r.Fail("remove", file, stored_as + "the original's named streams cannot be read; the original is kept",
           ERR_READ_FAILED);
    return;
  }
  if (std::string missing = StreamNotKept(streams, stored); !missing.empty()) {
    ObjClose(io);
    // Not kept, or its value could not be read back now: either way it is not sure.
    r.Fail("remove", file,
           stored_as + "its stream " + SafeText(missing) + " does not read back from it; the original is kept",
           ERR_FAILED);
    return;
  }
  e = PropSetBool(io, pgOBJECT_DELETE_ON_CLOSE, 1);
  if (HV_FAILED(e)) {
    ObjClose(io);
    r.Fail("remove", file, stored_as + "the original cannot be marked for removal", e);
    return;
  }
  ObjClose(io);
  struct stat after {};
  if (::lstat(file.c_str(), &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino) {
    std::string folder = ParentFolder(file);
    bool writable = ::access(folder.c_str(), W_OK | X_OK) == 0;
    r.Fail("remove", file, stored_as + "the original is still there" + (writable ? "" : ": permission denied"),
           writable ? ERR_FAILED : ERR_ACCESS_DENIED);
  }
}

void StoreOne(Session& s, const std::string& file, const StoreArgs& args, InfoRecord* info, Reporter& r) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      r.Fail("store", file, "is a symbolic link (store the file it points to)", ERR_NOT_SUPPORTED);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      r.Fail("store", file, "is a directory", ERR_INVALID_PARAMETER);
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      r.Fail("store", file, "is not a regular file", ERR_NOT_SUPPORTED);
      return;
    }
    // The store's own files are not stored again: with --move that would remove a stored
    // object, and the store would be writing the folder it reads.
    struct stat folder {}, store {};
    if (::stat(ParentFolder(file).c_str(), &folder) == 0 && ::stat(s.folder().c_str(), &store) == 0 &&
        folder.st_dev == store.st_dev && folder.st_ino == store.st_ino) {
      r.Fail("store", file, "is in the store folder", ERR_INVALID_PARAMETER);
      return;
    }
  }

  hOBJECT io = nullptr;
  tDWORD native = 0;
  tERROR e = s.OpenSource(file, &io, &native);
  s.FlushTrace();
  if (HV_FAILED(e)) {
    std::string cause = DescribeNativeError(native);
    r.Fail("store", file, cause.empty() ? DescribeCode(e) : cause, e);
    return;
  }
  std::string name = FullName(io, file);

  tQWORD id = 0;
  {
    uint64_t total = static_cast<uint64_t>(st.st_size);
    ProgressBar bar(STDERR_FILENO, "storing " + file, total, ProgressBar::Enabled(STDERR_FILENO, total));
    s.SetProgress(&bar);
    e = s.storage().StoreObject(io, 0, AsRecord(info), nullptr, &id);
    s.SetProgress(nullptr);
    bar.Finish();
  }
  s.FlushTrace();
  if (HV_FAILED(e)) {
    std::string cause;
    if (Interrupted()) {
      cause = "interrupted";
    } else if (e == ERR_STORAGE_FULL && s.limit() != 0 && static_cast<uint64_t>(st.st_size) > s.limit()) {
      cause = "larger than the storage limit of " + FormatSize(s.limit());
    } else if (e == ERR_ALREADY_EXISTS && id != 0) {
      // The object's file may be one an earlier store left unfinished (hidden or empty,
      // which the store does not list): that is no stored object to point to.
      std::vector<uint64_t> ids;
      if (HV_SUCCEEDED(s.ListIds(&ids)) && std::find(ids.begin(), ids.end(), id) == ids.end()) {
        cause = "an unfinished copy " + FormatId(id) + " of an earlier store is in the way (hvq delete " +
                FormatId(id) + " removes it)";
      } else {
        cause = "already stored as " + FormatId(id);
      }
    } else {
      cause = DescribeCode(e);
    }
    ObjClose(io);
    r.Fail("store", file, cause, e);
    return;
  }
  PrintLine(FormatId(id) + "  " + SafeText(name));
  std::fflush(stdout);
  if (args.move) {
    RemoveOriginal(s, io, file, st, id, r);
  } else {
    ObjClose(io);
  }
  s.FlushTrace();
}

}  // namespace

void RunStore(Session& s, const StoreArgs& args, Reporter& r) {
  InfoRecord info;
  InitInfoRecord(&info);
  if (!WriteInfoFields(CurrentInfo(args.reason), &info)) {
    r.Fail("store", "", "the information record does not fit", ERR_BUFFER_TOO_SMALL);
    return;
  }
  for (size_t i = 0; i < args.files.size(); ++i) {
    if (Interrupted()) {
      r.Note("interrupted; " + std::to_string(args.files.size() - i) + " file(s) not stored");
      r.MarkFailed();
      return;
    }
    StoreOne(s, args.files[i], args, &info, r);
  }
}

}  // namespace hvq
