// ObjectStore over the S3 API, for AWS S3, Ceph's RADOS Gateway and other S3-compatible
// stores. It speaks HTTP through libcurl, which also signs each request (Signature Version
// 4, CURLOPT_AWS_SIGV4): libcurl is maintained and on every machine hvq runs on, gives us
// HTTPS with the system's certificate checks, timeouts, proxies and connection reuse, and
// streams bodies through callbacks, so a large object is never held in memory; the signing
// it does is the one part a hand-written client would get wrong. (Debian's libs3 was the
// other choice: a higher-level client with calls of its own for each request, where we need
// the Object Lock headers and calls, the retries and a body's re-send, and the store's own
// error codes in our hands; it would be one more library to ship for less control.)
//
// The server checks each body it is sent: against its Content-MD5 (every put and part) and,
// for a put whose caller gives the body's SHA-256, against that as the signed payload hash.
// No x-amz-checksum-sha256 is sent: Ceph's gateway (16.2) takes any value of it unchecked.
//
// Every call is retried after no answer, a 5xx, a 429 or a throttling code, with
// exponential back-off and jitter, within the settings' retry policy; a put's body is read
// again from its start for each try. Errors carry the store's code and message with every
// secret removed (Redact). Safe from several threads: each call takes a connection handle of
// its own from a pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fleet/credentials.h"
#include "fleet/object_store.h"
#include "fleet/retry.h"

namespace hv::fleet {

struct S3Settings {
  std::string endpoint;  // "https://s3.eu-west-1.amazonaws.com", "http://127.0.0.1:8080"
  std::string region = "us-east-1";
  std::string bucket;
  Credentials credentials;  // see ResolveCredentials
  // Addressing: https://ENDPOINT/BUCKET/KEY (path style: Ceph, most S3-compatible stores)
  // or https://BUCKET.ENDPOINT/KEY (virtual-host style: AWS).
  bool virtual_host_style = false;
  std::string ca_file;      // certificates to check the server's against (empty: the system's)
  bool allow_http = false;  // plain HTTP; without this an http:// endpoint is refused
  int64_t connect_timeout_ms = 10'000;
  // A transfer that moves no byte for this long is given up (and may be tried again).
  int64_t idle_timeout_ms = 60'000;
  RetryPolicy retry;
  // The bucket's LocationConstraint when CreateBucket makes it: empty for none (us-east-1,
  // and stores such as Ceph whose zone group has no name for it).
  std::string location_constraint;
  // Objects a listing page asks for (max-keys; 0: the store's default, 1,000).
  int list_page_size = 0;
};

class S3Store : public ObjectStore {
 public:
  // A store of settings, or an error (settings refused: no endpoint, an http:// endpoint
  // without allow_http, no bucket or a bucket name S3 does not allow, empty keys, no region).
  static Status Open(S3Settings settings, std::unique_ptr<S3Store>* out);
  ~S3Store() override;

  Status CreateBucket(bool object_lock, bool* already = nullptr) override;
  Status ObjectLockEnabled(bool* enabled) override;
  Status Put(std::string_view key, const Source& body, uint64_t size, const PutOptions& options,
             ObjectInfo* out = nullptr) override;
  Status PutBytes(std::string_view key, std::string_view bytes, const PutOptions& options,
                  ObjectInfo* out = nullptr) override;
  Status Head(std::string_view key, ObjectInfo* out) override;
  Status Get(std::string_view key, uint64_t offset, uint64_t length, const Sink& sink) override;
  Status GetBytes(std::string_view key, std::string* out) override;
  Status List(std::string_view prefix, std::string_view delimiter, std::vector<ObjectInfo>* objects,
              std::vector<std::string>* prefixes) override;
  Status Delete(std::string_view key, std::string_view version_id = {},
                bool bypass_governance = false) override;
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
                        const std::vector<UploadedPart>& parts, ObjectInfo* out = nullptr) override;
  Status AbortUpload(std::string_view key, std::string_view upload_id) override;

  // Requests sent so far, every try counted (for tests of the retries).
  uint64_t Requests() const;

  struct Request;
  struct Answer;

 private:
  explicit S3Store(S3Settings settings);
  // Sends request, trying again as the retry policy allows; answer holds the last try's.
  Status Call(Request& request, Answer* answer);
  // Runs once until it succeeds, fails for good or the retry policy ends.
  Status Retrying(const std::function<Status()>& once);
  Status Once(Request& request, Answer* answer);
  // Gives a completed upload the retention its start asked for, when the store did not.
  // *done is what the completion made (its version when the store named it).
  Status ApplyUploadRetention(std::string_view key, ObjectInfo* done);
  std::string Url(std::string_view key, const std::string& query) const;
  void* TakeHandle();
  void GiveBack(void* handle);

  S3Settings settings_;
  std::string scheme_, host_;  // of the endpoint, host with its port
  mutable std::mutex mu_;
  std::vector<void*> idle_;  // CURL handles not in use
  uint64_t requests_ = 0;
};

}  // namespace hv::fleet
