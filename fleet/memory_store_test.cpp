/*
 * Runs MemoryStore through its public calls with no network or disk, checking the S3 behaviour
 * that the push code depends on. Each test builds its own store, so versions, uploads and call
 * counts don't carry over between tests. Within a test the order of calls matters: later checks
 * use the version ids, upload ids or call numbers that earlier calls produced.
 */
#include "fleet/memory_store.h"

#include <gtest/gtest.h>

#include "fleet/digest.h"

namespace hv::fleet {
namespace {

// Folds both outcomes into one string, so a single comparison checks visibility and content: the
// body on success, or the status in angle brackets, such as "<404>".
std::string Text(MemoryStore& m, const std::string& key) {
  std::string out;
  Status s = m.GetBytes(key, &out);
  return s.ok() ? out : "<" + std::to_string(s.error->http_status) + ">";
}

TEST(MemoryStoreTest, DeleteAddsAMarkerAndRetentionGuardsTheVersions) {
  int64_t now = 1000;
  MemoryStore::Options o;
  // Captures now by reference, so assigning to it later moves the store's time past a retention.
  o.clock = [&] { return now; };
  MemoryStore m(o);
  PutOptions locked;
  locked.retention = Retention{Retention::Mode::kCompliance, 2000};
  ObjectInfo first;
  ASSERT_TRUE(m.PutBytes("h/a", "one", locked, &first).ok());
  PutOptions governed;
  governed.retention = Retention{Retention::Mode::kGovernance, 2000};
  ObjectInfo second;
  ASSERT_TRUE(m.PutBytes("h/a", "two", governed, &second).ok());
  EXPECT_EQ(Text(m, "h/a"), "two");
  EXPECT_EQ(second.etag, Hex(Md5("two")));

  ASSERT_TRUE(m.Delete("h/a", "", false).ok());  // a marker: the data stays
  EXPECT_EQ(Text(m, "h/a"), "<404>");
  // Two puts and the delete marker make three.
  EXPECT_EQ(m.Versions("h/a").size(), 3u);

  // The bypass flag is true here, yet a compliance lock still refuses; below, the same flag is
  // enough for the governance version.
  Status refused = m.Delete("h/a", first.version_id, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->http_status, 403);
  EXPECT_FALSE(m.Delete("h/a", second.version_id, false).ok());
  EXPECT_TRUE(m.Delete("h/a", second.version_id, true).ok());  // governance, bypassed
  // A compliance lock cannot be shortened or turned into governance.
  EXPECT_FALSE(m.PutRetention("h/a", first.version_id, {Retention::Mode::kGovernance, 2000}).ok());
  // 1500 is still ahead of the clock (1000) but earlier than the 2000 already held, so it counts
  // as shortening.
  EXPECT_FALSE(m.PutRetention("h/a", first.version_id, {Retention::Mode::kCompliance, 1500}).ok());
  EXPECT_TRUE(m.PutRetention("h/a", first.version_id, {Retention::Mode::kCompliance, 3000}).ok());
  // One second past the extended 3000, so no bypass is needed.
  now = 3001;
  EXPECT_TRUE(m.Delete("h/a", first.version_id, false).ok());
}

TEST(MemoryStoreTest, AnUploadIsInvisibleUntilCompletedAndGetsTheMultipartEtag) {
  MemoryStore::Options o;
  // Lets "abcd" (4 bytes) pass as a non-final part, while "ef" (2 bytes) can only come last.
  o.min_part_size = 4;
  MemoryStore m(o);
  std::string id;
  ASSERT_TRUE(m.StartUpload("h/big", PutOptions(), &id).ok());
  auto body = [](std::string text) {
    return [text](uint64_t at, char* buf, size_t size) {
      size_t n = std::min<uint64_t>(size, text.size() - at);
      text.copy(buf, n, at);
      return n;
    };
  };
  UploadedPart p1, p2;
  ASSERT_TRUE(m.PutPart("h/big", id, 1, body("abcd"), 4, &p1).ok());
  ASSERT_TRUE(m.PutPart("h/big", id, 2, body("ef"), 2, &p2).ok());
  EXPECT_EQ(Text(m, "h/big"), "<404>");
  std::vector<UploadedPart> listed;
  ASSERT_TRUE(m.ListParts("h/big", id, &listed).ok());
  EXPECT_EQ(listed.size(), 2u);
  // Every part but the last must be large enough.
  EXPECT_FALSE(m.CompleteUpload("h/big", id, {p2, p1}, nullptr).ok());
  ObjectInfo done;
  // Reuses the same id, so the refused completion must have left the upload and its parts in
  // place.
  ASSERT_TRUE(m.CompleteUpload("h/big", id, {p1, p2}, &done).ok());
  EXPECT_EQ(Text(m, "h/big"), "abcdef");
  EXPECT_EQ(done.etag, MultipartEtag(Md5("abcd") + Md5("ef"), 2));
  std::vector<std::pair<std::string, std::string>> uploads;
  ASSERT_TRUE(m.ListUploads("h/", &uploads).ok());
  EXPECT_TRUE(uploads.empty());
}

TEST(MemoryStoreTest, AFailedCallTakesEffectOnlyWhenItsAnswerWasLost) {
  for (MemoryStore::Fault fault : {MemoryStore::Fault::kBefore, MemoryStore::Fault::kAfter}) {
    MemoryStore m;
    // The put of k1 is call 1, the put of k2 is call 2, and the get inside Text is call 3.
    m.FailCall(2, fault);
    ASSERT_TRUE(m.PutBytes("k1", "x", PutOptions(), nullptr).ok());
    Status failed = m.PutBytes("k2", "y", PutOptions(), nullptr);
    ASSERT_FALSE(failed.ok());
    // Both faults report status 0, so only the read that follows tells them apart.
    EXPECT_EQ(failed.error->http_status, 0);
    EXPECT_EQ(Text(m, "k2"), fault == MemoryStore::Fault::kAfter ? "y" : "<404>");
    EXPECT_EQ(m.Calls(), 3u);
  }
  MemoryStore m;
  m.SetDown(true);
  EXPECT_FALSE(m.PutBytes("k", "x", PutOptions(), nullptr).ok());
}

TEST(MemoryStoreTest, ListingGivesCommonPrefixesAndSkipsDeletedKeys) {
  MemoryStore m;
  for (const char* key : {"p/a/catalog.json", "p/b/catalog.json", "p/b/1.zrq", "p/c/x"})
    ASSERT_TRUE(m.PutBytes(key, "x", PutOptions(), nullptr).ok());
  // Leaves p/c/ with no current object, so the listing must not report it as a prefix.
  ASSERT_TRUE(m.Delete("p/c/x", "", false).ok());
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
  ASSERT_TRUE(m.List("p/", "/", &objects, &prefixes).ok());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"p/a/", "p/b/"}));
  ASSERT_TRUE(m.List("p/b/", "", &objects, nullptr).ok());
  ASSERT_EQ(objects.size(), 2u);
  // '1' sorts before 'c', so this key precedes catalog.json although it was put later.
  EXPECT_EQ(objects[0].key, "p/b/1.zrq");
  PutOptions absent;
  absent.if_absent = true;
  EXPECT_EQ(m.PutBytes("p/a/catalog.json", "y", absent, nullptr).error->http_status, 412);
}

}  // namespace
}  // namespace hv::fleet
