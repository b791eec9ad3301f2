/*
 * Sends signed requests to an S3 store through libcurl and turns the answers into a Status and
 * object records. An operation fills a Request, and Retrying runs Once on it until it succeeds or
 * may not be tried again; during a try OnHeader, OnBody and OnRead move the data. The Request
 * lives across tries, so a get resumes after the bytes already delivered, while a body is sent
 * again from its start. Open comes first, checking the settings and starting libcurl; mu_ guards
 * the idle handles and the request count. Multipart uploads run StartUpload, PutPart, then
 * CompleteUpload.
 */
#include "fleet/s3_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "fleet/digest.h"
#include "fleet/s3_protocol.h"

namespace hv::fleet {

namespace {

// The payload hash a Request starts with, for requests without a body. An operation that sends a
// body must replace it, because the hash is part of what is signed.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The user metadata in which an upload keeps the retention it was started with, for the
// stores (Ceph's gateway among them) that do not give a completed upload the retention of its
// start: CompleteUpload then sets it. Head leaves it out of an object's metadata.
constexpr std::string_view kUploadRetention = "hv-upload-retention";
// The most of an error answer's body kept (S3's error documents are far smaller).
constexpr size_t kMaxErrorBody = 64 * 1024;

// For arguments turned down before anything is sent; BadAnswer serves bodies that cannot be read
// and answers that cannot be used.
Status Refused(std::string message) {
  StoreError e;
  e.code = "InvalidArgument";
  e.message = std::move(message);
  return Status::Fail(std::move(e));
}

bool ValidBucketName(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  // The ends must be a letter or digit, and two dots in a row are refused: "a-b.c" passes, "-ab"
  // and "a..b" do not. In the virtual-host style the name becomes part of the host name.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return alnum(b.front()) && alnum(b.back()) && b.find("..") == std::string_view::npos;
}

// Names and values go into header lines as they are, so they are checked here and not escaped.
// Upper case is refused because header names come back in lower case: "Owner" would return from
// Head as "owner".
bool ValidMetadata(const Metadata& m, std::string* why) {
  for (const auto& [name, value] : m) {
    if (name.empty()) {
      *why = "an empty metadata name";
      return false;
    }
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        *why = "metadata name '" + name + "' is not lower-case letters, digits and '-'";
        return false;
      }
    }
    for (char c : value) {
      // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
      // under 0x20, as positive ones they lie above 0x7e.
      if (c < 0x20 || c > 0x7e) {
        *why = "metadata '" + name + "' has a value that is not printable ASCII";
        return false;
      }
    }
  }
  return true;
}

// A line break in a value would end its header line and begin another one, and a zero byte would
// cut the text short once it is passed to libcurl as a C string.
bool ValidHeaderValue(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Changes ASCII letters alone, whatever the locale, so that header lookups do not depend on it.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The back also loses CR and LF, because libcurl hands over header lines with their line ending.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Joins query parameters, already sorted by name, as S3 signs them: each name and value
// encoded, a parameter without value written "name=". With drop_empty, parameters whose
// value is empty are left out.
std::string Query(std::initializer_list<std::pair<std::string_view, std::string_view>> params,
                  bool drop_empty = false) {
  std::string q;
  for (const auto& [name, value] : params) {
    if (drop_empty && value.empty()) continue;
    if (!q.empty()) q += '&';
    q += UriEncode(name, false);
    q += '=';
    q += UriEncode(value, false);
  }
  return q;
}

// One generator per thread, so threads waiting to retry need no lock and draw different delays.
uint64_t Random() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

// Reads size bytes of body from offset 0 into MD5; false with *why when it fails or falls
// short.
bool Md5Of(const Source& body, uint64_t size, std::string* md5, std::string* why) {
  // The body is read in pieces of at most 1 MiB: a body of 2.5 MiB takes two full reads and one of
  // 524288 bytes if the source fills each request. Shorter reads are accepted, and a size of 0
  // reads nothing and gives the MD5 of no bytes.
  Digest d(Digest::Kind::kMd5);
  std::vector<char> buf(1 << 20);
  uint64_t at = 0;
  while (at < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    size_t n = body(at, buf.data(), want);
    // SIZE_MAX is how a Source reports a failed read. It is tested before n > want, which would
    // otherwise report it as a body that ended early.
    if (n == SIZE_MAX) {
      *why = "reading the body failed";
      return false;
    }
    if (n == 0 || n > want) {
      *why =
          "the body ended after " + std::to_string(at) + " of " + std::to_string(size) + " bytes";
      return false;
    }
    d.Add(buf.data(), n);
    at += n;
  }
  *md5 = d.Finish();
  return true;
}

// Shared by all stores of the process, since curl_global_init sets up state for the whole process.
std::once_flag curl_once;

}  // namespace

// One call to the store, kept for all of its tries. Once resets sent and the failure flags at the
// start of a try but leaves delivered alone, so a Request must not be reused for a second call
// with a sink.
struct S3Store::Request {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string key;     // empty: the bucket itself
  std::string query;   // canonical (see Query)
  std::vector<std::string> headers;
  std::string payload_sha256 = std::string(kEmptySha256);
  // The body: bytes, or size bytes of source.
  std::string bytes;
  // Borrowed, like sink: both must outlive the call. When source is set, bytes is ignored and the
  // caller must set size; otherwise Once takes size from bytes.
  const Source* source = nullptr;
  uint64_t size = 0;
  // Where a 2xx answer's body goes (null: into Answer::body), and the range of a get.
  const Sink* sink = nullptr;
  uint64_t range_offset = 0;
  // UINT64_MAX means up to the end of the object.
  uint64_t range_length = UINT64_MAX;
  // Worked out by Once for each try, because a get that began without a range needs one when it
  // resumes.
  bool ranged = false;
  // State of a transfer, across tries.
  uint64_t delivered = 0;  // bytes given to sink so far
  uint64_t sent = 0;       // of the body, in this try
  bool source_failed = false;
  bool sink_stopped = false;
  bool range_ignored = false;
  std::string source_why;
};

struct S3Store::Answer {
  // Stays 0 when no status line arrived, for example when the connection failed.
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // name must be in lower case. An absent header and an empty one both give an empty string.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

namespace {

// Handed to the callbacks as their user pointer. It lives on the stack of Once, which is enough
// because they run inside curl_easy_perform.
struct Transfer {
  S3Store::Request* request;
  S3Store::Answer* answer;
  CURL* handle;
};

// Splits at the first colon, so a date value keeps its own colons. A repeated header keeps its
// last value, and the blank line that ends the headers has no colon and is passed over. The full
// size must be returned, or libcurl ends the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    t->answer->headers.clear();  // a new answer (after 100 Continue)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->answer->headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user);
size_t OnRead(char* buf, size_t size, size_t n, void* user);

}  // namespace

// What the callbacks reach of a request and its answer (friends through these functions).
namespace {

// Bytes of a 2xx answer go to the sink when there is one; other bodies are collected in the
// answer. Returning a count other than total makes libcurl break off, and the flag set just before
// tells Once the reason.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * n;
  long status = 0;
  // The headers come before the body, so the status is already known here, and an error document
  // does not reach the sink as if it were object data.
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  S3Store::Request& r = *t->request;
  if (status >= 200 && status < 300 && r.sink) {
    // A store that honours a range answers 206. A 200 is still usable when the wanted bytes start
    // at 0, as the surplus is cut off below.
    if (r.ranged && status == 200 && r.range_offset + r.delivered > 0) {
      // The store sent the whole object for a range: its bytes are not the ones asked for.
      r.range_ignored = true;
      return 0;
    }
    size_t give = total;
    // With range_length 10 and a first chunk of 4096 bytes, 10 go to the sink. Later chunks give 0
    // but are still reported as taken, so the transfer ends normally.
    if (r.range_length != UINT64_MAX) {
      give = static_cast<size_t>(std::min<uint64_t>(give, r.range_length - r.delivered));
    }
    if (give > 0 && !(*r.sink)(data, give)) {
      r.sink_stopped = true;
      return 0;
    }
    // Counted after the sink has accepted the bytes, because the next try starts its range at this
    // number.
    r.delivered += give;
    return total;
  }
  if (t->answer->body.size() < kMaxErrorBody) {
    t->answer->body.append(data, std::min(total, kMaxErrorBody - t->answer->body.size()));
  }
  return total;
}

// Supplies the request body from position sent, which Once sets back to 0, so a source must be
// able to give the same bytes again.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  S3Store::Request& r = *t->request;
  // Limits the read to what is left: with size 10 and sent 8, at most 2 bytes are asked for. At
  // the end want is 0, which tells libcurl that the body is complete.
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, r.size - r.sent));
  if (want == 0) return 0;
  size_t got;
  if (r.source) {
    got = (*r.source)(r.sent, buf, want);
  } else {
    got = std::min(want, r.bytes.size() - static_cast<size_t>(r.sent));
    memcpy(buf, r.bytes.data() + r.sent, got);
  }
  if (got == SIZE_MAX) {
    r.source_failed = true;
    r.source_why = "reading the body failed";
    return CURL_READFUNC_ABORT;
  }
  // The length was announced before the body, so a source that ends early or claims more than it
  // was asked for must abort the transfer; returning 0 would look like a normal end.
  if (got == 0 || got > want) {
    r.source_failed = true;
    r.source_why = "the body ended after " + std::to_string(r.sent) + " of " +
                   std::to_string(r.size) + " bytes";
    return CURL_READFUNC_ABORT;
  }
  r.sent += got;
  return got;
}

}  // namespace

// Checks the settings before libcurl is touched and sets *out on success alone, so a refused call
// leaves it as it was. Nothing is sent: a wrong key or an unreachable host shows up with the first
// operation.
Status S3Store::Open(S3Settings settings, std::unique_ptr<S3Store>* out) {
  std::string endpoint = settings.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  std::string scheme, host;
  if (endpoint.rfind("https://", 0) == 0) {
    scheme = "https";
    host = endpoint.substr(8);
  } else if (endpoint.rfind("http://", 0) == 0) {
    scheme = "http";
    host = endpoint.substr(7);
  } else {
    return Refused("the S3 endpoint '" + settings.endpoint +
                   "' is not an https:// (or http://) address");
  }
  // Paths, queries, user names and spaces are refused because Url appends the bucket and key
  // directly to the host. A colon is allowed, so a port may follow the host.
  if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    return Refused("the S3 endpoint '" + settings.endpoint + "' is not a scheme and a host only");
  }
  if (scheme == "http" && !settings.allow_http) {
    return Refused("the S3 endpoint '" + settings.endpoint +
                   "' is plain HTTP, which sends everything unencrypted; use https:// or allow "
                   "plain HTTP explicitly");
  }
  if (!ValidBucketName(settings.bucket)) {
    return Refused("'" + settings.bucket + "' is not an S3 bucket name");
  }
  // A colon would add a field to the colon-separated signing text that Once builds from the
  // region.
  if (settings.region.empty() || !ValidHeaderValue(settings.region) ||
      settings.region.find(':') != std::string::npos) {
    return Refused("no S3 region");
  }
  const Credentials& c = settings.credentials;
  if (c.access_key.empty() || c.secret_key.empty()) {
    return Refused("the S3 access key and secret key must both be given");
  }
  if (!ValidHeaderValue(c.access_key) || c.access_key.find(':') != std::string::npos ||
      !ValidHeaderValue(c.secret_key) || !ValidHeaderValue(c.session_token)) {
    return Refused("the S3 keys hold characters no key has");
  }
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // c refers into settings, so it must not be read after this move.
  out->reset(new S3Store(std::move(settings)));
  (*out)->scheme_ = scheme;
  (*out)->host_ = host;
  return Status::Ok();
}

S3Store::S3Store(S3Settings settings) : settings_(std::move(settings)) {}

// Frees the idle handles. A handle in use by a call is not in idle_, so calls must have ended
// before the store is destroyed.
S3Store::~S3Store() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Counts tries, not operations: a call that succeeds at its third try adds 3.
uint64_t S3Store::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Takes the handle given back last, or makes a new one outside the lock. The handle then belongs
// to the caller, which must pass it to GiveBack or clean it up; null means that libcurl could not
// make one.
void* S3Store::TakeHandle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++requests_;
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

// The reset also clears the options that point into the finished call, such as its callbacks' data
// and error buffer. It is done before the handle is listed, since another thread may take it at
// once.
void S3Store::GiveBack(void* handle) {
  // A reset handle keeps its connections, so the next call reuses them.
  curl_easy_reset(static_cast<CURL*>(handle));
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(handle);
}

// For bucket b and key "x y", the part after the scheme is b.host/x%20y in the virtual-host style
// and host/b/x%20y otherwise. An empty key gives the address of the bucket itself.
std::string S3Store::Url(std::string_view key, const std::string& query) const {
  std::string url = scheme_ + "://";
  if (settings_.virtual_host_style) {
    url += settings_.bucket + "." + host_ + "/";
  } else {
    url += host_ + "/" + settings_.bucket + "/";
  }
  url += UriEncode(key, true);
  if (!query.empty()) url += "?" + query;
  return url;
}

// Makes one try and turns its outcome into a Status. The answer is cleared first so that headers
// and body of an earlier try cannot mix with this one.
Status S3Store::Once(Request& r, Answer* answer) {
  *answer = Answer();
  // The body starts over, but delivered is left alone: the sink has those bytes and cannot give
  // them back.
  r.sent = 0;
  r.source_failed = r.sink_stopped = r.range_ignored = false;
  CURL* h = static_cast<CURL*>(TakeHandle());
  if (!h) {
    StoreError e;
    e.message = "cannot make a connection handle";
    return Status::Fail(std::move(e));
  }
  Transfer t{&r, answer, h};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = Url(r.key, r.query);
  // For region r1 this is "aws:amz:r1:s3", the form libcurl takes to sign with Signature Version
  // 4; the user name and password below serve as access key and secret key.
  std::string sigv4 = "aws:amz:" + settings_.region + ":s3";
  const Credentials& c = settings_.credentials;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, settings_.allow_http ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // a key's "." and ".." are names, not steps
  // Keeps libcurl from using signals for timeouts, which do not work well with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed and ends below as an error, being outside 200..299.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, c.access_key.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, c.secret_key.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout_ms));
  // Together with the next option this ends a stalled transfer, one slower than 1 byte per second
  // for that time. No limit is set on the total time, so a large object may take as long as it
  // needs.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Whole seconds, rounded down but at least 1, because 0 would turn the check off: 2500 ms gives
  // 2 and 500 ms gives 1.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(settings_.idle_timeout_ms / 1000)));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  struct curl_slist* headers = nullptr;
  auto add = [&](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
  // libcurl signs with the hash given in this header, so it has to be set before the transfer and
  // be either the hash of the body or the unsigned marker.
  add("x-amz-content-sha256: " + r.payload_sha256);
  if (!c.session_token.empty()) add("x-amz-security-token: " + c.session_token);
  for (const std::string& line : r.headers) add(line);
  // A get asks for the rest after what its sink has already, so that the sink sees every
  // byte once, in order, however many tries it takes.
  r.ranged = r.sink && (r.range_offset + r.delivered != 0 || r.range_length != UINT64_MAX);
  // With offset 100, length 50 and 20 bytes delivered, this asks for bytes=120-149; both ends are
  // inclusive, hence the -1. A get of the whole object sends no range in its first try.
  if (r.ranged) {
    uint64_t start = r.range_offset + r.delivered;
    std::string range = "Range: bytes=" + std::to_string(start) + "-";
    if (r.range_length != UINT64_MAX) range += std::to_string(r.range_offset + r.range_length - 1);
    add(range);
  }

  // PUT and POST count as having a body even when it is empty, so that OnRead is installed; with
  // its default reader libcurl would read from standard input.
  bool has_body = r.source || !r.bytes.empty() || r.method == "PUT" || r.method == "POST";
  if (!r.source) r.size = r.bytes.size();
  if (r.method == "HEAD") {
    // Without this libcurl would wait for the body that a HEAD answer announces but does not
    // carry.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.size));
  } else if (r.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.size));
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (has_body) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  // libcurl does not copy the header list, so it is freed after this call and not before.
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer->status);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // A handle whose transfer broke may hold a connection in an unknown state: drop it.
    curl_easy_cleanup(h);
  } else {
    GiveBack(h);
  }

  std::string what = r.method + " " + (r.key.empty() ? settings_.bucket : r.key);
  StoreError e;
  // The callbacks' flags are looked at before rc, because a callback that breaks off also makes rc
  // an error, and libcurl's text would hide the real cause. These three branches do not mark the
  // error as retryable.
  if (r.source_failed) {
    e.message = what + ": " + r.source_why;
  } else if (r.sink_stopped) {
    e.message = what + ": stopped by the receiver after " + std::to_string(r.delivered) + " bytes";
  } else if (r.range_ignored) {
    e.message = what + ": the store answered a range with the whole object";
  } else if (rc != CURLE_OK) {
    e.message = what + ": " + curl_easy_strerror(rc);
    if (errbuf[0]) e.message += std::string(" (") + errbuf + ")";
    // A certificate refused or an address that is not one will not change on a second try.
    e.retryable = rc != CURLE_PEER_FAILED_VERIFICATION && rc != CURLE_SSL_CACERT_BADFILE &&
                  rc != CURLE_UNSUPPORTED_PROTOCOL && rc != CURLE_URL_MALFORMAT &&
                  rc != CURLE_SSL_CERTPROBLEM && rc != CURLE_LOGIN_DENIED;
  } else if (answer->status < 200 || answer->status >= 300) {
    // A HEAD answer has no body and so no code. A 404 is therefore given one by what was asked
    // for, and this comes before RetryableAnswer, which decides by status and code.
    e = ErrorOfAnswer(static_cast<int>(answer->status), answer->body);
    if (e.code.empty() && answer->status == 404)
      e.code = r.key.empty() ? "NoSuchBucket" : "NoSuchKey";
    e.retryable = RetryableAnswer(e.http_status, e.code);
    e.message = what + ": " + std::to_string(answer->status) +
                (e.code.empty() ? "" : " " + e.code) + ": " + e.message;
  } else {
    return Status::Ok();
  }
  // Texts from the store or libcurl may hold line breaks; the message is kept to one line.
  for (char& ch : e.message) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  // Done last, on the finished message, so that the texts added from every branch above pass
  // through it.
  e.message = Redact(e.message, c);
  return Status::Fail(std::move(e));
}

// Runs once until it succeeds, fails with an error that is not retryable, or MayTryAgain says no.
// The calling thread sleeps between tries. The callable must be able to run again, keeping for
// itself whatever has to last from one try to the next.
Status S3Store::Retrying(const std::function<Status()>& once) {
  auto start = std::chrono::steady_clock::now();
  for (int tries = 1;; ++tries) {
    Status s = once();
    if (s.ok() || !s.error->retryable) return s;
    // The delay is worked out before asking, so that MayTryAgain can weigh the coming wait as well
    // as the time already spent.
    int64_t delay = RetryDelayMs(settings_.retry, tries, Random());
    int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    if (!MayTryAgain(settings_.retry, tries, elapsed, delay)) {
      if (tries > 1) s.error->message += " (tried " + std::to_string(tries) + " times)";
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
}

// The same Request goes into each try, which is how a get resumes where the last one stopped.
Status S3Store::Call(Request& r, Answer* answer) {
  return Retrying([&] { return Once(r, answer); });
}

namespace {

// The headers of a put or an upload's start: type, metadata, retention, condition.
bool PutHeaders(const PutOptions& o, std::vector<std::string>* headers, std::string* why) {
  // Header lines may already have been added to *headers when a check fails in a later step of a
  // caller, so a failed call ends the operation and the Request is dropped.
  if (!ValidMetadata(o.metadata, why)) return false;
  if (!ValidHeaderValue(o.content_type)) {
    *why = "a content type with a line break";
    return false;
  }
  headers->push_back("Content-Type: " + o.content_type);
  for (const auto& [name, value] : o.metadata) {
    // An empty value is not sent: libcurl cannot sign a header without a value.
    if (!value.empty()) headers->push_back("x-amz-meta-" + name + ": " + value);
  }
  if (o.retention) {
    headers->push_back("x-amz-object-lock-mode: " +
                       std::string(RetentionModeName(o.retention->mode)));
    headers->push_back("x-amz-object-lock-retain-until-date: " +
                       FormatIso8601(o.retention->retain_until));
  }
  // Asks the store to write just when no object has this key; otherwise it answers with an error
  // and keeps the old object.
  if (o.if_absent) headers->push_back("If-None-Match: *");
  return true;
}

// Lower case alone counts, the form in which the signed hash is written. Put sends its body as
// unsigned payload for any other text, an empty one included.
bool IsSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Asks first and creates on a 404 alone, so that a refused or failed HEAD is reported and not
// followed by a PUT. For a bucket that exists, object_lock and the location are not applied;
// already tells the caller so.
Status S3Store::CreateBucket(bool object_lock, bool* already) {
  if (already) *already = false;
  Request head;
  head.method = "HEAD";
  Answer a;
  Status s = Call(head, &a);
  if (s.ok()) {
    if (already) *already = true;
    return s;
  }
  if (!s.error->NotFound()) return s;
  Request r;
  r.method = "PUT";
  if (object_lock) r.headers.push_back("x-amz-bucket-object-lock-enabled: true");
  if (!settings_.location_constraint.empty()) {
    r.bytes = "<CreateBucketConfiguration><LocationConstraint>" + settings_.location_constraint +
              "</LocationConstraint></CreateBucketConfiguration>";
    r.headers.push_back("Content-Type: application/xml");
    r.headers.push_back("Content-MD5: " + Base64Of(Md5(r.bytes)));
  }
  r.payload_sha256 = Hex(Sha256(r.bytes));
  s = Call(r, &a);
  // The bucket may have appeared since the HEAD, or an earlier try of this PUT may have made it
  // before its answer was lost. Both count as success.
  if (!s.ok() && s.error->code == "BucketAlreadyOwnedByYou") {
    if (already) *already = true;
    return Status::Ok();
  }
  return s;
}

Status S3Store::ObjectLockEnabled(bool* enabled) {
  Request r;
  r.method = "GET";
  r.query = Query({{"object-lock", ""}});
  Answer a;
  Status s = Call(r, &a);
  if (!s.ok()) {
    // A bucket without Object Lock has no configuration to return, so this error is the answer
    // "no" and not a failure.
    if (s.error->code == "ObjectLockConfigurationNotFoundError") {
      *enabled = false;
      return Status::Ok();
    }
    return s;
  }
  std::string why;
  if (!ParseObjectLockEnabled(a.body, enabled, &why)) {
    StoreError e;
    e.message = "GET object lock of " + settings_.bucket + ": " + why;
    return Status::Fail(std::move(e));
  }
  return s;
}

namespace {

// Builds the record from what the caller knows and what the answer's headers say. last_modified is
// this machine's clock, so it can differ from the time Head reports later.
void FillPutInfo(std::string_view key, uint64_t size, const S3Store::Answer& a, ObjectInfo* out) {
  if (!out) return;
  *out = ObjectInfo();
  out->key = std::string(key);
  out->size = size;
  out->etag = Unquote(a.Header("etag"));
  out->version_id = a.Header("x-amz-version-id");
  out->last_modified = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
}

Status BadAnswer(std::string message) {
  StoreError e;
  e.message = std::move(message);
  return Status::Fail(std::move(e));
}

}  // namespace

// Reads the body at least twice: once for the MD5, which must go out in a header before the body,
// and again for each try. The source must give the same bytes each time, or the store refuses the
// upload for its checksum.
Status S3Store::Put(std::string_view key, const Source& body, uint64_t size,
                    const PutOptions& options, ObjectInfo* out) {
  Request r;
  r.method = "PUT";
  r.key = std::string(key);
  std::string why, md5;
  if (!PutHeaders(options, &r.headers, &why)) return Refused("PUT " + r.key + ": " + why);
  if (!Md5Of(body, size, &md5, &why)) return BadAnswer("PUT " + r.key + ": " + why);
  r.headers.push_back("Content-MD5: " + Base64Of(md5));
  // The SHA-256 a caller knows is the payload's signed hash, which the store checks too.
  r.payload_sha256 = IsSha256Hex(options.sha256_hex) ? options.sha256_hex : "UNSIGNED-PAYLOAD";
  r.source = &body;
  r.size = size;
  Answer a;
  Status s = Call(r, &a);
  if (s.ok()) FillPutInfo(key, size, a, out);
  return s;
}

// Holds a copy of the bytes in memory, so both hashes can be computed up front and the payload is
// signed, unlike a streamed Put without a known SHA-256.
Status S3Store::PutBytes(std::string_view key, std::string_view bytes, const PutOptions& options,
                         ObjectInfo* out) {
  Request r;
  r.method = "PUT";
  r.key = std::string(key);
  std::string why;
  if (!PutHeaders(options, &r.headers, &why)) return Refused("PUT " + r.key + ": " + why);
  r.bytes = std::string(bytes);
  r.headers.push_back("Content-MD5: " + Base64Of(Md5(r.bytes)));
  r.payload_sha256 = Hex(Sha256(r.bytes));
  Answer a;
  Status s = Call(r, &a);
  if (s.ok()) FillPutInfo(key, bytes.size(), a, out);
  return s;
}

Status S3Store::Head(std::string_view key, ObjectInfo* out) {
  Request r;
  r.method = "HEAD";
  r.key = std::string(key);
  Answer a;
  Status s = Call(r, &a);
  if (!s.ok()) return s;
  *out = ObjectInfo();
  out->key = r.key;
  std::string length = a.Header("content-length");
  // A missing length gives 0, since strtoull reads an empty text as 0.
  out->size = strtoull(length.c_str(), nullptr, 10);
  out->etag = Unquote(a.Header("etag"));
  out->version_id = a.Header("x-amz-version-id");
  // "null" is S3's name for the version of an object stored without versioning; here an empty
  // version_id stands for that.
  if (out->version_id == "null") out->version_id.clear();
  ParseHttpDate(a.Header("last-modified"), &out->last_modified);
  for (const auto& [name, value] : a.headers) {
    // The prefix is 11 characters long, so "x-amz-meta-owner" becomes "owner".
    if (name.rfind("x-amz-meta-", 0) == 0 && name.substr(11) != kUploadRetention) {
      out->metadata[name.substr(11)] = value;
    }
  }
  Retention ret;
  // Both headers must be readable, or the object is reported without a retention; half of one
  // would mean nothing.
  if (ParseRetentionMode(a.Header("x-amz-object-lock-mode"), &ret.mode) &&
      ParseIso8601(a.Header("x-amz-object-lock-retain-until-date"), &ret.retain_until)) {
    out->retention = ret;
  }
  return s;
}

Status S3Store::Get(std::string_view key, uint64_t offset, uint64_t length, const Sink& sink) {
  // A range of no bytes cannot be written in a Range header. The HEAD still reports a missing
  // object or refused access, and the sink is not called.
  if (length == 0) {
    ObjectInfo ignored;
    return Head(key, &ignored);
  }
  Request r;
  r.method = "GET";
  r.key = std::string(key);
  r.sink = &sink;
  r.range_offset = offset;
  r.range_length = length;
  Answer a;
  return Call(r, &a);
}

// Appending is enough across tries, because a resumed get does not repeat bytes. After a failure
// out may hold the first part of the object.
Status S3Store::GetBytes(std::string_view key, std::string* out) {
  out->clear();
  return Get(key, 0, UINT64_MAX, [out](const char* data, size_t size) {
    out->append(data, size);
    return true;
  });
}

// Follows the pages to the end and appends them. Either output may be null. After an error the
// vectors hold the pages read so far, so a failed listing must not be taken as complete.
Status S3Store::List(std::string_view prefix, std::string_view delimiter,
                     std::vector<ObjectInfo>* objects, std::vector<std::string>* prefixes) {
  if (objects) objects->clear();
  if (prefixes) prefixes->clear();
  std::string token;
  std::string page_size =
      settings_.list_page_size > 0 ? std::to_string(settings_.list_page_size) : "";
  for (;;) {
    Request r;
    r.method = "GET";
    // The names must stay in this sorted order for the signature. On the first page the token is
    // empty and is left out.
    r.query = Query({{"continuation-token", token},
                     {"delimiter", delimiter},
                     {"list-type", "2"},
                     {"max-keys", page_size},
                     {"prefix", prefix}},
                    /*drop_empty=*/true);
    Answer a;
    Status s = Call(r, &a);
    if (!s.ok()) return s;
    ListPage page;
    std::string why;
    if (!ParseListObjectsPage(a.body, &page, &why)) {
      return BadAnswer("GET listing of " + settings_.bucket + ": " + why);
    }
    if (objects) {
      for (ObjectInfo& o : page.objects) objects->push_back(std::move(o));
    }
    if (prefixes) {
      for (std::string& p : page.prefixes) prefixes->push_back(std::move(p));
    }
    if (!page.truncated) return Status::Ok();
    // A token that repeats would make the loop run forever.
    if (page.next_token == token) {
      return BadAnswer("GET listing of " + settings_.bucket + ": the next page is the same page");
    }
    token = page.next_token;
  }
}

Status S3Store::Delete(std::string_view key, std::string_view version_id, bool bypass_governance) {
  Request r;
  r.method = "DELETE";
  r.key = std::string(key);
  // Without a version id, a bucket with versioning gets a delete marker and keeps the data; with
  // one, that version itself is removed.
  if (!version_id.empty()) r.query = Query({{"versionId", version_id}});
  if (bypass_governance) r.headers.push_back("x-amz-bypass-governance-retention: true");
  Answer a;
  return Call(r, &a);
}

Status S3Store::PutRetention(std::string_view key, std::string_view version_id,
                             const Retention& retention) {
  Request r;
  r.method = "PUT";
  r.key = std::string(key);
  r.query = version_id.empty() ? Query({{"retention", ""}})
                               : Query({{"retention", ""}, {"versionId", version_id}});
  // The times and mode are written as XML here, while Put sends them as headers. The MD5 and
  // SHA-256 are taken from the finished body and must follow this line.
  r.bytes = RetentionBody(retention);
  r.headers.push_back("Content-Type: application/xml");
  r.headers.push_back("Content-MD5: " + Base64Of(Md5(r.bytes)));
  r.payload_sha256 = Hex(Sha256(r.bytes));
  Answer a;
  return Call(r, &a);
}

Status S3Store::StartUpload(std::string_view key, const PutOptions& options,
                            std::string* upload_id) {
  Request r;
  r.method = "POST";
  r.key = std::string(key);
  r.query = Query({{"uploads", ""}});
  std::string why;
  // A copy, so that the note added below does not show in the caller's options.
  PutOptions o = options;
  if (o.retention) {
    // The note reads, for example, "GOVERNANCE 2026-12-25T00:20:42Z". ApplyUploadRetention splits
    // it at the space, so both places must change together. It replaces metadata of the same name
    // given by the caller.
    o.metadata[std::string(kUploadRetention)] = std::string(RetentionModeName(o.retention->mode)) +
                                                " " + FormatIso8601(o.retention->retain_until);
  }
  if (!PutHeaders(o, &r.headers, &why)) return Refused("POST " + r.key + ": " + why);
  Answer a;
  Status s = Call(r, &a);
  if (!s.ok()) return s;
  if (!ParseUploadId(a.body, upload_id, &why)) return BadAnswer("POST " + r.key + ": " + why);
  return s;
}

// body covers this part alone and is read from offset 0, not from the part's place in the object.
// Like Put, it is read once for the MD5 and again for each try.
Status S3Store::PutPart(std::string_view key, std::string_view upload_id, int number,
                        const Source& body, uint64_t size, UploadedPart* out) {
  if (number < 1 || number > 10000) return Refused("part number out of 1..10000");
  Request r;
  r.method = "PUT";
  r.key = std::string(key);
  std::string n = std::to_string(number);
  r.query = Query({{"partNumber", n}, {"uploadId", upload_id}});
  std::string why, md5;
  if (!Md5Of(body, size, &md5, &why)) return BadAnswer("PUT " + r.key + " part " + n + ": " + why);
  r.headers.push_back("Content-MD5: " + Base64Of(md5));
  r.payload_sha256 = "UNSIGNED-PAYLOAD";
  r.source = &body;
  r.size = size;
  Answer a;
  Status s = Call(r, &a);
  if (!s.ok()) return s;
  out->number = number;
  out->etag = Unquote(a.Header("etag"));
  out->size = size;
  // The etag of a plain part is commonly its MD5 in hex, and CompleteUpload needs one for each
  // part, so the MD5 takes the place of a missing header.
  if (out->etag.empty()) out->etag = Hex(md5);
  return s;
}

Status S3Store::ListParts(std::string_view key, std::string_view upload_id,
                          std::vector<UploadedPart>* parts) {
  parts->clear();
  std::string marker;
  for (;;) {
    Request r;
    r.method = "GET";
    r.key = std::string(key);
    r.query = marker.empty() ? Query({{"uploadId", upload_id}})
                             : Query({{"part-number-marker", marker}, {"uploadId", upload_id}});
    Answer a;
    Status s = Call(r, &a);
    if (!s.ok()) return s;
    PartsPage page;
    std::string why;
    if (!ParsePartsPage(a.body, &page, &why))
      return BadAnswer("GET parts of " + r.key + ": " + why);
    for (UploadedPart& p : page.parts) parts->push_back(std::move(p));
    if (!page.truncated) return Status::Ok();
    // Also stops at a first page that is truncated with an empty marker, since marker is empty
    // then too.
    if (page.next_marker == marker) return BadAnswer("GET parts of " + r.key + ": a page repeats");
    marker = page.next_marker;
  }
}

Status S3Store::ListUploads(std::string_view prefix,
                            std::vector<std::pair<std::string, std::string>>* uploads) {
  uploads->clear();
  std::string key_marker, id_marker;
  for (;;) {
    Request r;
    r.method = "GET";
    r.query =
        Query({{"key-marker", key_marker}, {"prefix", prefix}, {"upload-id-marker", id_marker}},
              /*drop_empty=*/true);
    // Added by hand because drop_empty would remove it for having no value. It belongs at the end:
    // "uploads" sorts after "upload-id-marker", as '-' comes before 's'.
    r.query += std::string(r.query.empty() ? "" : "&") + "uploads=";
    Answer a;
    Status s = Call(r, &a);
    if (!s.ok()) return s;
    UploadsPage page;
    std::string why;
    if (!ParseUploadsPage(a.body, &page, &why)) {
      return BadAnswer("GET uploads of " + settings_.bucket + ": " + why);
    }
    for (auto& u : page.uploads) uploads->push_back(std::move(u));
    if (!page.truncated) return Status::Ok();
    // One key can have several uploads, so the next page may start at the same key with another
    // id. Just the pair repeating means no progress.
    if (page.next_key_marker == key_marker && page.next_upload_id_marker == id_marker) {
      return BadAnswer("GET uploads of " + settings_.bucket + ": a page repeats");
    }
    key_marker = page.next_key_marker;
    id_marker = page.next_upload_id_marker;
  }
}

// Sends the parts in the order given, then makes sure of the retention. out is filled when both
// steps succeed, so an error from the second one can come back although the object already exists.
Status S3Store::CompleteUpload(std::string_view key, std::string_view upload_id,
                               const std::vector<UploadedPart>& parts, ObjectInfo* out) {
  Request r;
  r.method = "POST";
  r.key = std::string(key);
  r.query = Query({{"uploadId", upload_id}});
  r.bytes = CompleteUploadBody(parts);
  r.headers.push_back("Content-Type: application/xml");
  r.payload_sha256 = Hex(Sha256(r.bytes));
  uint64_t size = 0;
  std::string md5s;
  for (const UploadedPart& p : parts) {
    size += p.size;
    // The parts' MD5 values as raw bytes, one after the other: the input from which MultipartEtag
    // computes the expected etag of the object.
    md5s += FromHex(p.etag);
  }
  bool answer_lost = false;
  ObjectInfo done;
  // Calls Once and not Call, because a try can fail inside a 200 answer and has to be judged here
  // before Retrying decides whether to go on.
  Status s = Retrying([&]() -> Status {
    Answer a;
    Status s = Once(r, &a);
    if (s.ok()) {
      std::string etag, why;
      std::optional<StoreError> failed;
      if (!ParseCompleteResult(a.body, &etag, &failed, &why)) {
        return BadAnswer("POST " + r.key + ": " + why);
      }
      if (!failed) {
        FillPutInfo(key, size, a, &done);
        // Some stores answer with an empty ETag; the object's is that of its parts.
        done.etag = etag.empty() ? MultipartEtag(md5s, parts.size()) : etag;
        return s;
      }
      failed->message = Redact("POST " + r.key + ": " + failed->message, settings_.credentials);
      // Passes the store's own error on, so its retryable flag decides whether the completion is
      // tried again.
      return Status::Fail(std::move(*failed));
    }
    // A completed upload no longer exists, so repeating the request gives NoSuchUpload. That is
    // read as success just after an earlier try without an answer, and when the object's etag
    // matches these parts; another object under the key would have a different one.
    if (answer_lost && s.error->code == "NoSuchUpload") {
      // The try whose answer was lost completed the upload: the object is there, with the
      // etag of these parts.
      if (Head(key, &done).ok() && done.etag == MultipartEtag(md5s, parts.size())) {
        return Status::Ok();
      }
    }
    // Set after the test above, so a try cannot excuse its own error. Status 0 means that no
    // answer came and the store may have done the work.
    answer_lost = answer_lost || s.error->http_status == 0;
    return s;
  });
  if (!s.ok()) return s;
  s = ApplyUploadRetention(key, &done);
  if (s.ok() && out) *out = done;
  return s;
}

Status S3Store::ApplyUploadRetention(std::string_view key, ObjectInfo* done) {
  const std::string version_id = done->version_id;
  // The version the completion made, when the store named it (another put of the key may
  // have come since).
  Request r;
  r.method = "HEAD";
  r.key = std::string(key);
  if (!version_id.empty()) r.query = Query({{"versionId", version_id}});
  Answer a;
  Status s = Call(r, &a);
  if (!s.ok()) return s;
  std::string wanted = a.Header("x-amz-meta-" + std::string(kUploadRetention));
  // No note: the upload was started without a retention, and nothing is left to do.
  if (wanted.empty()) return s;
  Retention retention;
  size_t space = wanted.find(' ');
  if (space == std::string::npos || !ParseRetentionMode(wanted.substr(0, space), &retention.mode) ||
      !ParseIso8601(wanted.substr(space + 1), &retention.retain_until)) {
    return BadAnswer("HEAD " + r.key + ": a bad " + std::string(kUploadRetention) + " '" + wanted +
                     "'");
  }
  Retention has;
  // Nothing is sent when the object already has the wanted mode until at least the wanted time, as
  // with stores that carry the retention over themselves.
  if (ParseRetentionMode(a.Header("x-amz-object-lock-mode"), &has.mode) &&
      ParseIso8601(a.Header("x-amz-object-lock-retain-until-date"), &has.retain_until) &&
      has.mode == retention.mode && has.retain_until >= retention.retain_until) {
    return s;
  }
  // Names the version just examined, so that the retention goes to it and not to a newer object
  // under the key. "null" is passed on as no version.
  std::string version = version_id.empty() ? a.Header("x-amz-version-id") : version_id;
  if (done->version_id.empty() && version != "null") done->version_id = version;
  return PutRetention(key, version == "null" ? "" : version, retention);
}

// Ends an upload that will not be completed, and the store drops its parts. Until then they stay
// stored, and ListUploads can find uploads left behind.
Status S3Store::AbortUpload(std::string_view key, std::string_view upload_id) {
  Request r;
  r.method = "DELETE";
  r.key = std::string(key);
  r.query = Query({{"uploadId", upload_id}});
  Answer a;
  return Call(r, &a);
}

}  // namespace hv::fleet
