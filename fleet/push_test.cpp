#include "fleet/push.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "fleet/digest.h"
#include "fleet/memory_store.h"

namespace hv::fleet {
namespace {

using json = nlohmann::ordered_json;

// A store folder of object files with made-up bytes, and the fields a listing gives of them.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hv-push-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::filesystem::create_directory(PushStateFolder(folder_));
    local_.state_path = PushStatePath(folder_);
    local_.audit_path = folder_ + "/audit.jsonl";
    local_.open_file = [](const std::string& path, std::string* cause, bool*) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) *cause = "cannot open " + path;
      return fd;
    };
    local_.read_fields = [this](const std::string& id, json* fields, std::string*, bool*) {
      ++reads_;
      *fields = fields_[id];
      return true;
    };
    options_.prefix = "fleet";
    options_.host = "fs1";
    options_.target = "memory";
    options_.multipart_threshold = 64;
    options_.part_size = 32;
    options_.clock = [this] { return now_; };
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Path(const std::string& id) { return folder_ + "/" + id + ".zrq"; }
  // Writes an object file; a later write of the same id is an update of it.
  void Write(const std::string& id, const std::string& bytes, const std::string& reason) {
    std::ofstream(Path(id), std::ios::binary | std::ios::trunc) << bytes;
    fields_[id] = json{{"id", id},
                       {"size", bytes.size() / 2},
                       {"sha256", Hex(Sha256(id))},
                       {"stored", "2026-12-25T00:00:00Z"},
                       {"name", "/srv/\xc3\xa9t\xc3\xa9/" + id},
                       {"reason", reason},
                       {"streams", 0}};
    bytes_[id] = bytes;
  }
  void Remove(const std::string& id) {
    std::filesystem::remove(Path(id));
    fields_.erase(id);
  }
  std::vector<LocalObject> Objects() {
    std::vector<LocalObject> out;
    for (const auto& [id, f] : fields_) out.push_back({id, Path(id)});
    return out;
  }
  PushReport Run(ObjectStore& store) { return Push(store, options_, local_, Objects()); }
  // A push during which m goes down as its part-th upload part is asked for; m is up again
  // after it.
  PushReport RunCutAtPart(MemoryStore& m, int part) {
    std::atomic<int> parts{0};
    m.OnCall([&](const std::string& name) {
      if (name == "part" && ++parts == part) m.SetDown(true);
    });
    PushReport r = Run(m);
    m.SetDown(false);
    m.OnCall(nullptr);
    return r;
  }

  Catalog RemoteCatalog(MemoryStore& m) {
    Catalog c;
    std::string error;
    Status s = ReadCatalog(m, "fleet", "fs1", &c, &error);
    EXPECT_TRUE(s.ok()) << error;
    return c;
  }

  // Nothing half-visible: every container in the bucket is whole and carries its own digest,
  // and every entry of the catalog (when there is one) names a version that holds exactly
  // the container it describes.
  void ExpectNothingHalfVisible(MemoryStore& m, const std::string& when) {
    for (const std::string& key : m.Keys()) {
      const MemoryStore::Version v = m.Versions(key).back();
      if (key.size() > 4 && key.substr(key.size() - 4) == ".zrq") {
        EXPECT_EQ(v.metadata.at("container-sha256"), Hex(Sha256(v.bytes))) << key << when;
        EXPECT_EQ(v.etag.find('-') == std::string::npos, v.bytes.size() <= 64) << key << when;
      } else if (key.find("/audit/") != std::string::npos) {
        EXPECT_EQ(v.bytes.back(), '\n') << key << when;
      }
    }
    std::string text;
    if (!m.GetBytes("fleet/fs1/catalog.json", &text).ok()) return;
    Catalog c;
    std::string error;
    ASSERT_TRUE(ParseCatalog(text, &c, &error)) << error << when;
    for (const CatalogEntry& e : c.objects) {
      bool found = false;
      for (const MemoryStore::Version& v : m.Versions(e.key)) {
        if (v.id != e.version_id) continue;
        found = true;
        EXPECT_EQ(Hex(Sha256(v.bytes)), e.container_sha256) << e.key << when;
        EXPECT_EQ(v.etag, e.etag) << e.key << when;
      }
      EXPECT_TRUE(found) << e.key << " " << e.version_id << when;
    }
  }

  std::string folder_;
  LocalStore local_;
  PushOptions options_;
  int64_t now_ = 1'800'000'000;
  std::map<std::string, json> fields_;
  std::map<std::string, std::string> bytes_;
  int reads_ = 0;
};

TEST_F(PushTest, NewUpdatedAndDeletedObjectsReachTheCatalogAndAnUnchangedStoreCostsNothing) {
  MemoryStore::Options o;
  o.min_part_size = 32;
  MemoryStore m(o);
  Write("00000000000000a1", "small container", "Eicar");
  Write("00000000000000b2", std::string(100, 'L'), "Big");  // 4 parts of up to 32 bytes
  Write("00000000000000c3", "to be deleted", "Gone");
  std::ofstream(local_.audit_path) << "{\"action\":\"store\"}\n{\"action\":\"store\"}\n{\"part";
  PushReport first = Run(m);
  ASSERT_TRUE(first.ok()) << first.failures[0];
  EXPECT_TRUE(first.catalog_written);
  EXPECT_EQ(m.CallsOf("part"), 4u);

  // Each container as it is, with its digest and its fields as metadata.
  const MemoryStore::Version a = m.Versions("fleet/fs1/00000000000000a1.zrq").back();
  EXPECT_EQ(a.bytes, "small container");
  EXPECT_EQ(a.etag, Hex(Md5("small container")));
  EXPECT_EQ(a.metadata.at("container-sha256"), Hex(Sha256("small container")));
  EXPECT_EQ(a.metadata.at("sha256"), Hex(Sha256("00000000000000a1")));
  EXPECT_EQ(a.metadata.at("reason"), "Eicar");
  EXPECT_EQ(a.metadata.at("name"), "/srv/%C3%A9t%C3%A9/00000000000000a1");
  EXPECT_EQ(DecodeValue(a.metadata.at("name")), fields_["00000000000000a1"]["name"]);
  EXPECT_EQ(m.Versions("fleet/fs1/00000000000000b2.zrq").back().bytes, std::string(100, 'L'));
  // The audit log's whole lines, the one being written left for later.
  EXPECT_EQ(m.Versions("fleet/fs1/audit/0000000000000000.jsonl").back().bytes,
            "{\"action\":\"store\"}\n{\"action\":\"store\"}\n");

  // The catalog lists each object with the fields a listing gives.
  Catalog c = RemoteCatalog(m);
  ASSERT_EQ(c.objects.size(), 3u);
  for (const CatalogEntry& e : c.objects) {
    EXPECT_EQ(e.fields, fields_[e.id]) << e.id;
    EXPECT_EQ(e.container_sha256, Hex(Sha256(bytes_[e.id])));
    EXPECT_FALSE(e.deleted);
  }

  // Unchanged: not a single call, and no container read.
  const int reads = reads_;
  m.FailCall(0);
  PushReport again = Run(m);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(m.Calls(), 0u);
  EXPECT_EQ(reads_, reads);
  EXPECT_EQ(again.unchanged, 3u);

  // An update sends a new version; a deletion keeps the data and marks the entry.
  now_ += 60;
  Write("00000000000000a1", "small container, new reason", "Eicar-2");
  Remove("00000000000000c3");
  PushReport changed = Run(m);
  ASSERT_TRUE(changed.ok()) << changed.failures[0];
  EXPECT_EQ(m.Versions("fleet/fs1/00000000000000a1.zrq").size(), 2u);
  EXPECT_EQ(m.Versions("fleet/fs1/00000000000000c3.zrq").back().bytes, "to be deleted");
  c = RemoteCatalog(m);
  ASSERT_EQ(c.objects.size(), 3u);
  EXPECT_EQ(c.objects[0].fields["reason"], "Eicar-2");
  EXPECT_EQ(c.objects[0].version_id, m.Versions("fleet/fs1/00000000000000a1.zrq").back().id);
  EXPECT_FALSE(c.objects[1].deleted);
  EXPECT_TRUE(c.objects[2].deleted);
  EXPECT_EQ(c.objects[2].deleted_at, now_);
  ExpectNothingHalfVisible(m, "");
}

TEST_F(PushTest, APushInterruptedAtAnyCallLeavesNothingHalfVisibleAndTheNextOneFinishes) {
  // The work of one push: a new small object, a new large one (an upload), an update and a
  // deletion of objects pushed before, and new audit lines.
  auto before = [&] {
    fields_.clear();
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(PushStateFolder(folder_));
    Write("00000000000000a1", "pushed before", "One");
    Write("00000000000000c3", "deleted after", "Three");
    std::ofstream(local_.audit_path) << "{\"n\":1}\n";
  };
  auto change = [&] {
    Write("00000000000000a1", "pushed before, then updated", "One-b");
    Write("00000000000000b2", std::string(70, 'x') + std::string(30, 'y'), "Two");
    Write("00000000000000d4", "new and small", "Four");
    Remove("00000000000000c3");
    std::ofstream(local_.audit_path, std::ios::app) << "{\"n\":2}\n";
  };
  MemoryStore::Options o;
  o.min_part_size = 32;
  // The calls of the push when nothing fails.
  uint64_t calls = 0;
  std::string clean_catalog;
  {
    MemoryStore m(o);
    before();
    ASSERT_TRUE(Run(m).ok());
    change();
    m.FailCall(0);
    ASSERT_TRUE(Run(m).ok());
    calls = m.Calls();
    Catalog c = RemoteCatalog(m);
    for (CatalogEntry& e : c.objects) e.etag = e.version_id = "";
    clean_catalog = CatalogDigest(c);
  }
  ASSERT_GT(calls, 8u);
  for (MemoryStore::Fault fault : {MemoryStore::Fault::kBefore, MemoryStore::Fault::kAfter}) {
    for (uint64_t n = 1; n <= calls; ++n) {
      const std::string when = " (call " + std::to_string(n) +
                               (fault == MemoryStore::Fault::kAfter ? ", after)" : ", before)");
      MemoryStore m(o);
      before();
      ASSERT_TRUE(Run(m).ok());
      change();
      m.FailCall(n, fault);
      PushReport cut = Run(m);
      EXPECT_FALSE(cut.ok()) << when;
      ExpectNothingHalfVisible(m, when);
      m.FailCall(0);
      PushReport next = Run(m);
      ASSERT_TRUE(next.ok()) << next.failures[0] << when;
      ExpectNothingHalfVisible(m, when);
      std::vector<std::pair<std::string, std::string>> uploads;
      ASSERT_TRUE(m.ListUploads("", &uploads).ok());
      EXPECT_TRUE(uploads.empty()) << when;
      Catalog c = RemoteCatalog(m);
      for (CatalogEntry& e : c.objects) e.etag = e.version_id = "";
      EXPECT_EQ(CatalogDigest(c), clean_catalog) << when;
      EXPECT_EQ(m.Versions("fleet/fs1/00000000000000b2.zrq").back().bytes,
                bytes_["00000000000000b2"]);
      // Both audit lines are in the bucket.
      std::string audit;
      for (const std::string& key : m.Keys())
        if (key.find("/audit/") != std::string::npos) audit += m.Versions(key).back().bytes;
      EXPECT_NE(audit.find("{\"n\":2}\n"), std::string::npos) << when;
      // And then there is nothing left to do.
      m.FailCall(0);
      EXPECT_TRUE(Run(m).ok());
      EXPECT_EQ(m.Calls(), 0u) << when;
    }
  }
}

TEST_F(PushTest, AnUploadCutOffResumesWithThePartsTheStoreHolds) {
  MemoryStore::Options o;
  o.min_part_size = 32;
  MemoryStore m(o);
  // One part at a time, the store going down at the fourth holds the three before it; four
  // at a time, those that were under way when it went down may have failed too, so the cut
  // leaves from none to six. Either way the next push sends only the parts it lacks.
  for (const auto& [parallel, id] : {std::pair{1u, "00000000000000b2"}, {4u, "00000000000000b3"}}) {
    SCOPED_TRACE(std::to_string(parallel) + " part(s) at a time");
    options_.parallel_parts = parallel;
    const std::string key = std::string("fleet/fs1/") + id + ".zrq";
    Write(id, std::string(200, 'z'), "Big");  // 7 parts
    EXPECT_FALSE(RunCutAtPart(m, 4).ok());
    EXPECT_EQ(m.Versions(key).size(), 0u);
    std::vector<std::pair<std::string, std::string>> cut;
    ASSERT_TRUE(m.ListUploads("", &cut).ok());
    ASSERT_EQ(cut.size(), 1u);
    std::vector<UploadedPart> held;
    ASSERT_TRUE(m.ListParts(cut[0].first, cut[0].second, &held).ok());
    if (parallel == 1) {
      EXPECT_EQ(held.size(), 3u);
    }
    ASSERT_LT(held.size(), 7u);
    const uint64_t parts_before = m.CallsOf("part");
    PushReport next = Run(m);
    ASSERT_TRUE(next.ok()) << next.failures[0];
    ASSERT_EQ(next.items.size(), 1u);
    EXPECT_EQ(next.items[0].what, held.empty() ? "sent" : "resumed");
    EXPECT_EQ(m.CallsOf("part") - parts_before, 7u - held.size());  // only the parts it lacked
    EXPECT_EQ(m.Versions(key).back().bytes, std::string(200, 'z'));
  }
  options_.parallel_parts = 4;

  // A file changed under an upload cut off: the upload is aborted and started again.
  Write("00000000000000e5", std::string(100, 'a'), "Changes");
  EXPECT_FALSE(RunCutAtPart(m, 2).ok());
  Write("00000000000000e5", std::string(100, 'b'), "Changes");
  ASSERT_TRUE(Run(m).ok());
  EXPECT_EQ(m.Versions("fleet/fs1/00000000000000e5.zrq").back().bytes, std::string(100, 'b'));
  std::vector<std::pair<std::string, std::string>> uploads;
  ASSERT_TRUE(m.ListUploads("", &uploads).ok());
  EXPECT_TRUE(uploads.empty());

  // An object deleted under an upload cut off: the upload goes with the next push.
  Write("00000000000000f6", std::string(100, 'c'), "Deleted");
  EXPECT_FALSE(RunCutAtPart(m, 2).ok());
  ASSERT_TRUE(m.ListUploads("", &uploads).ok());
  EXPECT_EQ(uploads.size(), 1u);
  Remove("00000000000000f6");
  ASSERT_TRUE(Run(m).ok());
  ASSERT_TRUE(m.ListUploads("", &uploads).ok());
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(m.Versions("fleet/fs1/00000000000000f6.zrq").empty());
}

TEST_F(PushTest, RetentionIsSetAndADeletionOnTheHostCannotRemoveALockedVersion) {
  MemoryStore::Options o;
  o.min_part_size = 32;
  o.clock = [this] { return now_; };
  MemoryStore m(o);
  options_.retain_seconds = 90 * 86400;
  options_.retain_mode = Retention::Mode::kCompliance;
  Write("00000000000000a1", "evidence", "Trojan");
  Write("00000000000000b2", std::string(100, 'L'), "Big");
  std::ofstream(local_.audit_path) << "{\"n\":1}\n";
  ASSERT_TRUE(Run(m).ok());
  for (const std::string& key : m.Keys()) {
    const MemoryStore::Version v = m.Versions(key).back();
    ASSERT_TRUE(v.retention.has_value()) << key;
    EXPECT_EQ(v.retention->mode, Retention::Mode::kCompliance);
    EXPECT_EQ(v.retention->retain_until, now_ + 90 * 86400);
  }
  Remove("00000000000000a1");
  ASSERT_TRUE(Run(m).ok());
  const std::string key = "fleet/fs1/00000000000000a1.zrq";
  const MemoryStore::Version v = m.Versions(key).back();
  EXPECT_EQ(v.bytes, "evidence");
  // With the host's credentials, as an attacker on it would try.
  Status erase = m.Delete(key, v.id, true);
  ASSERT_FALSE(erase.ok());
  EXPECT_EQ(erase.error->http_status, 403);
  EXPECT_EQ(m.Versions(key).front().bytes, "evidence");
  EXPECT_TRUE(RemoteCatalog(m).objects[0].deleted);
  EXPECT_TRUE(RemoteCatalog(m).objects[0].retention.has_value());
}

// A retention asked for after objects were sent reaches them: the versions sent before get
// it from the push that first asks for it, once.
TEST_F(PushTest, ARetentionAskedForLaterReachesWhatWasSentBefore) {
  MemoryStore::Options o;
  o.clock = [this] { return now_; };
  MemoryStore m(o);
  Write("00000000000000a1", "evidence", "Trojan");
  Write("00000000000000b2", "more", "Worm");
  std::ofstream(local_.audit_path) << "{\"n\":1}\n";
  ASSERT_TRUE(Run(m).ok());
  const std::string key = "fleet/fs1/00000000000000a1.zrq",
                    segment = "fleet/fs1/audit/0000000000000000.jsonl";
  EXPECT_FALSE(m.Versions(key).back().retention.has_value());
  EXPECT_FALSE(m.Versions(segment).back().retention.has_value());

  now_ += 3600;
  options_.retain_seconds = 30 * 86400;
  Write("00000000000000c3", "new", "Adware");
  PushReport r = Run(m);
  ASSERT_TRUE(r.ok()) << r.failures[0];
  size_t retained = 0;
  for (const PushReport::Item& i : r.items) retained += i.what == "retained";
  EXPECT_EQ(retained, 2u);
  for (const char* id : {"00000000000000a1", "00000000000000b2", "00000000000000c3"}) {
    const MemoryStore::Version v = m.Versions(std::string("fleet/fs1/") + id + ".zrq").back();
    ASSERT_TRUE(v.retention.has_value()) << id;
    EXPECT_EQ(v.retention->retain_until, now_ + 30 * 86400) << id;
  }
  for (const CatalogEntry& e : RemoteCatalog(m).objects) EXPECT_TRUE(e.retention) << e.id;
  EXPECT_EQ(r.audit_retained, 1u);
  ASSERT_TRUE(m.Versions(segment).back().retention.has_value());
  EXPECT_EQ(m.Versions(segment).back().retention->retain_until, now_ + 30 * 86400);
  // What was sent before is now as safe from the host's own credentials.
  for (const std::string& k : {key, segment}) {
    Status erase = m.Delete(k, m.Versions(k).back().id, true);
    ASSERT_FALSE(erase.ok()) << k;
    EXPECT_EQ(erase.error->http_status, 403) << k;
  }
  // Once: the next push has nothing to do.
  const uint64_t calls = m.Calls();
  EXPECT_TRUE(Run(m).ok());
  EXPECT_EQ(m.Calls(), calls);
}

// The push state takes what it sent for held. With check_remote a push lists the host's
// keys first and sends again what the store lost or holds in another version.
TEST_F(PushTest, ACheckedPushSendsAgainWhatTheStoreLostOrHoldsChanged) {
  MemoryStore::Options o;
  o.min_part_size = 32;
  MemoryStore m(o);
  for (const char* id : {"00000000000000a1", "00000000000000b2", "00000000000000c3"})
    Write(id, std::string("bytes of ") + id, "R");
  Write("00000000000000d4", std::string(100, 'L'), "Big");  // a multipart upload
  ASSERT_TRUE(Run(m).ok());
  const std::string lost = "fleet/fs1/00000000000000a1.zrq", big = "fleet/fs1/00000000000000d4.zrq",
                    changed = "fleet/fs1/00000000000000b2.zrq";
  ASSERT_TRUE(m.Delete(lost, "", false).ok());  // a delete marker: gone from listings
  ASSERT_TRUE(m.Delete(big, "", false).ok());
  const std::string other = "other bytes";
  ObjectInfo info;
  ASSERT_TRUE(m.Put(
                   changed,
                   [&](uint64_t at, char* buf, size_t n) {
                     n = std::min<size_t>(n, other.size() - at);
                     std::memcpy(buf, other.data() + at, n);
                     return n;
                   },
                   other.size(), PutOptions(), &info)
                  .ok());

  // Unchecked, nothing is sent: the state says all of it is there.
  PushReport plain = Run(m);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.bytes_sent, 0u);

  options_.check_remote = true;
  PushReport checked = Run(m);
  ASSERT_TRUE(checked.ok()) << checked.failures[0];
  EXPECT_EQ(checked.missing, 3u);
  std::map<std::string, std::string> what;
  for (const PushReport::Item& i : checked.items) what[i.id] = i.what;
  EXPECT_EQ(what["00000000000000a1"], "resent");
  EXPECT_EQ(what["00000000000000b2"], "resent");
  EXPECT_EQ(what["00000000000000d4"], "resent");
  EXPECT_EQ(what.count("00000000000000c3"), 0u);
  for (const std::string& key : {lost, changed, big}) {
    const std::string id = key.substr(10, 16);
    EXPECT_EQ(m.Versions(key).back().bytes, bytes_[id]) << key;
  }
  // And then it holds everything as sent: a checked push finds nothing missing.
  PushReport again = Run(m);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.missing, 0u);
  EXPECT_EQ(again.bytes_sent, 0u);
}

TEST_F(PushTest, AnUnreachableStoreFailsThePushAndTheStateKeepsTheWork) {
  for (int i = 0; i < 20; ++i) Write("00000000000000" + std::to_string(10 + i), "one", "A");
  // It stops at the first failure and does not try every object: at most the sends that
  // were under way with the first one (one at a time: that one alone).
  for (unsigned parallel : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(parallel) + " at a time");
    options_.parallel_objects = parallel;
    MemoryStore m;
    m.SetDown(true);
    PushReport down = Run(m);
    EXPECT_FALSE(down.ok());
    if (parallel == 1) {
      EXPECT_EQ(m.Calls(), 1u);
    } else {
      EXPECT_LE(m.Calls(), parallel);
    }
    m.SetDown(false);
    ASSERT_TRUE(Run(m).ok());
    EXPECT_EQ(RemoteCatalog(m).objects.size(), 20u);
    // Another target: everything is sent there again.
    MemoryStore other;
    options_.target = "other" + std::to_string(parallel);
    ASSERT_TRUE(Run(other).ok());
    EXPECT_EQ(other.CallsOf("put"), 21u);
    options_.target = "memory";
    std::filesystem::remove(PushStatePath(folder_));
  }
}

// Whole containers go several at a time, never more than asked, and the report and the state
// come out as when they go one by one: every object once, in the store's order.
TEST_F(PushTest, SmallObjectsGoSeveralAtATimeAndComeOutInOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("000000000000" + std::to_string(1000 + i));
    Write(ids.back(), "content " + std::to_string(i), "R");
  }
  options_.parallel_objects = 5;
  MemoryStore m;
  std::atomic<int> now{0}, most{0};
  m.OnCall([&](const std::string& name) {
    if (name != "put") return;
    int n = ++now;
    for (int seen = most; n > seen && !most.compare_exchange_weak(seen, n);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --now;
  });
  PushReport r = Run(m);
  m.OnCall(nullptr);
  ASSERT_TRUE(r.ok()) << r.failures[0];
  EXPECT_GT(most.load(), 1);
  EXPECT_LE(most.load(), 5);
  ASSERT_EQ(r.items.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(r.items[i].id, ids[i]);
    EXPECT_EQ(r.items[i].what, "sent");
    EXPECT_EQ(m.Versions("fleet/fs1/" + ids[i] + ".zrq").back().bytes, bytes_[ids[i]]);
  }
  EXPECT_EQ(RemoteCatalog(m).objects.size(), ids.size());
  // All of it is in the state: the next push sends nothing.
  EXPECT_TRUE(Run(m).ok());
  EXPECT_EQ(m.CallsOf("put"), ids.size() + 1);  // the catalog once
}

TEST_F(PushTest, AnObjectBeingWrittenIsLeftForTheNextPushWithoutFailingThisOne) {
  MemoryStore m;
  Write("00000000000000a1", "one", "A");
  Write("00000000000000b2", "two", "B");
  auto read = local_.read_fields;
  local_.read_fields = [&](const std::string& id, json* fields, std::string* cause, bool* busy) {
    if (id != "00000000000000b2") return read(id, fields, cause, busy);
    *cause = "being stored";
    *busy = true;
    return false;
  };
  PushReport first = Run(m);
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(RemoteCatalog(m).objects.size(), 1u);
  local_.read_fields = read;
  ASSERT_TRUE(Run(m).ok());
  EXPECT_EQ(RemoteCatalog(m).objects.size(), 2u);
}

TEST(MetadataTest, NamesAreEncodedAndALongOneIsCut) {
  json fields{{"id", "00000000000000a1"}, {"size", 5},    {"sha256", nullptr},
              {"name", "/a%b\n\xff"},     {"reason", ""}, {"streams", 2}};
  Metadata m = ObjectMetadata(fields, "fs1", "abc");
  EXPECT_EQ(m.at("name"), "/a%25b%0A%FF");
  EXPECT_EQ(DecodeValue(m.at("name")), "/a%b\n\xff");
  EXPECT_EQ(m.count("sha256"), 0u);
  EXPECT_EQ(m.count("reason"), 0u);  // empty: a header without a value is none
  EXPECT_EQ(m.at("size"), "5");
  EXPECT_EQ(m.at("container-sha256"), "abc");
  fields["name"] = std::string(1022, 'a') + "\xe9\xe9";
  m = ObjectMetadata(fields, "fs1", "abc");
  EXPECT_EQ(m.at("name"), std::string(1022, 'a'));
  EXPECT_EQ(m.at("name-cut"), "1");
  for (const auto& [k, v] : m) {
    for (char c : k + v) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << k;
  }
}

}  // namespace
}  // namespace hv::fleet
