// S3Store against a real S3 gateway: the single-node Ceph cluster of scripts/ceph, whose
// DIR/env gives HV_S3_ENDPOINT, HV_S3_REGION, HV_S3_ACCESS_KEY, HV_S3_SECRET_KEY,
// HV_CEPH_DIR and HV_CEPH_SCRIPT (scripts/ceph-tests sets them and runs this program).
// Without them every test is skipped. Each test works in a bucket of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "fleet/digest.h"
#include "fleet/s3_store.h"

namespace hv::fleet {
namespace {

// Turns getenv's null for an unset variable into an empty string, so unset and empty look the same
// to the callers. SetUp's skip depends on this.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// The same n and seed give the same bytes, so a failing run can be repeated. The generator yields
// 8 bytes a step and the last copy is cut to what is left: for n = 123 the step at i = 120 copies
// 3 bytes, not past the string's end.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// A source over bytes in memory that records the offsets it was asked for.
struct MemorySource {
  explicit MemorySource(std::string b) : bytes(std::move(b)) {}
  std::string bytes;
  std::vector<uint64_t> offsets;
  std::function<void(uint64_t)> on_read;
  // The returned function keeps a pointer to this object, so the MemorySource must stay in place
  // and outlive each call that reads from it.
  Source source() {
    return [this](uint64_t at, char* buf, size_t size) -> size_t {
      // Recorded before the hook runs, so a hook that counts the offsets already sees the read it
      // is called for. The gateway test's count of readings from 0 relies on this order.
      offsets.push_back(at);
      if (on_read) on_read(at);
      // Reading at or past the end gives 0 bytes. The check must come before the subtraction
      // below, which is unsigned and would wrap to a huge size.
      if (at >= bytes.size()) return 0;
      size_t n = std::min<uint64_t>(size, bytes.size() - at);
      memcpy(buf, bytes.data() + at, n);
      return n;
    };
  }
};

// Gives each test its own bucket name and a store opened on it. The bucket itself is made by the
// test, because Object Lock is chosen in the CreateBucket call.
class S3StoreCephTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and gtest then does not run the test's body, so no test meets
    // the null store_ left here.
    if (Env("HV_S3_ENDPOINT").empty()) {
      GTEST_SKIP() << "no S3 gateway (run through scripts/ceph-tests)";
    }
    static std::atomic<int> n{0};
    // Process id, a counter shared by the tests of this process, and the last five digits of the
    // time, as in "hv-4242-3-51234". Nothing here removes a bucket afterwards, so names must also
    // differ between runs; several tests count the whole bucket's objects and need it to start
    // empty.
    bucket_ = "hv-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" +
              std::to_string(Now() % 100000);
    store_ = Open(Settings());
    ASSERT_TRUE(store_);
  }

  // Builds a fresh copy for each call, so a test can change one field and open a second store on
  // the same bucket. The retry limits are wide because one test restarts the gateway during a
  // call; tests that expect a failure from a retryable error lower max_tries.
  S3Settings Settings() const {
    S3Settings s;
    s.endpoint = Env("HV_S3_ENDPOINT");
    s.region = Env("HV_S3_REGION");
    s.bucket = bucket_;
    s.allow_http = true;
    s.credentials.access_key = Env("HV_S3_ACCESS_KEY");
    s.credentials.secret_key = Env("HV_S3_SECRET_KEY");
    s.retry.budget_ms = 20'000;
    s.retry.max_tries = 50;
    return s;
  }

  static std::unique_ptr<S3Store> Open(S3Settings s) {
    std::unique_ptr<S3Store> store;
    Status st = S3Store::Open(std::move(s), &store);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return
    // one. The message is read only when the check fails, which is when there is an error to read.
    EXPECT_TRUE(st.ok()) << st.error->message;
    return store;
  }

  // Runs scripts/ceph's command on this test's cluster.
  static void Ceph(const std::string& command) {
    // system() waits for the script to end, so a kill or start command has finished when this
    // returns. A failed ASSERT leaves only this function: the calling test goes on, marked as
    // failed.
    std::string line = Env("HV_CEPH_SCRIPT") + " " + command + " " + Env("HV_CEPH_DIR");
    ASSERT_EQ(system(line.c_str()), 0) << line;
  }

  std::string Text(std::string_view key) {
    std::string out;
    Status s = store_->GetBytes(key, &out);
    // A failed read becomes text such as "<404>", or "<0>" when no answer came, so a comparison
    // with the expected bytes fails and shows the status.
    if (!s.ok()) return "<" + std::to_string(s.error->http_status) + ">";
    return out;
  }

  std::string bucket_;
  std::unique_ptr<S3Store> store_;
};

// Evaluates the expression once and keeps its status for the message. The do/while makes it one
// statement, usable after an if without braces. ASSERT_TRUE returns from the enclosing function,
// so this fits only functions that return void.
#define ASSERT_OK(expr)                                         \
  do {                                                          \
    Status _s = (expr);                                         \
    ASSERT_TRUE(_s.ok()) << #expr << ": " << _s.error->message; \
  } while (0)

TEST_F(S3StoreCephTest, PutHeadGetRangesAndDeleteWithKeysThatNeedEncoding) {
  // Starts as true so that the false expected below can only come from CreateBucket writing it.
  bool already = true;
  ASSERT_OK(store_->CreateBucket(false, &already));
  EXPECT_FALSE(already);
  ASSERT_OK(store_->CreateBucket(false, &already));
  EXPECT_TRUE(already);

  // Each key breaks a different careless encoding: a space and a plus sign can be confused, "%25"
  // must be encoded again or it arrives as "%", and "?" or "#" would end the path. Dot segments
  // must reach the store as written, for a client that tidies paths would turn "h/a/../b" into
  // "h/b".
  const std::string keys[] = {
      "h/plain.zrq", "h/with space", "h/plus+sign", "h/per%25cent%", "h/ünïcödé/文件",
      "h/a/../b",    "h/./dot",      "h/q?x=1&y#z", "h//double",     "h/tilde~*'()!$,;:@=",
  };
  for (const std::string& key : keys) {
    PutOptions o;
    o.metadata = {{"sha256", "abc"}, {"host-name", "h 1"}};
    o.content_type = "application/x-test";
    ObjectInfo info;
    ASSERT_OK(store_->PutBytes(key, "bytes of " + key, o, &info));
    // For an object stored by one plain put, the ETag is the MD5 of its body in hex.
    EXPECT_EQ(info.etag, Hex(Md5("bytes of " + key))) << key;
  }
  for (const std::string& key : keys) {
    EXPECT_EQ(Text(key), "bytes of " + key);
    ObjectInfo info;
    ASSERT_OK(store_->Head(key, &info));
    EXPECT_EQ(info.size, ("bytes of " + key).size());
    EXPECT_EQ(info.etag, Hex(Md5("bytes of " + key)));
    EXPECT_EQ(info.metadata, (Metadata{{"sha256", "abc"}, {"host-name", "h 1"}}));
    // The time comes from the gateway's clock and is compared with this machine's, so two minutes
    // of difference are allowed.
    EXPECT_LE(std::abs(info.last_modified - Now()), 120);
  }
  std::vector<ObjectInfo> listed;
  ASSERT_OK(store_->List("h/", "", &listed, nullptr));
  std::vector<std::string> names, want(std::begin(keys), std::end(keys));
  for (const ObjectInfo& o : listed) names.push_back(o.key);
  // The store lists keys in the order of their UTF-8 bytes. std::string compares its characters as
  // unsigned bytes, so sorting gives the same order, the non-ASCII key included.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);

  // Ranges: the middle, to the end, past the end.
  std::string got;
  auto into = [&got](const char* d, size_t n) {
    got.append(d, n);
    return true;
  };
  // Offset 3 and length 5 cover bytes 3 to 7 of "bytes of h/plain.zrq", which is "es of".
  ASSERT_OK(store_->Get("h/plain.zrq", 3, 5, into));
  EXPECT_EQ(got, std::string("bytes of h/plain.zrq").substr(3, 5));
  got.clear();
  // "bytes of " is 9 bytes long, so the rest is the key. UINT64_MAX as a length means up to the
  // end; added to the offset it would wrap round to 8, so an end found by plain addition would
  // fail here.
  ASSERT_OK(store_->Get("h/plain.zrq", 9, UINT64_MAX, into));
  EXPECT_EQ(got, "h/plain.zrq");
  // The object has 20 bytes, so a range from 1000 holds nothing and the store answers 416, an
  // error and not an empty success.
  Status past = store_->Get("h/plain.zrq", 1000, 10, into);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error->http_status, 416);
  // A sink that stops ends the get, which says so.
  Status stopped =
      store_->Get("h/plain.zrq", 0, UINT64_MAX, [](const char*, size_t) { return false; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error->message.find("stopped"), std::string::npos);
  // The caller ended this transfer, so trying again would only send the bytes to a sink that has
  // refused them.
  EXPECT_FALSE(stopped.error->retryable);

  ASSERT_OK(store_->Delete("h/with space"));
  ObjectInfo gone;
  Status head = store_->Head("h/with space", &gone);
  ASSERT_FALSE(head.ok());
  EXPECT_TRUE(head.error->NotFound());
  Status get = store_->GetBytes("h/with space", &got);
  ASSERT_FALSE(get.ok());
  EXPECT_TRUE(get.error->NotFound());
  // Only the get's code is compared: S3 puts the code in the answer's body, and an answer to HEAD
  // has none.
  EXPECT_EQ(get.error->code, "NoSuchKey");
}

TEST_F(S3StoreCephTest, VirtualHostStyleAddressing) {
  ASSERT_OK(store_->CreateBucket(false));
  ASSERT_OK(store_->PutBytes("path/style", "p", PutOptions()));
  S3Settings settings = Settings();
  std::string endpoint = Env("HV_S3_ENDPOINT");
  settings.endpoint = "http://localhost" + endpoint.substr(endpoint.rfind(':'));
  settings.virtual_host_style = true;
  std::unique_ptr<S3Store> vhost = Open(settings);
  ASSERT_OK(vhost->PutBytes("virtual host/style", "v", PutOptions()));
  std::string got;
  // Each store reads what the other wrote, which shows that both styles reach the same bucket and
  // the same keys.
  ASSERT_OK(vhost->GetBytes("path/style", &got));
  EXPECT_EQ(got, "p");
  EXPECT_EQ(Text("virtual host/style"), "v");
  std::vector<ObjectInfo> objects;
  ASSERT_OK(vhost->List("", "", &objects, nullptr));
  EXPECT_EQ(objects.size(), 2u);
}

TEST_F(S3StoreCephTest, MetadataValuesEmptyOrWithRunsOfSpaces) {
  ASSERT_OK(store_->CreateBucket(false));
  const Metadata cases[] = {
      {{"empty", ""}},
      {{"spaces", "a  b   c"}},
      {{"edges", " x "}},
      {{"all", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"}},
  };
  int n = 0;
  for (const Metadata& m : cases) {
    PutOptions o;
    o.metadata = m;
    std::string key = "meta/" + std::to_string(n++);
    ASSERT_OK(store_->PutBytes(key, "x", o));
    std::string id;
    // Starting an upload sends the same metadata in another kind of request, which must be signed
    // correctly too. Only its acceptance is checked, and the abort leaves no upload behind.
    ASSERT_OK(store_->StartUpload(key + "-upload", o, &id));
    ASSERT_OK(store_->AbortUpload(key + "-upload", id));
    ObjectInfo info;
    ASSERT_OK(store_->Head(key, &info));
    // An empty value is not kept; runs of spaces are, the edges' spaces are not.
    Metadata want = m;
    if (m.begin()->second.empty()) want.clear();
    if (m.begin()->first == "edges") want = {{"edges", "x"}};
    EXPECT_EQ(info.metadata, want) << key;
  }
}

TEST_F(S3StoreCephTest, TheServerChecksTheBodyAgainstItsMd5AndSha256) {
  ASSERT_OK(store_->CreateBucket(false));
  // A source that gives other bytes the second time it is read: the MD5 sent was of the
  // first reading, so the store refuses the body it got.
  int readings = 0;
  Source changing = [&readings](uint64_t at, char* buf, size_t size) -> size_t {
    if (at == 0) ++readings;
    // Both texts are 11 bytes long, the size given to Put, so the length is right on either
    // reading and only the digest can differ.
    std::string text = readings == 1 ? "first bytes" : "other bytes";
    if (at >= text.size()) return 0;
    size_t n = std::min<uint64_t>(size, text.size() - at);
    memcpy(buf, text.data() + at, n);
    return n;
  };
  Status s = store_->Put("changed", changing, 11, PutOptions());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error->http_status, 400);
  EXPECT_EQ(s.error->code, "BadDigest");
  ObjectInfo info;
  EXPECT_TRUE(store_->Head("changed", &info).error->NotFound());

  MemorySource body("the body");
  PutOptions wrong;
  // The MD5 is still that of the bytes really sent, so this put can be refused only for its
  // SHA-256.
  wrong.sha256_hex = Hex(Sha256("not the body"));
  s = store_->Put("wrong-sha", body.source(), body.bytes.size(), wrong);
  ASSERT_FALSE(s.ok()) << "a wrong SHA-256 was taken";
  EXPECT_EQ(s.error->http_status, 400);
  PutOptions right;
  right.sha256_hex = Hex(Sha256(body.bytes));
  ASSERT_OK(store_->Put("right-sha", body.source(), body.bytes.size(), right));
  EXPECT_EQ(Text("right-sha"), "the body");
  EXPECT_TRUE(store_->Head("wrong-sha", &info).error->NotFound());
}

TEST_F(S3StoreCephTest, ListingsOfManyPagesWithPrefixesAndDelimiters) {
  S3Settings settings = Settings();
  // With 7 keys a page, the 23 keys under "fleet/" need four pages: 7, 7, 7 and 2.
  settings.list_page_size = 7;
  std::unique_ptr<S3Store> store = Open(settings);
  ASSERT_OK(store->CreateBucket(false));
  std::vector<std::string> want;
  for (int i = 0; i < 23; ++i) {
    char key[64];
    // The hosts take turns, so keys are written in another order than they are listed: obj000,
    // obj003 and obj006 all sort before obj001, which is under host1. Hence the sort of want
    // below.
    snprintf(key, sizeof(key), "fleet/host%d/obj%03d.zrq", i % 3, i);
    ASSERT_OK(store->PutBytes(key, std::to_string(i), PutOptions()));
    want.push_back(key);
  }
  ASSERT_OK(store->PutBytes("other/x", "x", PutOptions()));
  std::sort(want.begin(), want.end());
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
  ASSERT_OK(store->List("fleet/", "", &objects, &prefixes));
  std::vector<std::string> got;
  for (const ObjectInfo& o : objects) got.push_back(o.key);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(prefixes.empty());
  for (const ObjectInfo& o : objects) EXPECT_GT(o.size, 0u);

  // The vectors still hold the results of the listing before, so this also checks that List
  // replaces what it is given. The delimiter folds the 23 keys into one prefix for each host.
  ASSERT_OK(store->List("fleet/", "/", &objects, &prefixes));
  EXPECT_TRUE(objects.empty());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"fleet/host0/", "fleet/host1/", "fleet/host2/"}));
  std::vector<std::string> only;
  ASSERT_OK(store->List("fleet/", "/", nullptr, &only));
  EXPECT_EQ(only, prefixes);
  ASSERT_OK(store->List("", "", &objects, nullptr));
  EXPECT_EQ(objects.size(), 24u);
  ASSERT_OK(store->List("nothing/", "", &objects, &prefixes));
  EXPECT_TRUE(objects.empty());
  // With a single request for each call there would be 1 for the bucket, 24 puts and 5 listings,
  // 30 in all. More than 30 means that some call needed further requests.
  EXPECT_GT(store->Requests(), 24u + 4u + 2u);  // the listings took several pages
}

TEST_F(S3StoreCephTest, MultipartUploadsListResumeCompleteAndAbort) {
  ASSERT_OK(store_->CreateBucket(false));
  // S3 takes no part under 5 MiB except the last, so two parts are exactly 5 MiB and the third has
  // the remaining 123 bytes.
  const std::string whole = RandomBytes((5 << 20) + (5 << 20) + 123, 1);
  MemorySource p1(whole.substr(0, 5 << 20)), p2(whole.substr(5 << 20, 5 << 20)),
      p3(whole.substr(10 << 20));
  PutOptions o;
  // An object's metadata is given when the upload starts; CompleteUpload has no parameter for it.
  o.metadata = {{"sha256", Hex(Sha256(whole))}};
  std::string id;
  ASSERT_OK(store_->StartUpload("big/one", o, &id));
  std::string other;
  ASSERT_OK(store_->StartUpload("big/two", PutOptions(), &other));
  std::vector<std::pair<std::string, std::string>> uploads;
  ASSERT_OK(store_->ListUploads("big/", &uploads));
  EXPECT_EQ(uploads, (std::vector<std::pair<std::string, std::string>>{{"big/one", id},
                                                                       {"big/two", other}}));

  UploadedPart u1, u2, u3;
  ASSERT_OK(store_->PutPart("big/one", id, 1, p1.source(), p1.bytes.size(), &u1));
  ASSERT_OK(store_->PutPart("big/one", id, 2, p2.source(), p2.bytes.size(), &u2));
  EXPECT_EQ(u1.etag, Hex(Md5(p1.bytes)));
  // Nothing of the object is visible before it is completed.
  ObjectInfo info;
  EXPECT_TRUE(store_->Head("big/one", &info).error->NotFound());

  // Another client resumes from what the store holds.
  std::unique_ptr<S3Store> later = Open(Settings());
  std::vector<UploadedPart> parts;
  ASSERT_OK(later->ListParts("big/one", id, &parts));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].number, 1);
  EXPECT_EQ(parts[0].etag, u1.etag);
  EXPECT_EQ(parts[0].size, 5u << 20);
  EXPECT_EQ(parts[1].etag, u2.etag);
  ASSERT_OK(later->PutPart("big/one", id, 3, p3.source(), p3.bytes.size(), &u3));
  // The list sent to complete an upload must be in rising part numbers. The store listed 1 and 2,
  // so part 3 goes at the end.
  parts.push_back(u3);
  ObjectInfo done;
  ASSERT_OK(later->CompleteUpload("big/one", id, parts, &done));
  // A multipart object's ETag is not the MD5 of its bytes: it is the MD5 of the parts' raw MD5s
  // joined together, followed by a dash and the number of parts.
  EXPECT_EQ(done.etag, MultipartEtag(FromHex(u1.etag) + FromHex(u2.etag) + FromHex(u3.etag), 3));
  ASSERT_OK(store_->Head("big/one", &info));
  EXPECT_EQ(info.size, whole.size());
  EXPECT_EQ(info.etag, done.etag);
  EXPECT_EQ(info.metadata.at("sha256"), Hex(Sha256(whole)));
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 10 MiB.
  EXPECT_TRUE(Text("big/one") == whole);

  ASSERT_OK(store_->AbortUpload("big/two", other));
  ASSERT_OK(store_->ListUploads("big/", &uploads));
  EXPECT_TRUE(uploads.empty());
  Status s = store_->ListParts("big/two", other, &parts);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error->NotFound()) << s.error->message;
}

TEST_F(S3StoreCephTest, AGatewayKilledDuringAnUploadIsRetriedAndTheUploadResumes) {
  ASSERT_OK(store_->CreateBucket(false));
  const std::string whole = RandomBytes((5 << 20) * 3, 2);
  MemorySource p1(whole.substr(0, 5 << 20)), p2(whole.substr(5 << 20, 5 << 20)),
      p3(whole.substr(10 << 20));
  std::string id;
  ASSERT_OK(store_->StartUpload("killed", PutOptions(), &id));
  UploadedPart u;
  ASSERT_OK(store_->PutPart("killed", id, 1, p1.source(), p1.bytes.size(), &u));

  // A store that tries once: radosgw killed in the middle of the second part's body fails
  // that part with no answer, which may be tried again.
  S3Settings once = Settings();
  once.retry.max_tries = 1;
  std::unique_ptr<S3Store> impatient = Open(once);
  // The part's body is read once for its MD5, then for each try: radosgw is killed when a
  // try has sent a megabyte.
  bool killed = false;
  auto sending = [&p2](uint64_t at) {
    // During the MD5 reading only one read from 0 is recorded, so the hook stays quiet at any
    // offset. The next read from 0 begins the first try, and its first read at 1,048,576 or beyond
    // makes this true.
    return at >= (1 << 20) && std::count(p2.offsets.begin(), p2.offsets.end(), 0u) >= 2;
  };
  p2.on_read = [&](uint64_t at) {
    // The flag lets the kill happen once. Later reads of the same try, and those of further tries,
    // still satisfy sending.
    if (!killed && sending(at)) {
      killed = true;
      Ceph("kill-rgw");
    }
  };
  Status s = impatient->PutPart("killed", id, 2, p2.source(), p2.bytes.size(), &u);
  ASSERT_TRUE(killed);
  ASSERT_FALSE(s.ok());
  // Status 0 means that no HTTP answer arrived, as opposed to a refusal by the store.
  EXPECT_EQ(s.error->http_status, 0);
  EXPECT_TRUE(s.error->retryable);
  Ceph("start-rgw");

  // The upload holds the first part only; the second goes again, and this time radosgw is
  // killed during it and started again a moment later: the store's retries send the part
  // again, from its start, and it succeeds.
  std::vector<UploadedPart> parts;
  ASSERT_OK(store_->ListParts("killed", id, &parts));
  ASSERT_EQ(parts.size(), 1u);
  killed = false;
  // The earlier attempt left two reads from 0. If they stayed, the count would reach 3 in the next
  // MD5 reading and radosgw would be killed before a byte of the part was sent.
  p2.offsets.clear();
  std::thread restart;
  p2.on_read = [&](uint64_t at) {
    if (!killed && sending(at)) {
      killed = true;
      Ceph("kill-rgw");
      // The start runs in its own thread because this hook is called from inside the transfer: it
      // has to return for the try to fail while the gateway is down.
      restart = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Ceph("start-rgw");
      });
    }
  };
  uint64_t before = store_->Requests();
  s = store_->PutPart("killed", id, 2, p2.source(), p2.bytes.size(), &u);
  // Must come before the checks: a failed ASSERT returns at once, and destroying a std::thread
  // that was not joined ends the program. It also waits until the start command has finished.
  if (restart.joinable()) restart.join();
  ASSERT_TRUE(killed);
  ASSERT_TRUE(s.ok()) << s.error->message;
  EXPECT_GT(store_->Requests() - before, 1u);
  // The body was read from 0 for the MD5, from 0 for the first try, and from 0 again.
  EXPECT_GE(std::count(p2.offsets.begin(), p2.offsets.end(), 0u), 3);
  // Fills parts again from the store. Two entries show that the part sent twice is held once,
  // under its number.
  ASSERT_OK(store_->ListParts("killed", id, &parts));
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_OK(store_->PutPart("killed", id, 3, p3.source(), p3.bytes.size(), &u));
  parts.push_back(u);
  ASSERT_OK(store_->CompleteUpload("killed", id, parts));
  EXPECT_TRUE(Text("killed") == whole);
}

TEST_F(S3StoreCephTest, ObjectLockRetentionRefusesDeletionUnlessGovernanceIsBypassed) {
  bool enabled = true;
  {
    S3Settings plain = Settings();
    // A second bucket is needed because this one is created without Object Lock and the test's own
    // bucket with it.
    plain.bucket = bucket_ + "-plain";
    std::unique_ptr<S3Store> p = Open(plain);
    ASSERT_OK(p->CreateBucket(false));
    ASSERT_OK(p->ObjectLockEnabled(&enabled));
    EXPECT_FALSE(enabled);
  }
  ASSERT_OK(store_->CreateBucket(true));
  ASSERT_OK(store_->ObjectLockEnabled(&enabled));
  EXPECT_TRUE(enabled);

  // An hour ahead, in seconds since the epoch: long enough that no retention runs out while the
  // test is still trying to delete.
  const int64_t until = Now() + 3600;
  PutOptions compliance;
  compliance.retention = Retention{Retention::Mode::kCompliance, until};
  ObjectInfo c;
  ASSERT_OK(store_->PutBytes("h/compliance", "evidence", compliance, &c));
  // Object Lock works on versions and a bucket with it has versioning on, so the put names the
  // version it made. The deletes below need that name.
  ASSERT_FALSE(c.version_id.empty());
  ObjectInfo info;
  ASSERT_OK(store_->Head("h/compliance", &info));
  ASSERT_TRUE(info.retention.has_value());
  EXPECT_EQ(info.retention->mode, Retention::Mode::kCompliance);
  EXPECT_EQ(info.retention->retain_until, until);
  EXPECT_EQ(info.version_id, c.version_id);

  Status s = store_->Delete("h/compliance", c.version_id);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error->http_status, 403);
  EXPECT_FALSE(s.error->retryable);
  // The bypass applies to governance retention only; a compliance version is refused all the same.
  s = store_->Delete("h/compliance", c.version_id, /*bypass_governance=*/true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error->http_status, 403);
  // A delete without a version only adds a delete marker; the version stays.
  ASSERT_OK(store_->Delete("h/compliance"));
  EXPECT_TRUE(store_->Head("h/compliance", &info).error->NotFound());

  // Governance: refused without the bypass, allowed with it; its retention can be extended.
  PutOptions governance;
  governance.retention = Retention{Retention::Mode::kGovernance, until};
  ObjectInfo g;
  ASSERT_OK(store_->PutBytes("h/governance", "evidence", governance, &g));
  // Making a retention longer needs no bypass, even in governance mode. The extra 600 seconds let
  // the Head below tell the new date from the first one.
  ASSERT_OK(store_->PutRetention("h/governance", g.version_id,
                                 Retention{Retention::Mode::kGovernance, until + 600}));
  ASSERT_OK(store_->Head("h/governance", &info));
  ASSERT_TRUE(info.retention.has_value());
  EXPECT_EQ(info.retention->retain_until, until + 600);
  s = store_->Delete("h/governance", g.version_id);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error->http_status, 403);
  ASSERT_OK(store_->Delete("h/governance", g.version_id, /*bypass_governance=*/true));
  EXPECT_TRUE(store_->Head("h/governance", &info).error->NotFound());

  // An upload started with a retention makes an object that has it.
  std::string id;
  ASSERT_OK(store_->StartUpload("h/uploaded", compliance, &id));
  MemorySource body("small last part");
  UploadedPart part;
  ASSERT_OK(store_->PutPart("h/uploaded", id, 1, body.source(), body.bytes.size(), &part));
  ObjectInfo done;
  ASSERT_OK(store_->CompleteUpload("h/uploaded", id, {part}, &done));
  ASSERT_OK(store_->Head("h/uploaded", &info));
  EXPECT_FALSE(done.version_id.empty());
  // The retention may be set by a call of its own after the completion, so the version reported
  // must be the one that Head now finds.
  EXPECT_EQ(info.version_id, done.version_id);
  EXPECT_EQ(info.etag, done.etag);
  EXPECT_TRUE(info.metadata.empty());  // the upload's own note of its retention is not shown
  ASSERT_TRUE(info.retention.has_value());
  EXPECT_EQ(info.retention->mode, Retention::Mode::kCompliance);
  s = store_->Delete("h/uploaded", info.version_id, true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error->http_status, 403);
}

TEST_F(S3StoreCephTest, FailuresNeverShowTheSecret) {
  ASSERT_OK(store_->CreateBucket(false));
  const std::string secret = Env("HV_S3_SECRET_KEY");
  // One way to break the settings and what each call must then report: the HTTP status, and the
  // codes of which any one will do.
  struct Case {
    std::string name;
    std::function<void(S3Settings*)> change;
    int http_status;
    std::vector<std::string> codes;
  };
  std::vector<Case> cases = {
      {"a wrong secret",
       [](S3Settings* s) { s->credentials.secret_key += "x"; },
       403,
       {"SignatureDoesNotMatch", "AccessDenied"}},
      {"an unknown key",
       [](S3Settings* s) { s->credentials.access_key = "NOSUCHKEY00000000000"; },
       403,
       {"InvalidAccessKeyId", "AccessDenied"}},
      {"a refused connection", [](S3Settings* s) { s->endpoint = "http://127.0.0.1:1"; }, 0, {""}},
  };
  for (const Case& c : cases) {
    S3Settings settings = Settings();
    // A refused connection may be tried again, so the usual limit of 50 tries would make that case
    // slow.
    settings.retry.max_tries = 2;
    c.change(&settings);
    std::unique_ptr<S3Store> store = Open(settings);
    ASSERT_TRUE(store);
    // A put, a get and a listing each build their request and read their error differently. "k" is
    // never stored, but the bad credentials are refused first, so the get gives 403 and not 404.
    std::vector<Status> failures = {store->PutBytes("k", "v", PutOptions())};
    std::string out;
    failures.push_back(store->GetBytes("k", &out));
    std::vector<ObjectInfo> objects;
    failures.push_back(store->List("", "", &objects, nullptr));
    for (const Status& s : failures) {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error->http_status, c.http_status) << c.name << ": " << s.error->message;
      EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), s.error->code), c.codes.end())
          << c.name << ": " << s.error->code;
      EXPECT_EQ(s.error->message.find(secret), std::string::npos) << c.name;
      EXPECT_EQ(s.error->message.find(settings.credentials.secret_key), std::string::npos);
    }
  }
}

TEST_F(S3StoreCephTest, HttpsChecksTheCertificateAndABadOneIsRefusedAtOnce) {
  // The gateway's HTTPS port has a certificate of its own: trusted only when given as the CA.
  S3Settings settings = Settings();
  settings.endpoint = Env("HV_S3_HTTPS_ENDPOINT");
  settings.allow_http = false;
  settings.ca_file = Env("HV_S3_CA_FILE");
  std::unique_ptr<S3Store> trusted = Open(settings);
  ASSERT_OK(trusted->CreateBucket(false));
  ASSERT_OK(trusted->PutBytes("over/tls", "secret evidence", PutOptions()));
  std::string got;
  ASSERT_OK(trusted->GetBytes("over/tls", &got));
  EXPECT_EQ(got, "secret evidence");

  settings.ca_file.clear();  // the system's CAs, which never signed it
  std::unique_ptr<S3Store> untrusted = Open(settings);
  Status s = untrusted->GetBytes("over/tls", &got);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error->http_status, 0);
  EXPECT_FALSE(s.error->retryable) << s.error->message;
  // A broken connection also has status 0 but is retried; a certificate that fails its check would
  // fail again. One request, although the settings allow 50 tries, shows that the two are told
  // apart.
  EXPECT_EQ(untrusted->Requests(), 1u);
  EXPECT_NE(s.error->message.find("certificate"), std::string::npos) << s.error->message;
  EXPECT_EQ(s.error->message.find(settings.credentials.secret_key), std::string::npos);
}

TEST_F(S3StoreCephTest, SeveralThreadsShareOneStore) {
  ASSERT_OK(store_->CreateBucket(false));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is taken
    // by reference, which holds because the threads are joined before those variables go.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        // Sizes run from 1,000 to 56,433 bytes and each seed is used once (t * 100 + i with i
        // below 8), so an answer mixed up between threads would not match.
        std::string bytes = RandomBytes(1000 + i * 7919, t * 100 + i), got;
        if (!store_->PutBytes(key, bytes, PutOptions()).ok()) ++failures;
        if (!store_->GetBytes(key, &got).ok() || got != bytes) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::vector<ObjectInfo> objects;
  ASSERT_OK(store_->List("", "", &objects, nullptr));
  // 6 threads with 8 keys each, and no key shared between threads.
  EXPECT_EQ(objects.size(), 48u);
}

}  // namespace
}  // namespace hv::fleet
