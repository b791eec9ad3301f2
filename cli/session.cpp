/*
 * Sets up one run's access to a store folder and serves the commands from it. Open goes in a fixed
 * order: it picks and checks the folder, starts the kernel, loads the module, registers the record
 * type, binds a storage object and then subscribes to progress ticks. A step that fails is
 * reported, and the half-built session is destroyed. Later calls make more storage objects on the
 * same folder, wait for files that other processes hold, and turn typed prefixes into identifiers.
 * Trace lines collect in the kernel until FlushTrace prints them.
 */
#include "cli/session.h"
#include "cli/program_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli/escape.h"
#include "cli/ids.h"
#include "cli/info_record.h"
#include "cli/store_path.h"
#include "platform/file_locks.h"
#include "platform/folder_walk.h"
#include "platform/paths.h"
#include "storage/object_file_name.h"

namespace hvq {
namespace {

// A storage object of the root bound to folder, with the size limit `limit` (0: none), in
// *out (which the caller closes, also after a failure that left it made).
tERROR OpenStorageObject(hOBJECT root, const std::string& folder, uint64_t limit, hOBJECT* out) {
  // The folder has to be set between ObjCreate and ObjCreateDone, while the object is still being
  // made; the limit is set on the finished object. The string size counts the closing NUL.
  tERROR e = ObjCreate(root, out, IID_HV, PID_HV, 0);
  if (HV_SUCCEEDED(e)) {
    e = PropSetStr(*out, nullptr, PROP_HV_FOLDER, folder.c_str(),
                   static_cast<tDWORD>(folder.size() + 1), CP_NARROW);
  }
  if (HV_SUCCEEDED(e)) e = ObjCreateDone(*out);
  if (HV_SUCCEEDED(e) && limit != 0) {
    tQWORD value = limit;
    e = PropSet(*out, nullptr, PROP_HV_SIZE_LIMIT, &value, sizeof(value));
  }
  return e;
}

}  // namespace

// Each early return destroys s, so ~Session must cope with a session at any stage: no kernel yet,
// no subscription, no storage object.
std::unique_ptr<Session> Session::Open(const GlobalOptions& options, Reporter& reporter) {
  std::unique_ptr<Session> s(new Session());
  s->trace_ = options.trace;

  std::string error;
  s->folder_ = StoreFolder(
      options.store, options.configured_store, [](const char* name) { return std::getenv(name); },
      ::geteuid(), &error);
  if (s->folder_.empty()) {
    reporter.Fail("open the store", "", error, ERR_NOT_FOUND);
    return nullptr;
  }
  // A command that only reads never makes a store: a mistyped folder is not an empty store.
  if (struct stat st{}; !options.create && ::stat(s->folder_.c_str(), &st) != 0) {
    reporter.Fail("open the store", "", "no store at " + s->folder_, ERR_OBJECT_NOT_FOUND);
    return nullptr;
  }
  // This also runs when the folder exists: MakeFolders then makes nothing, but it still refuses a
  // path that is not a folder.
  if (int err = MakeFolders(s->folder_, &error); err != 0) {
    reporter.Fail("make the store folder", "", error, CodeFromErrno(err));
    return nullptr;
  }
  // Whoever can change the store can make a restore write any file its user may write.
  if (!options.insecure_store) {
    // Checked after the folder is made, because StoreFolderProblem reports a missing component as
    // a problem. Folders just made are checked along with the older ones above them.
    std::string problem = StoreFolderProblem(s->folder_, ::geteuid());
    if (!problem.empty()) {
      reporter.Fail("use the store", s->folder_, problem, ERR_ACCESS_DENIED);
      return nullptr;
    }
  }
  // Temporary files that killed runs left in the store go, once nobody holds them.
  if (int fd = -1; hv::platform::OpenFolder(s->folder_, &fd) == 0) {
    hv::platform::RemoveStaleTemporaries(fd, hv::platform::kTemporaryPrefix, 0);
    ::close(fd);
  }
  // Two runs on one store keep off each other's objects by file locks: a file system that
  // keeps none would let them write one object at once. (A folder where the check cannot
  // make its scratch file, read-only say, is left to the commands.)
  if (hv::platform::CheckFileLocks(s->folder_) == ERROR_NOT_SUPPORTED) {
    reporter.Fail("open the store", s->folder_,
                  "its file system does not keep file locks between processes, so two runs "
                  "could write one object at once",
                  ERR_NOT_SUPPORTED);
    return nullptr;
  }

  hv::kernel::Options kopts;
  // Any text other than "depot" selects kXattr here, so a misspelt value is not noticed at this
  // point.
  kopts.streams = options.streams == "depot" ? hv::kernel::StreamStore::kDepot
                                             : hv::kernel::StreamStore::kXattr;
  kopts.trace_to_stderr = false;
  s->kernel_ = hv::kernel::Kernel::Create(kopts);
  if (!s->kernel_) {
    reporter.Fail("start the kernel", "", "another kernel is running in this process",
                  ERR_UNEXPECTED);
    return nullptr;
  }
  // Capture starts before the module is loaded, so that lines traced by its entry routine can be
  // shown too.
  if (s->trace_) s->kernel_->CaptureTrace(true);

  std::string module = BesideProgram("libhv.so");
  tERROR entry_result = errOK;
  bool entry_ok = false;
  // Two outcomes come back: e for the load itself, and entry_result with entry_ok for the module's
  // entry routine. The trace is flushed before either is checked, so it is printed for a failed
  // load as well.
  tERROR e = s->kernel_->LoadModule(module, &entry_result, &entry_ok);
  s->FlushTrace();
  if (HV_FAILED(e)) {
    reporter.Fail("load the module", module, DescribeCode(e), e);
    return nullptr;
  }
  if (!entry_ok || HV_FAILED(entry_result)) {
    // entry_ok can be false while entry_result holds a success code; ERR_FAILED then stands in, so
    // that a failure is not reported with a success code.
    tERROR code = HV_FAILED(entry_result) ? entry_result : ERR_FAILED;
    reporter.Fail("load the module", module, "its entry routine failed", code);
    return nullptr;
  }
  e = RegisterInfoRecordType(s->root());
  if (HV_FAILED(e)) {
    reporter.Fail("register the information record", "", DescribeCode(e), e);
    return nullptr;
  }

  hOBJECT root = s->root();
  const uint64_t limit = options.limit.value_or(0);
  e = OpenStorageObject(root, s->folder_, limit, &s->storage_object_);
  // Kept for WorkerStorage, which gives its objects the same limit.
  if (HV_SUCCEEDED(e)) s->limit_ = limit;
  s->FlushTrace();
  if (HV_FAILED(e)) {
    // OpenStorageObject may fail after making the object. It is closed here, and the handle is
    // cleared so that ~Session does not close it a second time.
    if (s->storage_object_ != nullptr) ObjClose(s->storage_object_);
    s->storage_object_ = nullptr;
    reporter.Fail("open the store", s->folder_, DescribeCode(e), e);
    return nullptr;
  }
  s->storage_ = std::make_unique<StorageClient>(*s->kernel_, s->storage_object_);

  // The callback captures the plain pointer, not s: the Session stays at its heap address when the
  // unique_ptr is returned, while the local s is gone by then.
  Session* self = s.get();
  s->subscription_ =
      s->kernel_->Subscribe(msgcls_PROCESSING, nullptr, [self](const hv::kernel::Message& m) {
        // Other messages of the class are answered with errOK; a failing answer is what stops a
        // copy.
        return m.msg_id == msg_PROCESSING_TICK ? self->OnTick() : errOK;
      });
  if (options.audit) s->audit_ = std::make_unique<AuditLog>(s->folder_, options.audit_to_system);
  return s;
}

// The order matters. Unsubscribing first keeps ticks from reaching a session that is being torn
// down, the objects are closed while kernel_ still exists, and the last flush prints what closing
// them traced. The StorageClient members do not close their handles, so that is done here.
Session::~Session() {
  if (kernel_) {
    if (subscription_ != 0) kernel_->Unsubscribe(subscription_);
    if (reading_object_ != nullptr) ObjClose(reading_object_);
    for (hOBJECT o : worker_objects_)
      if (o != nullptr) ObjClose(o);
    if (storage_object_ != nullptr) ObjClose(storage_object_);
    FlushTrace();
  }
}

// The object gets no size limit, as it is meant for reading. A failure is not remembered: this
// call falls back to storage(), and the next one tries again.
StorageClient& Session::ReadingStorage() {
  if (reading_) return *reading_;
  hOBJECT object = nullptr;
  tERROR e = OpenStorageObject(root(), folder_, 0, &object);
  FlushTrace();
  if (HV_FAILED(e)) {
    if (object != nullptr) ObjClose(object);
    return *storage_;
  }
  reading_object_ = object;
  reading_ = std::make_unique<StorageClient>(*kernel_, object);
  return *reading_;
}

// References given out stay valid when the vector grows, because it holds pointers and a resize
// moves those, not the clients. Worker 0 returns before the lock is taken. The lock is held while
// an object is made, so two threads asking for the same k get the same client.
StorageClient& Session::WorkerStorage(size_t k) {
  if (k == 0) return *storage_;
  std::lock_guard<std::mutex> g(workers_mu_);
  if (k <= workers_.size() && workers_[k - 1]) return *workers_[k - 1];
  hOBJECT object = nullptr;
  tERROR e = OpenStorageObject(root(), folder_, limit_, &object);
  if (HV_FAILED(e)) {
    if (object != nullptr) ObjClose(object);
    return *storage_;
  }
  // Grows only. If worker 3 asks first, both vectors get three slots and the first two stay null
  // until workers 1 and 2 ask; a later k of 1 must not shrink them.
  if (workers_.size() < k) {
    workers_.resize(k);
    worker_objects_.resize(k, nullptr);
  }
  worker_objects_[k - 1] = object;
  workers_[k - 1] = std::make_unique<StorageClient>(*kernel_, object);
  return *workers_[k - 1];
}

// Runs inside the module's copy. A tick moves the bar by a fixed kCopyChunk, so three ticks add
// 49152 bytes. Flushing here shows trace lines while a long copy is still going on.
tERROR Session::OnTick() {
  if (progress_ != nullptr) progress_->Advance(kCopyChunk);
  if (trace_) FlushTrace();
  return Interrupted() ? ERR_FAILED : errOK;
}

// Needs both --trace and a kernel. A bar set with SetProgress must still exist here, since it may
// be cleared.
void Session::FlushTrace() {
  if (!trace_ || !kernel_) return;
  std::vector<hv::kernel::TraceLine> lines = kernel_->TakeTrace();
  bool cleared = false;
  for (const auto& line : lines) {
    // With --trace 2, lines of levels 1 and 2 are printed, and those of level 0 or 3 are dropped.
    if (line.level < 1 || line.level > *trace_) continue;
    // The bar is cleared once, before the first line that is really printed; if the filter drops
    // them all, it is left alone.
    if (!cleared && progress_ != nullptr) {
      progress_->Clear();
      cleared = true;
    }
    std::string text = SafeText(line.text, true);
    std::fprintf(stderr, "[%u] %s\n", static_cast<unsigned>(line.level), text.c_str());
  }
  std::fflush(stderr);
}

tERROR Session::OpenSource(const std::string& path, hOBJECT* io, tDWORD* native_error) {
  *io = nullptr;
  *native_error = 0;
  hOBJECT obj = nullptr;
  // If even this fails there is no object to ask, so *native_error stays 0.
  tERROR e = ObjCreate(root(), &obj, IID_IO, PID_NATIVE_IO, 0);
  if (HV_FAILED(e)) return e;
  e = PropSetStr(obj, nullptr, PROP_FULL_NAME, path.c_str(), static_cast<tDWORD>(path.size() + 1),
                 CP_NARROW);
  if (HV_SUCCEEDED(e)) e = PropSetDword(obj, PROP_OPEN_MODE, OPEN_EXISTING_ONLY);
  if (HV_SUCCEEDED(e)) e = PropSetDword(obj, PROP_ACCESS_MODE, ACCESS_READ);
  if (HV_SUCCEEDED(e)) e = ObjCreateDone(obj);
  // The native error is a property of the object, so it has to be read before the object is
  // closed.
  if (HV_FAILED(e)) {
    *native_error = PropGetDword(obj, PROP_NATIVE_ERROR);
    ObjClose(obj);
    return e;
  }
  *io = obj;
  return errOK;
}

std::string Session::ObjectPath(uint64_t id) const {
  return folder_ + "/" + hv::ObjectFileName(id);
}

bool Session::ObjectHeld(uint64_t id, bool as_writer) const {
  const std::string path = ObjectPath(id);
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOFOLLOW refuses a
  // symbolic link in the file's place.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  // Tests the lock the opener would need: a shared one conflicts only with an exclusive holder, an
  // exclusive one with any holder.
  DWORD e = hv::platform::TestFileLock(
      fd, as_writer ? hv::platform::FileLock::kExclusive : hv::platform::FileLock::kShared);
  ::close(fd);
  return e == ERROR_SHARING_VIOLATION;
}

tERROR Session::RetryWhileHeld(uint64_t id, bool as_writer, const std::function<tERROR()>& op,
                               bool* held) {
  // 5 + 10 + 20 + 40 + 80 + 160 ms: 315 ms of waiting at most. A refusal is tried again
  // even when the file looks free by the time it is looked at: its holder may just have
  // gone. A refusal for any other reason (permissions) costs that wait once.
  constexpr int kPauses = 6;
  std::chrono::milliseconds pause(5);
  bool seen_held = false;
  tERROR e = op();
  // Only ERR_ACCESS_DENIED is tried again; success or any other code ends the loop at once. op
  // runs at most seven times: once before the loop and once after each of the six pauses.
  for (int i = 0; i < kPauses && e == ERR_ACCESS_DENIED && !Interrupted(); ++i) {
    // ObjectHeld stands first so that it is asked in every round; one sighting is enough for
    // seen_held to stay true.
    seen_held = ObjectHeld(id, as_writer) || seen_held;
    std::this_thread::sleep_for(pause);
    pause *= 2;
    e = op();
  }
  // A success after some waiting gives false. If no round saw a holder, the file is looked at one
  // last time.
  if (held != nullptr) *held = e == ERR_ACCESS_DENIED && (seen_held || ObjectHeld(id, as_writer));
  return e;
}

bool Session::WaitForWriter(uint64_t id) {
  bool held = false;
  // The operation here is a mere probe that answers ERR_ACCESS_DENIED while a writer holds the
  // file, which turns the retry loop into a wait. Readers do not prolong it. An interrupt ends it
  // early, with false if the file is still held.
  RetryWhileHeld(
      id, false, [&] { return ObjectHeld(id, false) ? ERR_ACCESS_DENIED : errOK; }, &held);
  return !held;
}

tERROR Session::ListIds(std::vector<uint64_t>* ids) {
  ids->clear();
  tDWORD count = 0;
  tERROR e = storage_->GetCount(&count, cCOUNT_TOTAL | cCOUNT_REFRESH);
  FlushTrace();
  if (HV_FAILED(e)) return e;
  // The count bounds the walk, so an enumerator that fails at every step cannot keep it
  // going; the walk ends early at the end of the folder.
  for (tDWORD i = 0; i < count; ++i) {
    tQWORD id = 0;
    // The null container asks for the identifier alone, so no object is left open for the caller
    // to close.
    e = storage_->GetObjectByIndex(nullptr, &id, i, 0, nullptr);
    if (e == ERR_END_OF_LIST) break;
    // An index that fails is skipped without failing the listing, so the result can be shorter
    // than count.
    if (HV_SUCCEEDED(e)) ids->push_back(id);
  }
  FlushTrace();
  return errOK;
}

bool Session::Resolve(const std::string& text, std::string_view verb, Reporter& reporter,
                      uint64_t* id) {
  std::optional<std::string> prefix = NormalizePrefix(text);
  if (!prefix) {
    reporter.Fail(verb, text, "not an identifier (1 to 16 hexadecimal digits)",
                  ERR_INVALID_PARAMETER);
    return false;
  }
  // All 16 digits are taken as they are, without a look at the store, so success here does not
  // mean that the object exists.
  if (prefix->size() == 16) {
    *id = std::strtoull(prefix->c_str(), nullptr, 16);
    return true;
  }
  // The first prefix lists the store, and later ones reuse that list, so objects added or removed
  // in between are not noticed. A failed listing is not kept.
  if (!ids_) {
    std::vector<uint64_t> ids;
    tERROR e = ListIds(&ids);
    if (HV_FAILED(e)) {
      reporter.Fail(verb, text, "the store cannot be listed: " + DescribeCode(e), e);
      return false;
    }
    ids_ = std::move(ids);
  }
  PrefixMatch m = MatchPrefix(*prefix, *ids_);
  switch (m.kind) {
    case PrefixMatch::kFound: *id = m.id; return true;
    case PrefixMatch::kUnknown:
      reporter.Fail(verb, text, "no stored object has this identifier", ERR_OBJECT_NOT_FOUND);
      return false;
    case PrefixMatch::kAmbiguous: {
      std::string list;
      // Up to four candidates are listed in full; with five, three are shown, followed by "and 2
      // more". The remainder is therefore at least 2, and "1 more" cannot occur.
      size_t shown = m.candidates.size() > 4 ? 3 : m.candidates.size();
      for (size_t i = 0; i < shown; ++i) list += (i == 0 ? "" : ", ") + FormatId(m.candidates[i]);
      if (shown < m.candidates.size())
        list += " and " + std::to_string(m.candidates.size() - shown) + " more";
      reporter.Fail(verb, text, "ambiguous identifier, it could be " + list, ERR_NOT_MATCHED);
      return false;
    }
  }
  return false;
}

// Recording is still tried for each event after a failure; only the report is held back.
// audit_failed_ is shared with SyncAudit, so the two together report once. Without an audit log
// nothing happens.
void Session::Audit(const AuditEvent& event, Reporter& reporter) {
  std::string error;
  if (audit_ && !audit_->Record(event, &error) && !audit_failed_) {
    audit_failed_ = true;
    reporter.Fail("write the audit log", "", error, ERR_FAILED);
  }
}

void Session::SyncAudit(Reporter& reporter) {
  std::string error;
  if (audit_ && !audit_->Sync(&error) && !audit_failed_) {
    audit_failed_ = true;
    reporter.Fail("write the audit log", "", error, ERR_FAILED);
  }
}

}  // namespace hvq
