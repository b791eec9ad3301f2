// S3Store without a server: the settings it refuses, and how it fails and retries when no
// answer comes. Its conversation with a real gateway is in s3_store_ceph_test.cpp.
#include "fleet/s3_store.h"

#include <gtest/gtest.h>

namespace hv::fleet {
namespace {

S3Settings Good() {
  S3Settings s;
  s.endpoint = "https://s3.example.org";
  s.bucket = "fleet-bucket";
  s.credentials = {"AKID", "the-secret", ""};
  return s;
}

TEST(S3StoreTest, SettingsAreRefusedWithAReason) {
  std::unique_ptr<S3Store> store;
  ASSERT_TRUE(S3Store::Open(Good(), &store).ok());
  struct Case {
    const char* what;
    std::function<void(S3Settings*)> change;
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
  for (const Case& c : cases) {
    S3Settings s = Good();
    c.change(&s);
    Status st = S3Store::Open(s, &store);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.error->message.find(c.says), std::string::npos)
        << c.what << ": " << st.error->message;
    EXPECT_EQ(st.error->message.find("the-secret"), std::string::npos);
    EXPECT_FALSE(st.error->retryable);
  }
  S3Settings http = Good();
  http.endpoint = "http://127.0.0.1:8080/";
  http.allow_http = true;
  EXPECT_TRUE(S3Store::Open(http, &store).ok());
}

TEST(S3StoreTest, NoAnswerIsTriedAgainWithinThePolicyAndABadSourceIsNot) {
  S3Settings s = Good();
  s.endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
  s.allow_http = true;
  s.retry.max_tries = 3;
  s.retry.first_delay_ms = 1;
  s.retry.max_delay_ms = 2;
  std::unique_ptr<S3Store> store;
  ASSERT_TRUE(S3Store::Open(s, &store).ok());
  std::string out;
  Status st = store->GetBytes("k", &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error->http_status, 0);
  EXPECT_TRUE(st.error->retryable);
  EXPECT_EQ(store->Requests(), 3u);
  EXPECT_NE(st.error->message.find("tried 3 times"), std::string::npos) << st.error->message;

  // A body that cannot be read fails the put at once, without a request.
  Source failing = [](uint64_t, char*, size_t) { return SIZE_MAX; };
  st = store->Put("k", failing, 10, PutOptions());
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error->retryable);
  EXPECT_EQ(store->Requests(), 3u);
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
  bad.metadata = {{"Upper", "x"}};
  st = store->PutBytes("k", "v", bad);
  ASSERT_FALSE(st.ok());
  bad.metadata = {{"name", "line\nbreak"}};
  EXPECT_FALSE(store->PutBytes("k", "v", bad).ok());
  EXPECT_EQ(store->Requests(), 3u);
}

}  // namespace
}  // namespace hv::fleet
