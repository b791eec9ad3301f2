// Threads running a seeded random mix of every storage operation (store, get by identifier,
// get by index, count, restore, delete, update) on one storage object, each outcome checked
// against a model of what was stored. A call that may have met another call on the same
// object accepts only the outcomes that meeting allows (success, or the clean codes of a file
// that is gone or busy); a call that met nothing must give its one exact outcome. Once the
// threads are done, the storage's list, counts, contents, records and announcements equal the
// model exactly.
//
// HV_MODEL_OPS sets the operations per thread (a longer soak), HV_MODEL_SEED the seed.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_fixture.h"

namespace hv::testing {
namespace {

using Storage = hvq::StorageClient;

constexpr int kThreads = 6;
constexpr int kDefaultOps = 60;
constexpr unsigned kDefaultSeed = 20261222;
constexpr size_t kHot = 3;

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<unsigned>(std::strtoul(text, nullptr, 0));
}

// Calls of one kind in flight and begun: whether a call met another of the kind is whether
// one was in flight when it began or one began before it ended.
struct Activity {
  int in_flight = 0;
  uint64_t begun = 0;
};
struct Mark {
  int in_flight;
  uint64_t begun;
};
// A call of the kind begins (its mark counts itself as begun, not as in flight).
Mark Begin(Activity& a) {
  Mark m{a.in_flight, ++a.begun};
  ++a.in_flight;
  return m;
}
// A call of another kind looks at the activity when it begins.
Mark Look(const Activity& a) { return Mark{a.in_flight, a.begun}; }
bool Met(const Activity& a, const Mark& m) { return m.in_flight > 0 || a.begun != m.begun; }

// One stored object as the model knows it.
struct Entry {
  std::string content;
  uint64_t gone_seq = 0;          // the model's sequence number at its delete; 0 while stored
  Activity readers, writers;      // get and restore; delete and update
  std::set<tQWORD> cookies;       // what its record may hold now
  std::vector<tQWORD> tried;      // the cookie of every update begun, in order
  std::multiset<size_t> writing;  // indexes in tried of the updates in flight
  int updated = 0;                // successful updates
};

// Bounds a count must lie in: the fewest objects surely visible and the most possibly
// visible at any moment of the call.
struct Range {
  int lo, hi;
};

// The model: every object stored, and what is in flight. All under mu.
struct Model {
  std::mutex mu;
  std::map<tQWORD, Entry> objects;
  std::vector<tQWORD> ids;   // in the order the stores returned
  Activity stores, writers;  // stores in flight; deletes and updates anywhere
  Activity listers;          // gets by index and counts: they may open any object file
  uint64_t seq = 0;          // raised by every change
  std::vector<Range*> watchers;

  // Surely visible: stored, and neither being deleted nor updated (an update hides the
  // file while it has it open). Possibly visible: not deleted, or being stored.
  int Definite() const {
    int n = 0;
    for (const auto& [id, e] : objects) n += e.gone_seq == 0 && e.writers.in_flight == 0;
    return n;
  }
  int Possible() const {
    int n = stores.in_flight;
    for (const auto& [id, e] : objects) n += e.gone_seq == 0;
    return n;
  }
  // After every change: the watching counts widen their bounds.
  void Changed() {
    ++seq;
    if (watchers.empty()) return;
    const int lo = Definite(), hi = Possible();
    for (Range* r : watchers) {
      r->lo = std::min(r->lo, lo);
      r->hi = std::max(r->hi, hi);
    }
  }
  void Watch(Range* r) {
    *r = Range{Definite(), Possible()};
    watchers.push_back(r);
  }
  void Unwatch(Range* r) { std::erase(watchers, r); }
};

// The data region of an open container.
std::string Content(hOBJECT container) {
  tQWORD size = 0;
  if (HV_FAILED(IoGetSize(container, &size, 0))) return "<no size>";
  std::string data(size, '\0');
  tDWORD got = 0;
  if (size != 0 &&
      HV_FAILED(IoSeekRead(container, &got, 0, data.data(), static_cast<tDWORD>(size))))
    return "<unreadable>";
  data.resize(got);
  return data;
}

bool Clean(tERROR e) { return e == ERR_OBJECT_NOT_FOUND || e == ERR_ACCESS_DENIED; }

// Whether a failed delete or update of a stored object is one the calls it met allow: gone
// when another writer of it came by, busy when anything that opens it did (a get by index or
// a recount may open any object file).
bool Allowed(tERROR r, const Entry& e, const Activity& listing, const Mark& self,
             const Mark& readers, const Mark& listers) {
  if (r == ERR_OBJECT_NOT_FOUND) return Met(e.writers, self);
  if (r == ERR_ACCESS_DENIED)
    return Met(e.writers, self) || Met(e.readers, readers) || Met(listing, listers);
  return false;
}

class StorageModelTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    files_ = tmp() + "/files";
    ASSERT_EQ(::mkdir(files_.c_str(), 0755), 0);
    storage_ = NewStorage(tmp() + "/store", 1 << 30);
    Listen(storage_);
  }

  // One thread's run of ops seeded operations; what goes against the model goes to Fail.
  void Run(int t, int ops, unsigned seed);

  void Store(int t, int i, std::mt19937& rng);
  void Get(tQWORD id);
  void Restore(tQWORD id, const std::string& target, tDWORD replace);
  void Delete(tQWORD id);
  void Update(tQWORD id, tQWORD cookie);
  void GetByIndex(std::mt19937& rng);
  void Count(bool refresh);

  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(failures_mu_);
    failures_->push_back(what);
  }

  Storage S() { return Client(storage_); }

  std::string files_;
  hOBJECT storage_ = nullptr;
  Model model_;
  // Identifiers get by index gave before their store had returned, with the content read.
  std::mutex unknown_mu_;
  std::map<tQWORD, std::string> unknown_;
  std::mutex failures_mu_;
  std::vector<std::string>* failures_ = nullptr;
};

std::string Hex(tQWORD id) {
  std::ostringstream os;
  os << std::hex << id;
  return os.str();
}

void StorageModelTest::Store(int t, int i, std::mt19937& rng) {
  const std::string name = files_ + "/s" + std::to_string(t) + "_" + std::to_string(i);
  std::string content(64 + rng() % 5000, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  WriteFile(name, content);
  hOBJECT io = OpenFile(name);
  if (io == nullptr) return Fail("open source " + name);
  const tQWORD cookie = static_cast<tQWORD>(t + 1) << 32 | static_cast<tQWORD>(i);
  InfoRecord info = MakeInfo(cookie, "stored");
  {
    std::lock_guard<std::mutex> lock(model_.mu);
    Begin(model_.stores);
    model_.Changed();
  }
  tQWORD id = 0;
  const tERROR e = S().StoreObject(io, 0, info.record(), nullptr, &id);
  ObjClose(io);
  std::lock_guard<std::mutex> lock(model_.mu);
  --model_.stores.in_flight;
  if (e != errOK || model_.objects.count(id) != 0) {
    model_.Changed();
    return Fail("store " + name + ": " + Err(e) +
                (e == errOK ? ", a known identifier " + Hex(id) : ""));
  }
  Entry& entry = model_.objects[id];
  entry.content = content;
  entry.cookies = {cookie};
  model_.ids.push_back(id);
  model_.Changed();
}

void StorageModelTest::Get(tQWORD id) {
  Mark writers;
  uint64_t gone_before;
  std::set<tQWORD> allowed;
  size_t first_tried;
  std::string content;
  {
    std::lock_guard<std::mutex> lock(model_.mu);
    Entry& e = model_.objects.at(id);
    Begin(e.readers);
    writers = Look(e.writers);
    gone_before = e.gone_seq;
    allowed = e.cookies;
    first_tried = e.writing.empty() ? e.tried.size() : *e.writing.begin();
    content = e.content;
  }
  hOBJECT c = nullptr;
  InfoRecord back = MakeInfo(0, "");
  const tERROR r = S().GetObject(&c, id, false, back.record());
  const std::string got = c != nullptr ? Content(c) : std::string();
  if (c != nullptr) ObjClose(c);
  std::lock_guard<std::mutex> lock(model_.mu);
  Entry& e = model_.objects.at(id);
  --e.readers.in_flight;
  const bool met = Met(e.writers, writers);
  for (size_t k = first_tried; k < e.tried.size(); ++k) allowed.insert(e.tried[k]);
  const std::string what = "get " + Hex(id) + ": " + Err(r);
  if (gone_before != 0) {
    if (r != ERR_OBJECT_NOT_FOUND) Fail(what + " (deleted before)");
  } else if (r == errOK) {
    if (got != content) Fail(what + " with other content");
    if (allowed.count(back.cookie) == 0) Fail(what + " with cookie " + Hex(back.cookie));
  } else if (!met || !Clean(r)) {
    Fail(what + (met ? "" : " (nothing else on it)"));
  }
}

void StorageModelTest::Restore(tQWORD id, const std::string& target, tDWORD replace) {
  Mark writers;
  uint64_t gone_before;
  std::string content;
  {
    std::lock_guard<std::mutex> lock(model_.mu);
    Entry& e = model_.objects.at(id);
    Begin(e.readers);
    writers = Look(e.writers);
    gone_before = e.gone_seq;
    content = e.content;
  }
  const tERROR r = S().RestoreObject(id, U16(target).c_str(), replace);
  FileFacts facts;
  const bool exists = Exists(target);
  const bool read = exists && ReadFacts(target, &facts);
  std::lock_guard<std::mutex> lock(model_.mu);
  Entry& e = model_.objects.at(id);
  --e.readers.in_flight;
  const bool met = Met(e.writers, writers);
  const std::string what = "restore " + Hex(id) + ": " + Err(r);
  if (r == errOK) {
    if (gone_before != 0) Fail(what + " (deleted before)");
    if (!read || facts.content != content) Fail(what + ", the file is not the stored content");
    return;
  }
  if (exists) Fail(what + ", yet " + target + " exists");
  if (gone_before != 0 ? r != ERR_OBJECT_NOT_FOUND : !met || !Clean(r))
    Fail(what + (met ? "" : " (nothing else on it)"));
}

void StorageModelTest::Delete(tQWORD id) {
  Mark self, readers, listers;
  uint64_t gone_before;
  {
    std::lock_guard<std::mutex> lock(model_.mu);
    Entry& e = model_.objects.at(id);
    self = Begin(e.writers);
    readers = Look(e.readers);
    listers = Look(model_.listers);
    Begin(model_.writers);
    gone_before = e.gone_seq;
    model_.Changed();
  }
  const tERROR r = S().DeleteObject(id);
  std::lock_guard<std::mutex> lock(model_.mu);
  Entry& e = model_.objects.at(id);
  --e.writers.in_flight;
  --model_.writers.in_flight;
  const std::string what = "delete " + Hex(id) + ": " + Err(r);
  if (r == errOK) {
    if (e.gone_seq != 0)
      Fail(what + " (deleted before)");
    else
      e.gone_seq = model_.seq + 1;
  } else if (gone_before != 0 ? r != ERR_OBJECT_NOT_FOUND
                              : !Allowed(r, e, model_.listers, self, readers, listers)) {
    Fail(what);
  }
  model_.Changed();
}

void StorageModelTest::Update(tQWORD id, tQWORD cookie) {
  Mark self, readers, listers;
  uint64_t gone_before;
  {
    std::lock_guard<std::mutex> lock(model_.mu);
    Entry& e = model_.objects.at(id);
    self = Begin(e.writers);
    readers = Look(e.readers);
    listers = Look(model_.listers);
    Begin(model_.writers);
    gone_before = e.gone_seq;
    e.writing.insert(e.tried.size());
    e.tried.push_back(cookie);
    model_.Changed();
  }
  InfoRecord info = MakeInfo(cookie, "updated");
  const tERROR r = S().UpdateObjectInfo(id, info.record());
  std::lock_guard<std::mutex> lock(model_.mu);
  Entry& e = model_.objects.at(id);
  --e.writers.in_flight;
  --model_.writers.in_flight;
  for (auto it = e.writing.begin(); it != e.writing.end(); ++it) {
    if (e.tried[*it] == cookie) {
      e.writing.erase(it);
      break;
    }
  }
  const std::string what = "update " + Hex(id) + ": " + Err(r);
  if (r == errOK) {
    if (gone_before != 0) Fail(what + " (deleted before)");
    ++e.updated;
    // Updates of one object exclude each other: one that met no other writer wrote last.
    if (Met(e.writers, self))
      e.cookies.insert(cookie);
    else
      e.cookies = {cookie};
  } else if (gone_before != 0 ? r != ERR_OBJECT_NOT_FOUND
                              : !Allowed(r, e, model_.listers, self, readers, listers)) {
    Fail(what);
  }
  model_.Changed();
}

void StorageModelTest::GetByIndex(std::mt19937& rng) {
  Range range;
  uint64_t start_seq;
  Mark stores, writers;
  tDWORD index;
  {
    std::lock_guard<std::mutex> lock(model_.mu);
    model_.Watch(&range);
    Begin(model_.listers);
    start_seq = model_.seq;
    stores = Look(model_.stores);
    writers = Look(model_.writers);
    index = static_cast<tDWORD>(rng() % (range.hi + 2));
  }
  hOBJECT c = nullptr;
  tQWORD id = 0;
  const tERROR r = S().GetObjectByIndex(&c, &id, index);
  const std::string got = c != nullptr ? Content(c) : std::string();
  if (c != nullptr) ObjClose(c);
  std::lock_guard<std::mutex> lock(model_.mu);
  model_.Unwatch(&range);
  --model_.listers.in_flight;
  const bool stored_meanwhile = Met(model_.stores, stores);
  const bool changed_meanwhile = Met(model_.writers, writers) || stored_meanwhile;
  const std::string what = "get by index " + std::to_string(index) + " [" +
                           std::to_string(range.lo) + ", " + std::to_string(range.hi) +
                           "]: " + Err(r);
  if (r == ERR_END_OF_LIST) {
    if (static_cast<int>(index) < range.lo) Fail(what + " though that many were stored");
    return;
  }
  if (r != errOK && !(changed_meanwhile && Clean(r))) return Fail(what);
  if (static_cast<int>(index) >= range.hi) Fail(what + " past every object there could be");
  auto it = model_.objects.find(id);
  if (it == model_.objects.end()) {
    if (!stored_meanwhile) return Fail(what + " gave " + Hex(id) + ", never stored");
    if (r == errOK) {
      std::lock_guard<std::mutex> unknown(unknown_mu_);
      unknown_[id] = got;
    }
    return;
  }
  const Entry& e = it->second;
  if (e.gone_seq != 0 && e.gone_seq <= start_seq)
    Fail(what + " gave " + Hex(id) + ", deleted before");
  if (r == errOK && got != e.content) Fail(what + " gave " + Hex(id) + " with other content");
}

void StorageModelTest::Count(bool refresh) {
  Range range;
  {
    std::lock_guard<std::mutex> lock(model_.mu);
    model_.Watch(&range);
    Begin(model_.listers);
  }
  tDWORD n = 0xDEAD;
  const tERROR r = S().GetCount(&n, cCOUNT_TOTAL | (refresh ? cCOUNT_REFRESH : 0));
  std::lock_guard<std::mutex> lock(model_.mu);
  model_.Unwatch(&range);
  --model_.listers.in_flight;
  if (r != errOK || static_cast<int>(n) < range.lo || static_cast<int>(n) > range.hi)
    Fail(std::string(refresh ? "recount" : "count") + ": " + Err(r) + ", " + std::to_string(n) +
         " not in [" + std::to_string(range.lo) + ", " + std::to_string(range.hi) + "]");
}

void StorageModelTest::Run(int t, int ops, unsigned seed) {
  std::mt19937 rng(seed + 7919u * static_cast<unsigned>(t));
  for (int i = 0; i < ops; ++i) {
    const unsigned pick = rng() % 100;
    tQWORD id = 0;
    bool any = false;
    {
      std::lock_guard<std::mutex> lock(model_.mu);
      if (!model_.ids.empty()) {
        // Half the calls go to the few latest objects, where the threads meet.
        const size_t n = model_.ids.size();
        const size_t k = rng() % 2 ? std::min<size_t>(n, kHot) : n;
        id = model_.ids[n - 1 - rng() % k];
        any = true;
      }
    }
    if (pick < 22 || !any) {
      Store(t, i, rng);
    } else if (pick < 36) {
      Get(id);
    } else if (pick < 50) {
      GetByIndex(rng);
    } else if (pick < 60) {
      Count(pick % 2 == 0);
    } else if (pick < 74) {
      Restore(id, files_ + "/r" + std::to_string(t) + "_" + std::to_string(i), pick % 2);
    } else if (pick < 87) {
      Delete(id);
    } else {
      Update(id, static_cast<tQWORD>(t + 1) << 48 | static_cast<tQWORD>(i));
    }
  }
}

TEST_F(StorageModelTest, MixedOperationsOnOneStorageAgreeWithTheModel) {
  const int ops = static_cast<int>(EnvNumber("HV_MODEL_OPS", kDefaultOps));
  const unsigned seed = EnvNumber("HV_MODEL_SEED", kDefaultSeed);
  SCOPED_TRACE("HV_MODEL_SEED=" + std::to_string(seed) + " HV_MODEL_OPS=" + std::to_string(ops));
  std::vector<std::string> failures;
  failures_ = &failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { Run(t, ops, seed); });
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;

  // Quiescent: the storage holds exactly the objects the model has stored.
  std::set<tQWORD> stored, gone;
  for (const auto& [id, e] : model_.objects) (e.gone_seq == 0 ? stored : gone).insert(id);
  ASSERT_FALSE(stored.empty());
  ASSERT_FALSE(gone.empty());
  Storage s = S();

  tDWORD cached = 0, recounted = 0;
  ASSERT_EQ(s.GetCount(&cached, cCOUNT_TOTAL), errOK);
  ASSERT_EQ(s.GetCount(&recounted, cCOUNT_TOTAL | cCOUNT_REFRESH), errOK);
  EXPECT_EQ(cached, stored.size());
  EXPECT_EQ(recounted, stored.size());
  tDWORD total = 0, total_recounted = 0;
  ASSERT_EQ(s.GetCount(&total, cCOUNT_TOTAL_SIZE), errOK);
  ASSERT_EQ(s.GetCount(&total_recounted, cCOUNT_TOTAL_SIZE | cCOUNT_REFRESH), errOK);
  EXPECT_EQ(total, total_recounted);

  std::vector<tQWORD> listed;
  tERROR end = errOK;
  for (tDWORD i = 0; i <= stored.size() && end == errOK; ++i) {
    tQWORD id = 0;
    end = s.GetObjectByIndex(nullptr, &id, i);
    if (end == errOK) listed.push_back(id);
  }
  EXPECT_EQ(end, ERR_END_OF_LIST) << Err(end);
  EXPECT_EQ(std::set<tQWORD>(listed.begin(), listed.end()), stored);
  EXPECT_EQ(listed.size(), stored.size());

  for (tQWORD id : stored) {
    const Entry& e = model_.objects.at(id);
    hOBJECT c = nullptr;
    InfoRecord back = MakeInfo(0, "");
    ASSERT_EQ(s.GetObject(&c, id, false, back.record()), errOK) << Hex(id);
    EXPECT_EQ(Content(c), e.content) << Hex(id);
    ObjClose(c);
    if (e.cookies.size() == 1)
      EXPECT_EQ(back.cookie, *e.cookies.begin()) << Hex(id);
    else
      EXPECT_EQ(e.cookies.count(back.cookie), 1u) << Hex(id) << " cookie " << Hex(back.cookie);
    const std::string target = files_ + "/final_" + Hex(id);
    ASSERT_EQ(s.RestoreObject(id, U16(target).c_str(), 0), errOK) << Hex(id);
    FileFacts facts;
    ASSERT_TRUE(ReadFacts(target, &facts));
    EXPECT_EQ(facts.content, e.content) << Hex(id);
  }
  for (tQWORD id : gone) EXPECT_EQ(s.GetObject(nullptr, id), ERR_OBJECT_NOT_FOUND) << Hex(id);
  for (const auto& [id, content] : unknown_) {
    auto it = model_.objects.find(id);
    ASSERT_NE(it, model_.objects.end()) << Hex(id) << " listed but never stored";
    EXPECT_EQ(content, it->second.content) << Hex(id);
  }

  // Every store, delete and successful update announced exactly once, and nothing else.
  std::map<tQWORD, int> stored_seen, deleted_seen, updated_seen, stored_model, deleted_model,
      updated_model;
  int failed_stores_seen = 0;
  for (const SeenMessage& m : TakeMessages()) {
    if (!m.record) continue;
    if (m.id == msg_HV_STORED) ++(m.result == errOK ? stored_seen[m.object] : failed_stores_seen);
    if (m.id == msg_OBJECT_DELETING) ++deleted_seen[m.object];
    if (m.id == msg_HV_INFO_UPDATED && m.result == errOK) ++updated_seen[m.object];
  }
  for (const auto& [id, e] : model_.objects) {
    stored_model[id] = 1;
    if (e.gone_seq != 0) deleted_model[id] = 1;
    if (e.updated != 0) updated_model[id] = e.updated;
  }
  EXPECT_EQ(failed_stores_seen, 0);
  EXPECT_EQ(stored_seen, stored_model);
  EXPECT_EQ(deleted_seen, deleted_model);
  EXPECT_EQ(updated_seen, updated_model);
}

}  // namespace
}  // namespace hv::testing
