// The remote layout of a host in the bucket:
//
//   PREFIX/HOST/ID.zrq              the container file of each object as the store keeps it
//                                   (scrambled), with user metadata: its list fields (name
//                                   and reason %-encoded), the content's SHA-256 and the
//                                   container's ("container-sha256"); Object Lock
//                                   retention when asked for. An update puts a new version.
//   PREFIX/HOST/audit/OFFSET.jsonl  the audit log's lines from byte OFFSET (16 digits) of
//                                   audit.jsonl on, appended segments, each written once
//   PREFIX/HOST/catalog.json        every object the host pushed (fleet/catalog.h), deleted
//                                   ones marked; rewritten whole by a push that changes it
//                                   (each version under the retention too)
//
// A push, in this order:
//   0. With check_remote, lists the host's keys in the store: an object sent whose key is
//      missing, or holds another version than the one sent, is taken as not sent.
//   1. Compares each object file with the push state by its marks (size, inode, change
//      times): an object whose marks match was sent as it is and is neither opened nor read.
//      Only the others are opened (a shared lock holds writers off while it is sent), their
//      list fields read and their container hashed; a container whose SHA-256 is the one
//      sent is only re-marked.
//   2. Sends each new or changed container: in one PUT (Content-MD5 and SHA-256 for the
//      server to check), several at a time (PushOptions::parallel_objects), or in a
//      multipart upload, one at a time once the PUTs under way are done, whose id is saved
//      before its first part, so the next push resumes it (the parts the server holds whose
//      MD5 matches are kept); an upload that cannot be resumed is aborted. The state is saved
//      after each upload and after every few small objects (one sent and not saved is sent
//      again next time). A failure that finds the store unreachable stops the sending; the
//      PUTs under way with it finish.
//      With a retention asked for, an object or audit segment sent before without one
//      gets it now, from now on (PutRetention of the version sent).
//   3. Marks objects that are gone from the store (delete, prune) as deleted; their
//      containers stay in the bucket (and a retention keeps them there). An upload left
//      for one of them is aborted.
//   4. Sends the audit log's new complete lines as one segment.
//   5. Writes the catalog when what it says changed.
//
// What is visible when: a container is visible only whole (a PUT or a completed upload is
// atomic; parts are never visible), and the catalog names a container only once it was
// whole in the bucket (entries come from the state, which records an object only after its
// PUT or completion returned). The catalog itself is one PUT, so a reader gets the old one or
// the new one. An interruption at any point (a failed call, a kill) leaves at most: a
// container whole but not yet in the catalog, or newer than the catalog's entry (its own
// metadata names its SHA-256); an upload in progress, invisible, that the next push resumes
// or aborts; a segment of the audit log sent again. The next push finishes the work.
#include "fleet/push.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fleet/digest.h"

namespace hv::fleet {
namespace {

using json = nlohmann::ordered_json;

// What a store's failure says, on one line.
std::string Describe(const Status& s) {
  const StoreError& e = *s.error;
  std::string text = e.message.empty() ? "the store failed" : e.message;
  if (!e.code.empty()) text += " (" + e.code + ")";
  if (e.http_status != 0) text += " [HTTP " + std::to_string(e.http_status) + "]";
  return text;
}

// Whether a failure means the store cannot be reached now, so that the rest of the push
// would fail the same way.
bool Unreachable(const Status& s) {
  const StoreError& e = *s.error;
  return e.http_status == 0 || e.http_status >= 500 || e.http_status == 429 ||
         e.http_status == 403 || e.http_status == 401 || e.code == "NoSuchBucket";
}

// Reads size bytes at offset of fd.
bool ReadAt(int fd, uint64_t offset, char* buf, size_t size) {
  size_t at = 0;
  while (at < size) {
    ssize_t n = ::pread(fd, buf + at, size - at, static_cast<off_t>(offset + at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A Source of bytes [offset, offset + size) of fd.
Source FileSource(int fd, uint64_t offset, uint64_t size) {
  return [fd, offset, size](uint64_t at, char* buf, size_t want) -> size_t {
    if (at >= size) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(want, size - at));
    return ReadAt(fd, offset + at, buf, n) ? n : SIZE_MAX;
  };
}

// The SHA-256 of a container and, for a multipart upload, the MD5 of each part.
struct Hashes {
  std::string sha256_hex;
  std::vector<std::string> part_md5_hex;
};

bool HashFile(int fd, uint64_t size, uint64_t part_size, Hashes* out) {
  Digest sha(Digest::Kind::kSha256), md5(Digest::Kind::kMd5);
  std::vector<char> buf(static_cast<size_t>(std::clamp<uint64_t>(size, 1, 1 << 20)));
  uint64_t in_part = 0;
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    if (part_size != 0) n = static_cast<size_t>(std::min<uint64_t>(n, part_size - in_part));
    if (!ReadAt(fd, at, buf.data(), n)) return false;
    sha.Add(buf.data(), n);
    if (part_size != 0) {
      md5.Add(buf.data(), n);
      in_part += n;
      if (in_part == part_size || at + n == size) {
        out->part_md5_hex.push_back(Hex(md5.Finish()));
        in_part = 0;
      }
    }
    at += n;
  }
  out->sha256_hex = Hex(sha.Finish());
  return true;
}

// Runs the sends of whole containers on a few threads of their own, at most `width` at a
// time: one PUT after another waits out each round trip, and a store of many small objects
// is mostly round trips. Submit waits while `width` are under way; Drain waits for them all.
class Senders {
 public:
  explicit Senders(unsigned width) : width_(std::max(1u, width)) {}
  ~Senders() {
    Drain();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void Submit(std::function<void()> send) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return queued_.size() + busy_ < width_; });
    queued_.push_back(std::move(send));
    if (threads_.size() < width_ && threads_.size() < queued_.size() + busy_)
      threads_.emplace_back([this] { Work(); });
    cv_.notify_all();
  }
  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return queued_.empty() && busy_ == 0; });
  }
  // Waits until a Submit would not wait (for the one thread that submits).
  void WaitForRoom() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return queued_.size() + busy_ < width_; });
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queued_.empty(); });
      if (queued_.empty()) return;
      std::function<void()> send = std::move(queued_.front());
      queued_.erase(queued_.begin());
      ++busy_;
      lock.unlock();
      send();
      lock.lock();
      --busy_;
      cv_.notify_all();
    }
  }

  const unsigned width_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> queued_;
  unsigned busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class Pusher {
 public:
  Pusher(ObjectStore& store, const PushOptions& options, const LocalStore& local)
      : store_(store), options_(options), local_(local), senders_(options.parallel_objects) {}

  PushReport Run(const std::vector<LocalObject>& objects);

 private:
  int64_t Now() const {
    return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr));
  }
  bool Save() {
    std::string error;
    unsaved_objects_ = unsaved_bytes_ = 0;
    if (SavePushState(local_.state_path, state_, &error)) return true;
    report_.failures.push_back("save the push state: " + error);
    return false;
  }
  // Saves the state now and then while objects are sent: an object sent but not yet saved
  // is only sent again by the next push (a new version of the same bytes), so the state need
  // not be written, and flushed, after every small one.
  void Sent(uint64_t bytes) {
    ++unsaved_objects_;
    unsaved_bytes_ += bytes;
    if (unsaved_objects_ >= 64 || unsaved_bytes_ >= (64ull << 20)) Save();
  }
  void Fail(const std::string& what, const Status& s) {
    report_.failures.push_back(what + ": " + Describe(s));
    if (Unreachable(s)) stopped_ = true;
  }
  // A container handed to the store: what the state records of it once it is there.
  struct Sending {
    size_t slot;  // its item in report_.items
    std::string id, key, sha256_hex;
    FileMark mark;
    json fields;
    uint64_t size;
    std::optional<Retention> retention;
  };
  // Records what the send came to. Under mu_.
  void Record(const Sending& c, const Status& s, const ObjectInfo& info, bool resumed);
  std::optional<Retention> RetentionNow() const {
    if (options_.retain_seconds <= 0) return std::nullopt;
    return Retention{options_.retain_mode, Now() + options_.retain_seconds};
  }
  bool CheckRemote();
  void PushObject(const LocalObject& o);
  void ApplyRetention();
  Status SendWhole(const std::string& key, int fd, uint64_t size, const PutOptions& put,
                   ObjectInfo* info);
  Status SendParts(const std::string& id, const std::string& key, int fd, const FileMark& mark,
                   const Hashes& hashes, const PutOptions& put, ObjectInfo* info, bool* resumed);
  bool AbortStrayUploads();
  void PushAudit();
  void PushCatalog();

  ObjectStore& store_;
  const PushOptions& options_;
  const LocalStore& local_;
  // Guards what follows, which the senders' threads change too (the state, the report).
  std::mutex mu_;
  PushState state_;
  PushReport report_;
  bool stopped_ = false;  // the store is unreachable: the rest waits for the next push
  uint64_t unsaved_objects_ = 0, unsaved_bytes_ = 0;  // changes of the state not yet saved
  std::set<std::string> missing_;                     // sent, but not found so in the central store
  Senders senders_;                                   // last: its threads end before the rest goes
};

PushReport Pusher::Run(const std::vector<LocalObject>& objects) {
  std::string error;
  if (!LoadPushState(local_.state_path, &state_, &error)) {
    report_.failures.push_back(error);
    return report_;
  }
  if (state_.target != options_.target) {
    state_ = PushState();
    state_.target = options_.target;
  }
  if (options_.check_remote && !CheckRemote()) return report_;
  std::vector<std::string> present;
  for (const LocalObject& o : objects) {
    present.push_back(o.id);
    bool stopped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped = stopped_;
    }
    if (!stopped) PushObject(o);
  }
  senders_.Drain();
  if (!stopped_) ApplyRetention();  // the rest runs on this thread alone
  if (unsaved_objects_ != 0 && !Save()) return report_;
  if (stopped_) return report_;
  std::sort(present.begin(), present.end());
  // An upload begun for an object that is gone from the store is of no use any more.
  if (state_.upload && !std::binary_search(present.begin(), present.end(), state_.upload->id)) {
    if (!AbortStrayUploads()) return report_;
    state_.upload.reset();
    if (!Save()) return report_;
  }
  // Gone from the store: deleted (by delete or prune) since the last push.
  const int64_t now = Now();
  bool changed = false;
  for (auto& [id, p] : state_.objects) {
    if (p.entry.deleted || std::binary_search(present.begin(), present.end(), id)) continue;
    p.entry.deleted = true;
    p.entry.deleted_at = now;
    report_.items.push_back({id, "deleted", "", 0});
    changed = true;
  }
  if (changed && !Save()) return report_;
  PushAudit();
  if (!stopped_) PushCatalog();
  return report_;
}

void Pusher::PushObject(const LocalObject& o) {
  struct stat st {};
  if (::lstat(o.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return;  // gone meanwhile (or no file, which the store reports itself)
  }
  std::unique_lock<std::mutex> lock(mu_);
  auto known = state_.objects.find(o.id);
  const bool was_sent = known != state_.objects.end() && !known->second.entry.deleted;
  if (was_sent && known->second.mark == FileMark::Of(st)) {
    ++report_.unchanged;
    return;
  }
  const std::string sent_sha256 = was_sent ? known->second.entry.container_sha256 : "";
  lock.unlock();  // the senders record their objects meanwhile
  std::string cause;
  bool busy = false;
  auto skipped = [&](const std::string& why) {
    std::lock_guard<std::mutex> g(mu_);
    report_.items.push_back({o.id, "skipped", why, 0});
    if (!busy) report_.failures.push_back("push " + o.id + ": " + why);
  };
  int fd = local_.open_file(o.path, &cause, &busy);
  if (fd < 0) return skipped(cause);
  // Closes the file when the last one using it is done: this thread, or the sender's.
  std::shared_ptr<int> file(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  if (::fstat(fd, &st) != 0) {
    std::lock_guard<std::mutex> g(mu_);
    report_.failures.push_back("push " + o.id + ": " + std::strerror(errno));
    return;
  }
  const FileMark mark = FileMark::Of(st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  json fields;
  if (!local_.read_fields(o.id, &fields, &cause, &busy)) return skipped(cause);
  const bool multipart = size > options_.multipart_threshold;
  Hashes hashes;
  if (!HashFile(fd, size, multipart ? options_.part_size : 0, &hashes)) {
    std::lock_guard<std::mutex> g(mu_);
    report_.failures.push_back("push " + o.id + ": cannot read " + o.path);
    return;
  }
  const std::string key = ObjectKey(options_.prefix, options_.host, o.id);
  if (was_sent && sent_sha256 == hashes.sha256_hex) {
    // Sent as it is: only its marks (and what they cover) are new.
    std::lock_guard<std::mutex> g(mu_);
    PushedObject& p = state_.objects[o.id];
    p.mark = mark;
    p.entry.fields = fields;
    ++report_.unchanged;
    Sent(0);
    return;
  }
  PutOptions put;
  put.metadata = ObjectMetadata(fields, options_.host, hashes.sha256_hex);
  put.sha256_hex = hashes.sha256_hex;
  put.retention = RetentionNow();
  // One upload at a time, its id in the state: the whole sends under way finish first.
  if (multipart) {
    senders_.Drain();
  } else {
    senders_.WaitForRoom();
  }
  Sending c{0, o.id, key, hashes.sha256_hex, mark, std::move(fields), size, put.retention};
  {
    // A send that failed meanwhile may have found the store unreachable: then this one waits
    // for the next push too.
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return;
    c.slot = report_.items.size();
    report_.items.push_back({o.id, "sent", "", size});  // what it came to, once it is known
  }
  if (multipart) {
    ObjectInfo info;
    bool resumed = false;
    Status s = SendParts(o.id, key, fd, mark, hashes, put, &info, &resumed);
    std::lock_guard<std::mutex> g(mu_);
    Record(c, s, info, resumed);
    if (s.ok()) {
      state_.upload.reset();
      Save();
    }
    return;
  }
  senders_.Submit([this, c = std::move(c), file, put] {
    ObjectInfo info;
    Status s = SendWhole(c.key, *file, c.size, put, &info);
    std::lock_guard<std::mutex> g(mu_);
    Record(c, s, info, false);
    if (s.ok()) Sent(c.size);
  });
}

void Pusher::Record(const Sending& c, const Status& s, const ObjectInfo& info, bool resumed) {
  if (!s.ok()) {
    report_.items[c.slot] = {c.id, "failed", Describe(s), 0};
    Fail("push " + c.id, s);
    return;
  }
  PushedObject& p = state_.objects[c.id];
  p.mark = c.mark;
  p.entry.id = c.id;
  p.entry.fields = c.fields;
  p.entry.key = c.key;
  p.entry.etag = info.etag;
  p.entry.version_id = info.version_id;
  p.entry.container_size = c.size;
  p.entry.container_sha256 = c.sha256_hex;
  p.entry.pushed = Now();
  p.entry.retention = c.retention;
  p.entry.deleted = false;
  p.entry.deleted_at = 0;
  const char* what = resumed ? "resumed" : missing_.count(c.id) ? "resent" : "sent";
  report_.items[c.slot] = {c.id, what, "", c.size};
  report_.bytes_sent += c.size;
}

// Lists the host's keys in the central store and forgets the marks of every object sent
// whose key is missing there or whose current version is not the one sent (its etag), so
// that this push sends it again. False when the listing fails.
bool Pusher::CheckRemote() {
  std::vector<ObjectInfo> held;
  Status s = store_.List(HostPrefix(options_.prefix, options_.host), "", &held, nullptr);
  if (!s.ok()) {
    Fail("list the central store", s);
    return false;
  }
  std::map<std::string, std::string> etags;
  for (const ObjectInfo& i : held) etags[i.key] = i.etag;
  for (auto& [id, p] : state_.objects) {
    if (p.entry.deleted) continue;
    auto it = etags.find(p.entry.key);
    if (it != etags.end() && (it->second == p.entry.etag || p.entry.etag.empty())) continue;
    p.mark = FileMark();  // no file has it: the object is read and sent again
    p.entry.container_sha256.clear();
    missing_.insert(id);
  }
  report_.missing = missing_.size();
  return true;
}

// With a retention asked for, every object and audit segment sent before without one
// (pushed before the retention was set) gets it now, its retention running from now, so
// that what was sent before is kept as long as what is sent from now on. One call each,
// once.
void Pusher::ApplyRetention() {
  const std::optional<Retention> retention = RetentionNow();
  if (!retention) return;
  struct Unkept {
    std::string id, key, version;
  };
  std::vector<Unkept> unkept;  // taken first: the senders change the state
  for (const auto& [id, p] : state_.objects)
    if (!p.entry.retention && !p.entry.key.empty())
      unkept.push_back({id, p.entry.key, p.entry.version_id});
  for (const Unkept& u : unkept) {
    senders_.WaitForRoom();
    size_t slot;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopped_) break;
      slot = report_.items.size();
      report_.items.push_back({u.id, "retained", "", 0});
    }
    senders_.Submit([this, slot, u, retention] {
      Status s = store_.PutRetention(u.key, u.version, *retention);
      std::lock_guard<std::mutex> g(mu_);
      if (!s.ok()) {
        report_.items[slot] = {u.id, "failed", Describe(s), 0};
        Fail("set the retention of " + u.id, s);
        return;
      }
      state_.objects[u.id].entry.retention = retention;
      Sent(0);
    });
  }
  const std::vector<UnkeptSegment> segments = state_.audit_unkept;
  for (const UnkeptSegment& u : segments) {
    senders_.WaitForRoom();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopped_) break;
    }
    senders_.Submit([this, u, retention] {
      Status s = store_.PutRetention(u.key, u.version_id, *retention);
      std::lock_guard<std::mutex> g(mu_);
      if (!s.ok()) {
        Fail("set the retention of " + u.key, s);
        return;
      }
      std::erase(state_.audit_unkept, u);
      ++report_.audit_retained;
      Sent(0);
    });
  }
  senders_.Drain();
}

Status Pusher::SendWhole(const std::string& key, int fd, uint64_t size, const PutOptions& put,
                         ObjectInfo* info) {
  return store_.Put(key, FileSource(fd, 0, size), size, put, info);
}

bool Pusher::AbortStrayUploads() {
  std::vector<std::pair<std::string, std::string>> uploads;
  Status s = store_.ListUploads(HostPrefix(options_.prefix, options_.host), &uploads);
  if (!s.ok()) {
    Fail("list the uploads in progress", s);
    return false;
  }
  for (const auto& [key, id] : uploads) {
    Status a = store_.AbortUpload(key, id);
    if (!a.ok() && !a.error->NotFound()) {
      Fail("abort the upload of " + key, a);
      return false;
    }
  }
  return true;
}

Status Pusher::SendParts(const std::string& id, const std::string& key, int fd,
                         const FileMark& mark, const Hashes& hashes, const PutOptions& put,
                         ObjectInfo* info, bool* resumed) {
  const uint64_t part_size = options_.part_size;
  const uint64_t size = mark.size;
  const size_t count = hashes.part_md5_hex.size();
  std::vector<UploadedPart> parts(count);
  std::vector<bool> have(count, false);
  std::string upload_id;
  const std::optional<PendingUpload>& pending = state_.upload;
  if (pending && pending->id == id && pending->key == key && !pending->upload_id.empty() &&
      pending->mark == mark && pending->container_sha256 == hashes.sha256_hex &&
      pending->part_size == part_size) {
    std::vector<UploadedPart> held;
    Status s = store_.ListParts(key, pending->upload_id, &held);
    if (s.ok()) {
      upload_id = pending->upload_id;
      for (const UploadedPart& p : held) {
        size_t i = static_cast<size_t>(p.number - 1);
        if (p.number < 1 || i >= count || p.etag != hashes.part_md5_hex[i]) continue;
        parts[i] = p;
        have[i] = true;
        *resumed = true;
      }
    } else if (!s.error->NotFound()) {
      return s;
    }
  }
  if (upload_id.empty()) {
    // Whatever upload of this host is left (one this state lost track of, or one that cannot
    // be resumed) goes first, then the new one is recorded before it starts, so that a kill
    // at any point leaves nothing the next push does not find.
    if (state_.upload && !AbortStrayUploads()) {
      return Status::Fail(StoreError{0, "", "the uploads in progress cannot be cleared", true});
    }
    state_.upload = PendingUpload{id, key, "", mark, hashes.sha256_hex, part_size};
    if (!Save()) return Status::Fail(StoreError{0, "", "the push state cannot be saved", false});
    Status s = store_.StartUpload(key, put, &upload_id);
    if (!s.ok()) return s;
    state_.upload->upload_id = upload_id;
    if (!Save()) return Status::Fail(StoreError{0, "", "the push state cannot be saved", false});
  }
  // The parts not held yet, options_.parallel_parts at a time; the first failure stops the
  // others from starting a part and is the result (what was sent stays for the next push).
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::optional<Status> failure;
  auto send = [&] {
    for (size_t i = next++; i < count; i = next++) {
      if (have[i]) continue;
      {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (failure) return;
      }
      const uint64_t offset = i * part_size;
      const uint64_t n = std::min(part_size, size - offset);
      Status s = store_.PutPart(key, upload_id, static_cast<int>(i + 1), FileSource(fd, offset, n),
                                n, &parts[i]);
      if (s.ok() && parts[i].etag != hashes.part_md5_hex[i]) {
        s = Status::Fail(StoreError{
            0, "BadDigest",
            "the store gave part " + std::to_string(i + 1) + " another MD5 than the one sent",
            false});
      }
      if (!s.ok()) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::move(s);
        return;
      }
    }
  };
  const size_t missing = static_cast<size_t>(std::count(have.begin(), have.end(), false));
  const size_t threads = std::min<size_t>(std::max(1u, options_.parallel_parts), missing);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(send);
  send();
  for (std::thread& t : helpers) t.join();
  if (failure) return *failure;
  return store_.CompleteUpload(key, upload_id, parts, info);
}

void Pusher::PushAudit() {
  if (local_.audit_path.empty()) return;
  int fd = ::open(local_.audit_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;  // no log yet
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < state_.audit_sent) state_.audit_sent = 0;  // a new log: from its start
  if (size == state_.audit_sent) return;
  std::string bytes(size - state_.audit_sent, '\0');
  if (!ReadAt(fd, state_.audit_sent, bytes.data(), bytes.size())) {
    report_.failures.push_back("read " + local_.audit_path + ": " + std::strerror(errno));
    return;
  }
  // Whole lines only: one being appended goes with the next push.
  size_t end = bytes.rfind('\n');
  if (end == std::string::npos) return;
  bytes.resize(end + 1);
  char name[40];
  std::snprintf(name, sizeof(name), "audit/%016llu.jsonl",
                static_cast<unsigned long long>(state_.audit_sent));
  PutOptions put;
  put.content_type = "application/x-ndjson";
  put.sha256_hex = Hex(Sha256(bytes));
  put.retention = RetentionNow();
  const std::string key = HostPrefix(options_.prefix, options_.host) + name;
  ObjectInfo info;
  Status s = store_.PutBytes(key, bytes, put, &info);
  if (!s.ok()) {
    Fail("push the audit log", s);
    return;
  }
  if (!put.retention) state_.audit_unkept.push_back({key, info.version_id});
  state_.audit_sent += bytes.size();
  report_.audit_bytes += bytes.size();
  Save();
}

void Pusher::PushCatalog() {
  Catalog c;
  c.host = options_.host;
  c.written = Now();
  for (const auto& [id, p] : state_.objects) c.objects.push_back(p.entry);
  const std::string digest = CatalogDigest(c);
  if (digest == state_.catalog_digest) return;
  Status s = WriteCatalog(store_, options_.prefix, c, RetentionNow());
  if (!s.ok()) {
    Fail("write the catalog", s);
    return;
  }
  state_.catalog_digest = digest;
  report_.catalog_written = true;
  Save();
}

}  // namespace

std::string EncodeValue(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x20 || c > 0x7e || c == '%') {
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string DecodeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      std::string byte = FromHex(text.substr(i + 1, 2));
      if (byte.size() == 1) {
        out += byte;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Metadata ObjectMetadata(const json& fields, const std::string& host,
                        const std::string& container_sha256) {
  // S3 keeps 2 KB of user metadata: a name longer than this is cut (the catalog has it whole).
  constexpr size_t kLongestName = 1024;
  Metadata m;
  m["host"] = EncodeValue(host);
  m["container-sha256"] = container_sha256;
  for (const auto& [key, value] : fields.items()) {
    if (key == "name_hex") continue;  // name_bytes holds the same
    std::string text;
    if (value.is_string()) {
      text = EncodeValue(value.get<std::string>());
    } else if (value.is_number_unsigned() || value.is_number_integer()) {
      text = value.dump();
    } else {
      continue;  // null: not recorded
    }
    if (text.empty()) continue;  // an empty header is no header: nothing to record
    std::string name = key;
    std::replace(name.begin(), name.end(), '_', '-');
    if (key == "name" || key == "name_bytes") {
      if (text.size() > kLongestName) {
        text.resize(kLongestName);
        // No %XX cut in two.
        if (size_t pct = text.find('%', kLongestName - 2); pct != std::string::npos)
          text.resize(pct);
        m["name-cut"] = "1";
      }
    }
    m[name] = text;
  }
  return m;
}

PushReport Push(ObjectStore& store, const PushOptions& options, const LocalStore& local,
                const std::vector<LocalObject>& objects) {
  Pusher pusher(store, options, local);
  return pusher.Run(objects);
}

}  // namespace hv::fleet
