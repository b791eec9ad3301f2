/*
 * Keeps an S3-like bucket in memory, with versions, retention, multipart uploads and faults that
 * can be set off on purpose. Each store operation first passes Enter, which counts the call, runs
 * the hook and may fail it, and then takes mu_ itself for the real work. objects_ holds the
 * versions of a key oldest first, so the last one is current; uploads_ holds parts until
 * CompleteUpload joins them into a version through AddVersion. Sources and sinks run without mu_,
 * while the private helpers that touch the maps expect it to be held.
 */
#include "fleet/memory_store.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "fleet/digest.h"

namespace hv::fleet {
namespace {

Status Error(int http, std::string code, std::string message) {
  StoreError e;
  e.http_status = http;
  e.code = std::move(code);
  e.message = std::move(message);
  // A 503 is marked retryable; a 404 is not, and neither is status 0, used where there was no HTTP
  // answer.
  e.retryable = http >= 500;
  return Status::Fail(std::move(e));
}

Status NoSuchKey() { return Error(404, "NoSuchKey", "The specified key does not exist."); }
Status NoSuchUpload() { return Error(404, "NoSuchUpload", "The specified upload does not exist."); }

// Reads size bytes from body; false when it gives fewer or fails.
bool ReadBody(const Source& body, uint64_t size, std::string* out) {
  out->clear();
  out->reserve(size);
  char buf[65536];
  while (out->size() < size) {
    // Asks for no more than the buffer or the rest holds: a size of 100000 is read as 65536 bytes
    // at 0 and 34464 at 65536. A size of 0 never calls body.
    size_t want = std::min<uint64_t>(sizeof(buf), size - out->size());
    size_t n = body(out->size(), buf, want);
    // SIZE_MAX is the source's sign of failure; 0 means it ended before size bytes came.
    if (n == SIZE_MAX || n == 0) return false;
    out->append(buf, n);
  }
  return true;
}

bool Locked(const MemoryStore::Version& v, int64_t now, bool bypass_governance) {
  // The end is exclusive: a version with retain_until equal to now is already free. Bypassing
  // helps against governance mode only.
  if (!v.retention || v.retention->retain_until <= now) return false;
  return v.retention->mode == Retention::Mode::kCompliance || !bypass_governance;
}

}  // namespace

MemoryStore::MemoryStore() : MemoryStore(Options()) {}
MemoryStore::MemoryStore(Options options) : options_(std::move(options)) {}

void MemoryStore::FailCall(uint64_t n, Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counting restarts, so n = 1 hits the next call. The fault strikes once, as calls_ then moves
  // past n; n = 0 sets none.
  calls_ = 0;
  fail_at_ = n;
  fault_ = fault;
}

void MemoryStore::OnCall(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

Status MemoryStore::Lost() { return Error(0, "", "no answer from the store (a test's fault)"); }

// Returns a Status when the operation must stop at once, else nullopt. When *fail_after is set,
// the operation does its work and then answers Lost; an error of its own still comes first.
std::optional<Status> MemoryStore::Enter(const std::string& name, bool* fail_after) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The hook is copied and run without mu_, so it may call the store, for instance to slip in a
    // competing write. Such a call passes Enter too and runs the hook again, so the hook must stop
    // that recursion itself.
    hook = hook_;
  }
  if (hook) hook(name);
  std::lock_guard<std::mutex> lock(mu_);
  ++calls_of_[name];
  // Counted before the checks below, so calls refused by a store that is down or has no bucket
  // count as well.
  uint64_t n = ++calls_;
  *fail_after = false;
  if (down_) return Lost();
  if (!options_.bucket_exists && name != "create-bucket")
    return Error(404, "NoSuchBucket", "The specified bucket does not exist.");
  if (fail_at_ != 0 && n == fail_at_) {
    if (fault_ == Fault::kBefore) return Lost();
    *fail_after = true;
  }
  return std::nullopt;
}

int64_t MemoryStore::Now() const {
  // Called with mu_ held, so a clock supplied in the options must not call back into the store.
  return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr));
}

// Needs mu_ held, and the pointer lasts only until the key's versions change. A delete marker on
// top makes the key absent although older versions remain.
const MemoryStore::Version* MemoryStore::Current(const std::string& key) const {
  auto it = objects_.find(key);
  if (it == objects_.end() || it->second.empty() || it->second.back().delete_marker) return nullptr;
  return &it->second.back();
}

// full adds metadata and retention; Head asks for them, while List and the writes leave them out.
ObjectInfo MemoryStore::InfoOf(const std::string& key, const Version& v, bool full) {
  ObjectInfo info;
  info.key = key;
  info.size = v.bytes.size();
  info.etag = v.etag;
  info.last_modified = v.last_modified;
  info.version_id = v.id;
  if (full) {
    info.metadata = v.metadata;
    info.retention = v.retention;
  }
  return info;
}

// Needs mu_ held. The caller supplies the etag, because a plain put and a completed upload derive
// it differently.
Status MemoryStore::AddVersion(const std::string& key, std::string bytes, std::string etag,
                               const PutOptions& options, ObjectInfo* out) {
  if (options.retention && !options_.object_lock)
    return Error(400, "InvalidRequest", "Bucket is missing Object Lock Configuration");
  if (!options.sha256_hex.empty() && options.sha256_hex != Hex(Sha256(bytes)))
    return Error(400, "BadDigest", "The SHA-256 you specified did not match what we received.");
  // Creates the entry for a new key, so it comes after the checks: a refused write leaves no key
  // without versions behind.
  std::vector<Version>& versions = objects_[key];
  Version v;
  v.bytes = std::move(bytes);
  v.etag = std::move(etag);
  v.metadata = options.metadata;
  v.retention = options.retention;
  v.last_modified = Now();
  if (Versioned()) {
    v.id = "v" + std::to_string(next_version_++);
  } else {
    // Without versioning the new bytes replace the old ones, and the version id stays empty.
    versions.clear();
  }
  versions.push_back(std::move(v));
  if (out != nullptr) *out = InfoOf(key, versions.back(), false);
  return Status::Ok();
}

Status MemoryStore::CreateBucket(bool object_lock, bool* already) {
  bool after = false;
  if (auto failed = Enter("create-bucket", &after)) return *failed;
  std::lock_guard<std::mutex> lock(mu_);
  if (object_lock && !options_.can_lock)
    return Error(400, "InvalidRequest", "Object Lock is not supported by this store");
  // An existing bucket is a success that keeps its settings, whatever object_lock asks for. Read
  // before the change below, or *already would be true every time.
  if (already != nullptr) *already = options_.bucket_exists;
  if (!options_.bucket_exists) {
    options_.bucket_exists = true;
    options_.object_lock = object_lock;
    options_.versioning = object_lock;
  }
  // The change stands even when the answer is lost, so a caller that sees the error can't conclude
  // that nothing happened.
  return after ? Lost() : Status::Ok();
}

Status MemoryStore::ObjectLockEnabled(bool* enabled) {
  bool after = false;
  if (auto failed = Enter("lock-config", &after)) return *failed;
  std::lock_guard<std::mutex> lock(mu_);
  *enabled = options_.object_lock;
  return after ? Lost() : Status::Ok();
}

Status MemoryStore::Put(std::string_view key, const Source& body, uint64_t size,
                        const PutOptions& options, ObjectInfo* out) {
  bool after = false;
  if (auto failed = Enter("put", &after)) return *failed;
  std::string bytes;
  // Read before mu_ is taken, so a slow source doesn't block other calls and may use the store
  // itself.
  if (!ReadBody(body, size, &bytes)) return Error(0, "", "the body could not be read");
  std::lock_guard<std::mutex> lock(mu_);
  // Check and write happen under one lock, so of two racing if_absent puts only one succeeds. A
  // key under a delete marker counts as absent.
  if (options.if_absent && Current(std::string(key)) != nullptr)
    return Error(412, "PreconditionFailed", "At least one of the preconditions failed.");
  // Computed in its own statement because the next call moves bytes away, and the order in which
  // arguments are evaluated is not fixed.
  std::string etag = Hex(Md5(bytes));
  Status s = AddVersion(std::string(key), std::move(bytes), std::move(etag), options, out);
  if (!s.ok()) return s;
  return after ? Lost() : Status::Ok();
}

Status MemoryStore::PutBytes(std::string_view key, std::string_view bytes,
                             const PutOptions& options, ObjectInfo* out) {
  return Put(
      key,
      [&](uint64_t at, char* buf, size_t size) {
        // Keeps the unsigned subtraction below from wrapping round.
        if (at > bytes.size()) return size_t(0);
        size_t n = std::min<uint64_t>(size, bytes.size() - at);
        std::copy_n(bytes.data() + at, n, buf);
        return n;
      },
      bytes.size(), options, out);
}

Status MemoryStore::Head(std::string_view key, ObjectInfo* out) {
  bool after = false;
  if (auto failed = Enter("head", &after)) return *failed;
  std::lock_guard<std::mutex> lock(mu_);
  const Version* v = Current(std::string(key));
  // Code and message stay empty because an HTTP HEAD answer carries no body to hold them.
  if (v == nullptr) return Error(404, "", "");
  *out = InfoOf(std::string(key), *v, true);
  return after ? Lost() : Status::Ok();
}

Status MemoryStore::Get(std::string_view key, uint64_t offset, uint64_t length, const Sink& sink) {
  bool after = false;
  if (auto failed = Enter("get", &after)) return *failed;
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Version* v = Current(std::string(key));
    if (v == nullptr) return NoSuchKey();
    // For 10 bytes, offset 9 gives one byte and offset 10 fails. An empty object read from 0
    // succeeds without calling sink.
    if (offset > v->bytes.size() || (offset == v->bytes.size() && offset != 0))
      return Error(416, "InvalidRange", "The requested range is not satisfiable");
    // substr cuts length at the end of the object. The copy lets sink run without mu_, unaffected
    // by later writes.
    bytes = v->bytes.substr(offset, length);
  }
  // In pieces, as a transfer delivers them.
  for (size_t at = 0; at < bytes.size(); at += 65536) {
    size_t n = std::min<size_t>(65536, bytes.size() - at);
    if (!sink(bytes.data() + at, n)) return Error(0, "", "the transfer was stopped");
  }
  return after ? Lost() : Status::Ok();
}

Status MemoryStore::GetBytes(std::string_view key, std::string* out) {
  out->clear();
  // The largest length means up to the end. After a failure, out may hold the pieces that had
  // already arrived.
  return Get(key, 0, UINT64_MAX, [&](const char* data, size_t size) {
    out->append(data, size);
    return true;
  });
}

Status MemoryStore::List(std::string_view prefix, std::string_view delimiter,
                         std::vector<ObjectInfo>* objects, std::vector<std::string>* prefixes) {
  bool after = false;
  if (auto failed = Enter("list", &after)) return *failed;
  std::lock_guard<std::mutex> lock(mu_);
  if (objects != nullptr) objects->clear();
  if (prefixes != nullptr) prefixes->clear();
  std::set<std::string> common;
  for (const auto& [key, versions] : objects_) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const Version* v = Current(key);
    if (v == nullptr) continue;
    if (!delimiter.empty()) {
      // The search starts behind the prefix, so delimiters inside it don't count. With prefix "a/"
      // and delimiter "/", "a/b/c" is folded into "a/b/" while "a/x" is listed as an object. The
      // set reports each common prefix once.
      size_t at = key.find(delimiter, prefix.size());
      if (at != std::string::npos) {
        common.insert(key.substr(0, at + delimiter.size()));
        continue;
      }
    }
    if (objects != nullptr) objects->push_back(InfoOf(key, *v, false));
  }
  if (prefixes != nullptr) prefixes->assign(common.begin(), common.end());
  return after ? Lost() : Status::Ok();
}

// With a version id, that version is really removed; without one, a versioned bucket only gains a
// delete marker and an unversioned one loses the object. Deleting what doesn't exist succeeds, so
// a repeated delete does no harm.
Status MemoryStore::Delete(std::string_view key_view, std::string_view version_id,
                           bool bypass_governance) {
  bool after = false;
  if (auto failed = Enter("delete", &after)) return *failed;
  std::lock_guard<std::mutex> lock(mu_);
  std::string key(key_view);
  auto it = objects_.find(key);
  if (!version_id.empty()) {
    if (it == objects_.end()) return after ? Lost() : Status::Ok();
    auto& versions = it->second;
    auto v = std::find_if(versions.begin(), versions.end(),
                          [&](const Version& x) { return x.id == version_id; });
    if (v == versions.end()) return after ? Lost() : Status::Ok();
    if (Locked(*v, Now(), bypass_governance))
      return Error(403, "AccessDenied", "Access Denied: the version is under retention");
    // Removing a delete marker that is the newest version makes the one before it current again.
    versions.erase(v);
    if (versions.empty()) objects_.erase(it);
  } else if (Versioned()) {
    Version marker;
    marker.id = "v" + std::to_string(next_version_++);
    marker.delete_marker = true;
    marker.last_modified = Now();
    // Looked up by key and not through it, which may be end(): a marker is added even for a key
    // never written. Retention isn't consulted, since no version is removed.
    objects_[key].push_back(std::move(marker));
  } else if (it != objects_.end()) {
    objects_.erase(it);
  }
  return after ? Lost() : Status::Ok();
}

Status MemoryStore::PutRetention(std::string_view key_view, std::string_view version_id,
                                 const Retention& retention) {
  bool after = false;
  if (auto failed = Enter("retention", &after)) return *failed;
  std::lock_guard<std::mutex> lock(mu_);
  if (!options_.object_lock)
    return Error(400, "InvalidRequest", "Bucket is missing Object Lock Configuration");
  auto it = objects_.find(std::string(key_view));
  if (it == objects_.end()) return NoSuchKey();
  Version* v = nullptr;
  for (Version& x : it->second) {
    // No version id means the newest version; if that is a delete marker, the answer is NoSuchKey.
    if (version_id.empty() ? &x == &it->second.back() : x.id == version_id) v = &x;
  }
  if (v == nullptr || v->delete_marker) return NoSuchKey();
  // A compliance lock is never weakened: no other mode, no earlier date.
  if (v->retention && v->retention->mode == Retention::Mode::kCompliance &&
      v->retention->retain_until > Now() &&
      (retention.mode != Retention::Mode::kCompliance ||
       retention.retain_until < v->retention->retain_until))
    return Error(403, "AccessDenied", "Access Denied: the version is under compliance retention");
  // With a compliance lock until 200 and the clock at 100, compliance until 300 gets here, while
  // compliance until 150 or governance until 300 does not. From 200 on, the old lock no longer
  // matters.
  v->retention = retention;
  return after ? Lost() : Status::Ok();
}

Status MemoryStore::StartUpload(std::string_view key, const PutOptions& options,
                                std::string* upload_id) {
  bool after = false;
  if (auto failed = Enter("start-upload", &after)) return *failed;
  std::lock_guard<std::mutex> lock(mu_);
  // Checked here as well as in AddVersion, so the caller learns of it before sending parts.
  if (options.retention && !options_.object_lock)
    return Error(400, "InvalidRequest", "Bucket is missing Object Lock Configuration");
  *upload_id = "u" + std::to_string(next_upload_++);
  Upload& u = uploads_[*upload_id];
  // Later calls must name this key along with the id, or they get NoSuchUpload.
  u.key = std::string(key);
  u.options = options;
  u.options.sha256_hex.clear();  // parts are checked by their own digests
  return after ? Lost() : Status::Ok();
}

Status MemoryStore::PutPart(std::string_view key, std::string_view upload_id, int number,
                            const Source& body, uint64_t size, UploadedPart* out) {
  bool after = false;
  if (auto failed = Enter("part", &after)) return *failed;
  std::string bytes;
  if (!ReadBody(body, size, &bytes)) return Error(0, "", "the body could not be read");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(std::string(upload_id));
  if (it == uploads_.end() || it->second.key != key) return NoSuchUpload();
  if (number < 1 || number > 10000) return Error(400, "InvalidArgument", "Part number invalid");
  std::string etag = Hex(Md5(bytes));
  // Filled before the next line moves bytes and etag away.
  if (out != nullptr) *out = UploadedPart{number, etag, bytes.size()};
  // Sending a number again replaces the earlier part, so a part whose answer was lost can simply
  // be sent once more.
  it->second.parts[number] = {std::move(bytes), std::move(etag)};
  return after ? Lost() : Status::Ok();
}

Status MemoryStore::ListParts(std::string_view key, std::string_view upload_id,
                              std::vector<UploadedPart>* parts) {
  bool after = false;
  if (auto failed = Enter("list-parts", &after)) return *failed;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(std::string(upload_id));
  if (it == uploads_.end() || it->second.key != key) return NoSuchUpload();
  parts->clear();
  for (const auto& [number, part] : it->second.parts)
    parts->push_back(UploadedPart{number, part.second, part.first.size()});
  return after ? Lost() : Status::Ok();
}

Status MemoryStore::ListUploads(std::string_view prefix,
                                std::vector<std::pair<std::string, std::string>>* uploads) {
  bool after = false;
  if (auto failed = Enter("list-uploads", &after)) return *failed;
  std::lock_guard<std::mutex> lock(mu_);
  uploads->clear();
  for (const auto& [id, u] : uploads_) {
    if (u.key.compare(0, prefix.size(), prefix) == 0) uploads->emplace_back(u.key, id);
  }
  // Sorted by key, then by id as text, so "u10" comes before "u2".
  std::sort(uploads->begin(), uploads->end());
  return after ? Lost() : Status::Ok();
}

// Checks the whole list before changing anything, so after a refusal the upload is still open and
// can be completed with a corrected list. Uploaded parts missing from the list are dropped on
// success.
Status MemoryStore::CompleteUpload(std::string_view key, std::string_view upload_id,
                                   const std::vector<UploadedPart>& parts, ObjectInfo* out) {
  bool after = false;
  if (auto failed = Enter("complete", &after)) return *failed;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(std::string(upload_id));
  if (it == uploads_.end() || it->second.key != key) return NoSuchUpload();
  Upload& u = it->second;
  if (parts.empty()) return Error(400, "MalformedXML", "no parts");
  std::string bytes, md5s;
  int last = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const UploadedPart& p = parts[i];
    auto part = u.parts.find(p.number);
    if (part == u.parts.end() || part->second.second != p.etag)
      return Error(400, "InvalidPart", "One or more of the specified parts could not be found.");
    // Numbers must rise but may have gaps: 1, 3 passes, while 3, 1 and 1, 1 fail.
    if (p.number <= last) return Error(400, "InvalidPartOrder", "The parts are not in order.");
    last = p.number;
    // The last part may be of any size, so an upload of a single part is never too small.
    if (i + 1 < parts.size() && part->second.first.size() < options_.min_part_size)
      return Error(400, "EntityTooSmall", "A part is smaller than the minimum allowed size.");
    bytes += part->second.first;
    // Back to raw bytes, as MultipartEtag hashes the MD5s and not their hex text.
    md5s += FromHex(part->second.second);
  }
  PutOptions options = u.options;
  Status s = AddVersion(u.key, std::move(bytes), MultipartEtag(md5s, parts.size()), options, out);
  if (!s.ok()) return s;
  // Ends u as well. If the answer is then lost, a second attempt gets NoSuchUpload although the
  // object exists, so the caller has to look at the object itself.
  uploads_.erase(it);
  return after ? Lost() : Status::Ok();
}

Status MemoryStore::AbortUpload(std::string_view key, std::string_view upload_id) {
  bool after = false;
  if (auto failed = Enter("abort", &after)) return *failed;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(std::string(upload_id));
  if (it == uploads_.end() || it->second.key != key) return NoSuchUpload();
  uploads_.erase(it);
  return after ? Lost() : Status::Ok();
}

// Returns a copy, delete markers included, that can be read without the lock.
std::vector<MemoryStore::Version> MemoryStore::Versions(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  return it == objects_.end() ? std::vector<Version>() : it->second;
}

std::vector<std::string> MemoryStore::Keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, versions] : objects_) {
    if (Current(key) != nullptr) keys.push_back(key);
  }
  return keys;
}

// Counts under the names passed to Enter, so PutBytes counts as "put" and GetBytes as "get".
// FailCall doesn't reset these counts.
uint64_t MemoryStore::CallsOf(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_of_.find(name);
  return it == calls_of_.end() ? 0 : it->second;
}

void MemoryStore::Damage(const std::string& key, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(key);
  // Only the bytes change: the etag stays that of the old content, so a reader that compares them
  // can notice, while the reported size follows the new bytes.
  if (it != objects_.end() && !it->second.empty()) it->second.back().bytes = bytes;
}

}  // namespace hv::fleet
