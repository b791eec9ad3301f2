// S3Store without a server: the settings it refuses, and how it fails and retries when no
// answer comes. Its conversation with a real gateway is in s3_store_ceph_test.cpp.
#include "fleet/s3_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace hv::fleet {
namespace {

// Settings that Open accepts as they are, so a test that changes one field can put a refusal down
// to that field. Region and retry policy keep their defaults, and plain HTTP has to be allowed by
// the test that wants it.
S3Settings Good() {
  S3Settings s;
  s.endpoint = "https://s3.example.org";
  s.bucket = "fleet-bucket";
  s.credentials = {"AKID", "the-secret", ""};
  return s;
}

TEST(S3StoreTest, SettingsAreRefusedWithAReason) {
  std::unique_ptr<S3Store> store;
  // The unchanged settings must pass first, or the refusals below would prove nothing about the
  // changed field.
  ASSERT_TRUE(S3Store::Open(Good(), &store).ok());
  struct Case {
    const char* what;
    std::function<void(S3Settings*)> change;
    // A fragment the error message must contain, matched by case, so that a refusal for some other
    // reason does not count.
    const char* says;
  } cases[] = {
      {"plain http", [](S3Settings* s) { s->endpoint = "http://127.0.0.1:8080"; }, "plain HTTP"},
      {"no endpoint", [](S3Settings* s) { s->endpoint = ""; }, "not an https://"},
      {"another scheme", [](S3Settings* s) { s->endpoint = "ftp://host"; }, "not an https://"},
      {"a path", [](S3Settings* s) { s->endpoint = "https://host/path"; }, "host only"},
      {"user info", [](S3Settings* s) { s->endpoint = "https://u:p@host"; }, "host only"},
      {"no bucket", [](S3Settings* s) { s->bucket = ""; }, "bucket name"},
      {"a bucket in capitals", [](S3Settings* s) { s->bucket = "Fleet"; }, "bucket name"},
      {"a bucket with a slash", [](S3Settings* s) { s->bucket = "a/b"; }, "bucket name"},
      {"no access key", [](S3Settings* s) { s->credentials.access_key = ""; }, "key"},
      {"no secret key", [](S3Settings* s) { s->credentials.secret_key = ""; }, "key"},
      {"a key with a line break", [](S3Settings* s) { s->credentials.secret_key = "a\nb"; },
       "keys"},
      {"no region", [](S3Settings* s) { s->region = ""; }, "region"},
  };
  // Each case starts from a fresh Good(), so changes do not pile up.
  for (const Case& c : cases) {
    S3Settings s = Good();
    c.change(&s);
    Status st = S3Store::Open(s, &store);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.error->message.find(c.says), std::string::npos)
        << c.what << ": " << st.error->message;
    // The secret key set in Good() must not be quoted back, whichever setting was refused.
    EXPECT_EQ(st.error->message.find("the-secret"), std::string::npos);
    // The same settings would be refused again, so a retry is pointless.
    EXPECT_FALSE(st.error->retryable);
  }
  // With allow_http set, the scheme that failed above is accepted. The lone trailing slash passes
  // too, unlike the "/path" case.
  S3Settings http = Good();
  http.endpoint = "http://127.0.0.1:8080/";
  http.allow_http = true;
  EXPECT_TRUE(S3Store::Open(http, &store).ok());
}

// One store serves the whole test and its request counter runs on: the get brings it to 3, and the
// puts after it must leave it there, which shows that they failed before sending.
TEST(S3StoreTest, NoAnswerIsTriedAgainWithinThePolicyAndABadSourceIsNot) {
  S3Settings s = Good();
  s.endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
  s.allow_http = true;
  // The first attempt counts as a try, so 3 here means three requests in all, not one and three
  // more. The short delays only keep the test quick.
  s.retry.max_tries = 3;
  s.retry.first_delay_ms = 1;
  s.retry.max_delay_ms = 2;
  std::unique_ptr<S3Store> store;
  ASSERT_TRUE(S3Store::Open(s, &store).ok());
  std::string out;
  Status st = store->GetBytes("k", &out);
  ASSERT_FALSE(st.ok());
  // Status 0 means that no HTTP answer arrived, as opposed to one that reported an error.
  EXPECT_EQ(st.error->http_status, 0);
  EXPECT_TRUE(st.error->retryable);
  EXPECT_EQ(store->Requests(), 3u);
  EXPECT_NE(st.error->message.find("tried 3 times"), std::string::npos) << st.error->message;

  // A body that cannot be read fails the put at once, without a request.
  Source failing = [](uint64_t, char*, size_t) { return SIZE_MAX; };
  // SIZE_MAX is how a Source reports a failed read. The error is local, so it is not retryable,
  // although the lost connection above was.
  st = store->Put("k", failing, 10, PutOptions());
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error->retryable);
  EXPECT_EQ(store->Requests(), 3u);
  // Gives one byte at offset 0 and then 0, which means the end. Against the declared size of 10
  // the put must fail and say how far it got.
  Source short_body = [](uint64_t at, char* buf, size_t) -> size_t {
    if (at > 0) return 0;
    buf[0] = 'x';
    return 1;
  };
  st = store->Put("k", short_body, 10, PutOptions());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error->message.find("ended after 1 of 10"), std::string::npos) << st.error->message;

  // Metadata S3 cannot carry is refused before anything is sent.
  PutOptions bad;
  // The value is harmless here, so the capital letter in the name is what gets refused. In the
  // next case it is the line break in the value, which would split the header.
  bad.metadata = {{"Upper", "x"}};
  st = store->PutBytes("k", "v", bad);
  ASSERT_FALSE(st.ok());
  bad.metadata = {{"name", "line\nbreak"}};
  EXPECT_FALSE(store->PutBytes("k", "v", bad).ok());
  EXPECT_EQ(store->Requests(), 3u);
}

// An HTTP server on a loopback port that answers each request (one a connection) with the
// next of a script: raw bytes, sent as they are, after which it closes the connection. It
// keeps each request's head and body.
class ScriptedServer {
 public:
  // The port is left at 0 so that the system picks a free one, and getsockname reads back which.
  // The thread starts last, once the socket listens. If the setup fails there is no thread and the
  // test is marked as failed.
  explicit ScriptedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback socket";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // A script with answers left over has its thread waiting in accept. The shutdown wakes it,
  // accept fails and Serve returns; a join without that would hang.
  ~ScriptedServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests seen: head (request line and headers) and body.
  std::vector<std::pair<std::string, std::string>> Requests() {
    // Returns a copy taken under the lock, because Serve may still be adding requests on its own
    // thread.
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Takes one connection for each answer, in script order, and stops after the last. A test
  // therefore has to list as many answers as it expects requests.
  void Serve() {
    for (const std::string& answer : answers_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[65536];
      size_t end;
      // A read may end in mid-header or run on into the body, so bytes are gathered until the
      // blank line, and what follows it becomes the start of the body. The head is kept without
      // its final line break.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        in.append(buf, n);
      }
      // A connection closed before its head was complete ends the whole script, not just this
      // answer.
      if (end == std::string::npos) {
        close(c);
        return;
      }
      std::string head = in.substr(0, end), body = in.substr(end + 4);
      size_t length = 0;
      // 16 is the length of "Content-Length: ", and stoul stops at the line break after the
      // digits. Without the header the length stays 0 and no body is awaited.
      if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      // A client that sends this header may hold its body back until the interim answer comes, so
      // the read loop below could stall without it.
      if (head.find("Expect: 100-continue") != std::string::npos) {
        std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!write(c, cont.data(), cont.size());
      }
      while (body.size() < length) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        body.append(buf, n);
      }
      {
        // Recorded before the answer is sent, so a client that has its answer is sure to find its
        // request in Requests().
        std::lock_guard<std::mutex> lock(mu_);
        requests_.emplace_back(head, body);
      }
      (void)!write(c, answer.data(), answer.size());
      // The close makes an answer shorter than its Content-Length look like a broken transfer, and
      // forces the next try onto a new connection.
      close(c);
    }
  }

  std::vector<std::string> answers_;
  std::mutex mu_;
  // Guarded by mu_, since the server thread fills it while the test reads it.
  std::vector<std::pair<std::string, std::string>> requests_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Good() aimed at the scripted server, with delays of a few milliseconds. The number of tries
// stays at its default, which must allow at least three for the throttling test.
S3Settings Local(const ScriptedServer& server) {
  S3Settings s = Good();
  s.endpoint = server.endpoint();
  s.allow_http = true;
  s.retry.first_delay_ms = 1;
  s.retry.max_delay_ms = 5;
  return s;
}

TEST(S3StoreTest, ThrottledAndFailingAnswersAreTriedAgainWithTheWholeBody) {
  const std::string slow_down =
      "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>";
  ScriptedServer server({
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: " + std::to_string(slow_down.size()) +
          "\r\n\r\n" + slow_down,
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nContent-Length: 0\r\n\r\n",
  });
  std::unique_ptr<S3Store> store;
  ASSERT_TRUE(S3Store::Open(Local(server), &store).ok());
  const std::string bytes(3000, 'z');
  // Reads by offset rather than from a running position, so the store can start over at 0 after a
  // failed try. With a 1024-byte buffer, the 3000 bytes would go out as 1024, 1024 and 952, then 0
  // for the end.
  Source body = [&bytes](uint64_t at, char* buf, size_t size) -> size_t {
    size_t n = std::min<uint64_t>(size, bytes.size() - at);
    memcpy(buf, bytes.data() + at, n);
    return n;
  };
  ObjectInfo info;
  Status s = store->Put("dir/key one", body, bytes.size(), PutOptions(), &info);
  ASSERT_TRUE(s.ok()) << s.error->message;
  // The quotes around the ETag header's value are stripped.
  EXPECT_EQ(info.etag, "abc");
  std::vector<std::pair<std::string, std::string>> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& [head, got] : requests) {
    // rfind with position 0 tests for a prefix. The bucket goes into the path, the slash in the
    // key stays a separator and the space becomes %20.
    EXPECT_EQ(head.rfind("PUT /fleet-bucket/dir/key%20one HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-MD5: "), std::string::npos);
    EXPECT_NE(head.find("Authorization: AWS4-HMAC-SHA256 Credential=AKID/"), std::string::npos);
    EXPECT_EQ(got, bytes);  // sent whole each time, from its start
  }
}

// The first answer promises 10 bytes, sends 4 and closes. The store must keep "0123", ask again
// from byte 4 and append "456789", rather than fail or repeat the start.
TEST(S3StoreTest, AGetCutShortGoesOnFromWhereItBroke) {
  ScriptedServer server({
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123",
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 6\r\n"
      "\r\n456789",
  });
  std::unique_ptr<S3Store> store;
  ASSERT_TRUE(S3Store::Open(Local(server), &store).ok());
  std::string got;
  Status s = store->GetBytes("k", &got);
  ASSERT_TRUE(s.ok()) << s.error->message;
  EXPECT_EQ(got, "0123456789");
  std::vector<std::pair<std::string, std::string>> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].first.find("Range:"), std::string::npos);
  const std::string& second = requests[1].first;
  size_t range = second.find("Range: bytes=4-");
  ASSERT_NE(range, std::string::npos) << second;
  // The range must be open-ended: after the 15 characters of "Range: bytes=4-" comes either the
  // line's end or the end of the head. A digit there would mean that a last byte was given.
  EXPECT_TRUE(range + 15 == second.size() || second[range + 15] == '\r') << second;
}

// Each List call must use exactly one answer. Were the malformed listing retried, the first call
// would run into the 403 and its message check would fail.
TEST(S3StoreTest, AnAnswerThatIsNotS3IsRefusedNotHalfRead) {
  auto answer = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  ScriptedServer server({
      answer("200 OK", "<ListBucketResult><Contents><Key>k</Ke"),
      answer("403 Forbidden", "not xml <"),
  });
  std::unique_ptr<S3Store> store;
  ASSERT_TRUE(S3Store::Open(Local(server), &store).ok());
  std::vector<ObjectInfo> objects;
  Status s = store->List("", "", &objects, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error->message.find("malformed XML"), std::string::npos) << s.error->message;
  // The key was readable before the cut, yet no part of a broken listing may reach the caller.
  EXPECT_TRUE(objects.empty());
  s = store->List("", "", &objects, nullptr);
  ASSERT_FALSE(s.ok());
  // The status must survive an error body that cannot be parsed.
  EXPECT_EQ(s.error->http_status, 403);
  EXPECT_FALSE(s.error->retryable);
}

}  // namespace
}  // namespace hv::fleet
