// A bucket kept in memory, with what the fleet code relies on of a real one: versions and
// delete markers (once the bucket has Object Lock, or versioning is asked for), Object Lock
// retention that refuses to remove a locked version, conditional puts, multipart uploads
// (nothing of one visible until it is completed) and S3's etags. For tests: any call can be
// made to fail, before it takes effect or after it (the answer lost on the way back), so an
// interruption at every call of a sequence can be tried cheaply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fleet/object_store.h"

namespace hv::fleet {

class MemoryStore : public ObjectStore {
 public:
  struct Options {
    bool bucket_exists = true;          // false: CreateBucket must come first
    bool object_lock = true;            // the bucket has Object Lock (and so versions)
    bool versioning = true;             // keep versions even without Object Lock
    bool can_lock = true;               // false: a store that cannot make a bucket with Object Lock
    uint64_t min_part_size = 5u << 20;  // every part but the last at least this
    std::function<int64_t()> clock;     // seconds since the epoch (null: the real time)
  };
  MemoryStore();
  explicit MemoryStore(Options options);

  // How a call made to fail fails.
  enum class Fault {
    kBefore,  // it does nothing and reports that no answer came
    kAfter,   // it takes effect, then reports that no answer came
  };
  // Makes call number n (from 1, counting every call from now on) fail as fault says; 0
  // turns it off. Calls() counts from the same point.
  void FailCall(uint64_t n, Fault fault = Fault::kBefore);
  // Every call from now on fails (before taking effect) while on: a store that is down.
  void SetDown(bool down) { down_ = down; }
  uint64_t Calls() const { return calls_; }
  // Runs before every call with its name ("put", "part", "complete", ...).
  void OnCall(std::function<void(const std::string&)> hook);

  // What a test looks at. The versions of key, oldest first (a delete marker has
  // delete_marker set and no bytes).
  struct Version {
    std::string id;
    std::string bytes;
    std::string etag;
    Metadata metadata;
    std::optional<Retention> retention;
    int64_t last_modified = 0;
    bool delete_marker = false;
  };
  std::vector<Version> Versions(const std::string& key) const;
  // The keys whose current version is an object (not a delete marker), in order.
  std::vector<std::string> Keys() const;
  // The number of calls of each name so far ("put", "part", ...).
  uint64_t CallsOf(const std::string& name) const;
  // Replaces the bytes of key's current version in place, etag and all left as they were:
  // what damage to the stored data looks like.
  void Damage(const std::string& key, const std::string& bytes);

  Status CreateBucket(bool object_lock, bool* already) override;
  Status ObjectLockEnabled(bool* enabled) override;
  Status Put(std::string_view key, const Source& body, uint64_t size, const PutOptions& options,
             ObjectInfo* out) override;
  Status PutBytes(std::string_view key, std::string_view bytes, const PutOptions& options,
                  ObjectInfo* out) override;
  Status Head(std::string_view key, ObjectInfo* out) override;
  Status Get(std::string_view key, uint64_t offset, uint64_t length, const Sink& sink) override;
  Status GetBytes(std::string_view key, std::string* out) override;
  Status List(std::string_view prefix, std::string_view delimiter, std::vector<ObjectInfo>* objects,
              std::vector<std::string>* prefixes) override;
  Status Delete(std::string_view key, std::string_view version_id, bool bypass_governance) override;
  Status PutRetention(std::string_view key, std::string_view version_id,
                      const Retention& retention) override;
  Status StartUpload(std::string_view key, const PutOptions& options,
                     std::string* upload_id) override;
  Status PutPart(std::string_view key, std::string_view upload_id, int number, const Source& body,
                 uint64_t size, UploadedPart* out) override;
  Status ListParts(std::string_view key, std::string_view upload_id,
                   std::vector<UploadedPart>* parts) override;
  Status ListUploads(std::string_view prefix,
                     std::vector<std::pair<std::string, std::string>>* uploads) override;
  Status CompleteUpload(std::string_view key, std::string_view upload_id,
                        const std::vector<UploadedPart>& parts, ObjectInfo* out) override;
  Status AbortUpload(std::string_view key, std::string_view upload_id) override;

 private:
  struct Upload {
    std::string key;
    PutOptions options;
    std::map<int, std::pair<std::string, std::string>> parts;  // number: bytes, etag
  };
  // Counts a call; a failure to report before it takes effect, if this one is to fail so.
  std::optional<Status> Enter(const std::string& name, bool* fail_after);
  int64_t Now() const;
  bool Versioned() const { return options_.object_lock || options_.versioning; }
  const Version* Current(const std::string& key) const;
  Status AddVersion(const std::string& key, std::string bytes, std::string etag,
                    const PutOptions& options, ObjectInfo* out);
  static ObjectInfo InfoOf(const std::string& key, const Version& v, bool full);
  static Status Lost();

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Version>> objects_;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, uint64_t> calls_of_;
  uint64_t next_version_ = 1;
  uint64_t next_upload_ = 1;
  std::atomic<uint64_t> calls_{0};
  uint64_t fail_at_ = 0;
  Fault fault_ = Fault::kBefore;
  std::atomic<bool> down_{false};
  std::function<void(const std::string&)> hook_;
};

}  // namespace hv::fleet
