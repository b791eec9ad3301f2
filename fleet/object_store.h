// A bucket of an object store reached over the S3 API: the one thing the fleet code (push,
// the fleet view, pull) needs of a central store. S3Store (fleet/s3_store.h) speaks it to
// AWS S3, Ceph's RADOS Gateway and other S3-compatible stores; MemoryStore
// (fleet/memory_store.h) keeps a bucket in memory for tests.
//
// Keys are object names inside the bucket ("PREFIX/HOST/ID.zrq"), never URLs: the store
// encodes them. Every call is complete when it returns: a put that returns ok is visible in
// full to the next get; one that fails left either the object as it was or the new object
// whole, never a part of it. Calls are safe from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::fleet {

// What a call that failed met. http_status is 0 when no answer came (no connection, a
// timeout, a broken transfer). The message never holds a secret: no key, no signature, no
// authorisation header.
struct StoreError {
  int http_status = 0;
  std::string code;     // the store's error code ("NoSuchKey", "AccessDenied", ...) if any
  std::string message;  // one line, for people
  // True when trying again may succeed: no answer, 5xx, 429, a throttling code. A store
  // retries these itself (with back-off, bounded in time) before it reports them.
  bool retryable = false;
  bool NotFound() const { return http_status == 404; }
};

// The result of a call: ok, or the error.
struct Status {
  std::optional<StoreError> error;
  bool ok() const { return !error; }
  static Status Ok() { return {}; }
  static Status Fail(StoreError e) { return {std::move(e)}; }
};

// User metadata of an object (x-amz-meta-NAME: VALUE). Names are lower case ASCII letters,
// digits and '-'; values printable ASCII (encode anything else before). An empty value is
// not sent (an S3 client signing with libcurl cannot send one), and HTTP drops the spaces at
// a value's ends: a store may give such a value back without them, or not at all.
using Metadata = std::map<std::string, std::string>;

// Object Lock retention of one object version.
struct Retention {
  enum class Mode { kGovernance, kCompliance };
  Mode mode = Mode::kCompliance;
  int64_t retain_until = 0;  // seconds since the epoch (UTC)
};

// What a put sends besides the bytes.
struct PutOptions {
  Metadata metadata;
  std::string content_type = "application/octet-stream";
  // The SHA-256 of the whole body as 64 lower-case hexadecimal digits, when the caller knows
  // it; the store sends what the server can check (Content-MD5 is always computed and sent
  // for single puts and parts).
  std::string sha256_hex;
  std::optional<Retention> retention;
  // A put of an object that must not exist yet (If-None-Match: *) where the store honours
  // it; false: replace.
  bool if_absent = false;
};

// What a head or a listing tells of an object.
struct ObjectInfo {
  std::string key;
  uint64_t size = 0;
  std::string etag;  // without quotes
  int64_t last_modified = 0;
  std::string version_id;              // empty when the bucket keeps no versions
  Metadata metadata;                   // filled by Head only
  std::optional<Retention> retention;  // filled by Head only (when the server reports it)
};

// One part of a multipart upload.
struct UploadedPart {
  int number = 0;  // from 1
  std::string etag;
  uint64_t size = 0;
};

// Receives the bytes of a get in order, in pieces; returning false stops the transfer (the
// get then fails with a StoreError whose message says it was stopped).
using Sink = std::function<bool(const char* data, size_t size)>;
// Fills buf with up to size bytes of a put's body from offset and gives their count (0 at
// the end, or SIZE_MAX for a read error, which fails the put). A store reads in order from
// offset 0, and from 0 again when it sends the body once more after a try that failed, so a
// source reads at the offset it is given (a pread of a file, a slice of memory).
using Source = std::function<size_t(uint64_t offset, char* buf, size_t size)>;

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // Creates the bucket, with Object Lock when object_lock (which also turns versioning on).
  // An existing bucket of ours is ok; *already (if given) tells which happened.
  virtual Status CreateBucket(bool object_lock, bool* already = nullptr) = 0;
  // Whether the bucket has Object Lock enabled (*enabled), as the server reports it.
  virtual Status ObjectLockEnabled(bool* enabled) = 0;

  // Puts size bytes from body as key in one request.
  virtual Status Put(std::string_view key, const Source& body, uint64_t size,
                     const PutOptions& options, ObjectInfo* out = nullptr) = 0;
  // The same for bytes in memory.
  virtual Status PutBytes(std::string_view key, std::string_view bytes, const PutOptions& options,
                          ObjectInfo* out = nullptr) = 0;

  // The object's size, etag, version, metadata and retention. NotFound() when there is none.
  virtual Status Head(std::string_view key, ObjectInfo* out) = 0;
  // Streams bytes [offset, offset + length) of key to sink (length UINT64_MAX: to the end).
  virtual Status Get(std::string_view key, uint64_t offset, uint64_t length, const Sink& sink) = 0;
  // The whole object into *out (for small objects: catalogs, state).
  virtual Status GetBytes(std::string_view key, std::string* out) = 0;
  // Every object whose key starts with prefix, in key order (all pages); with delimiter
  // non-empty, the common prefixes up to it go to *prefixes instead of their objects.
  virtual Status List(std::string_view prefix, std::string_view delimiter,
                      std::vector<ObjectInfo>* objects, std::vector<std::string>* prefixes) = 0;
  // Removes key (its current version: in a versioned bucket this adds a delete marker and
  // keeps the data). With version_id non-empty, that version itself, which Object Lock may
  // refuse (403). bypass_governance sends x-amz-bypass-governance-retention.
  virtual Status Delete(std::string_view key, std::string_view version_id = {},
                        bool bypass_governance = false) = 0;
  // Sets the retention of a version (empty: the current one).
  virtual Status PutRetention(std::string_view key, std::string_view version_id,
                              const Retention& retention) = 0;

  // Multipart uploads, for large objects and puts that resume. Start gives an upload id;
  // the options' metadata and retention apply to the object Complete makes.
  virtual Status StartUpload(std::string_view key, const PutOptions& options,
                             std::string* upload_id) = 0;
  // Puts part `number` (from 1; every part but the last at least 5 MiB) of size bytes.
  virtual Status PutPart(std::string_view key, std::string_view upload_id, int number,
                         const Source& body, uint64_t size, UploadedPart* out) = 0;
  // The parts the server holds of an upload, in order (to resume one).
  virtual Status ListParts(std::string_view key, std::string_view upload_id,
                           std::vector<UploadedPart>* parts) = 0;
  // The uploads in progress under prefix: key and upload id.
  virtual Status ListUploads(std::string_view prefix,
                             std::vector<std::pair<std::string, std::string>>* uploads) = 0;
  // Makes the object of the parts given; until then nothing of it is visible.
  virtual Status CompleteUpload(std::string_view key, std::string_view upload_id,
                                const std::vector<UploadedPart>& parts,
                                ObjectInfo* out = nullptr) = 0;
  virtual Status AbortUpload(std::string_view key, std::string_view upload_id) = 0;
};

}  // namespace hv::fleet
