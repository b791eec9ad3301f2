// Several client threads on one storage object, each storing, opening, counting, restoring
// and deleting objects of its own; afterwards the storage holds exactly what the threads
// kept, and every store and delete was announced once.
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_fixture.h"

namespace hv::testing {
namespace {

using Storage = hvq::StorageClient;

class StorageConcurrencyTest : public ClientTest {};

// Each thread appends to its own element and the main thread reads the logs only after the joins,
// so no lock guards them.
struct ThreadLog {
  std::vector<std::string> failures;
  std::vector<tQWORD> kept, deleted;
  std::map<tQWORD, tQWORD> cookies;  // kept identifier -> cookie of its record
};

TEST_F(StorageConcurrencyTest, ThreadsOnOneStorageSeeExactlyWhatTheyDid) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  const std::string files = tmp() + "/files";
  ASSERT_EQ(::mkdir(files.c_str(), 0755), 0);
  Storage s = Client(NewStorage(tmp() + "/store", 1 << 30));
  Listen(s.object());
  // Letter and length tell the threads apart, and the final digit the rounds: thread 2, round 3
  // gets 452 times 'c' and then "3", 453 bytes. Content mixed up between two objects therefore
  // shows.
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRounds; ++r)
      WriteFile(files + "/t" + std::to_string(t) + "_" + std::to_string(r),
                std::string(300 + 50 * r + t, static_cast<char>('a' + t)) + std::to_string(r));

  // Sized before any thread starts and never resized, since each thread holds a reference into it.
  std::vector<ThreadLog> logs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the joins below.
    threads.emplace_back([&, t] {
      ThreadLog& log = logs[t];
      auto fail = [&](const std::string& what, tERROR e) {
        log.failures.push_back(what + ": " + Err(e));
      };
      for (int r = 0; r < kRounds; ++r) {
        const std::string name = files + "/t" + std::to_string(t) + "_" + std::to_string(r);
        FileFacts original;
        if (!ReadFacts(name, &original)) {
          log.failures.push_back("read " + name);
          continue;
        }
        hOBJECT io = OpenFile(name);
        if (io == nullptr) {
          log.failures.push_back("open " + name);
          continue;
        }
        // Thread in the high half, round in the low: thread 2, round 3 gives 0x200000003, so no
        // two stores share a cookie.
        const tQWORD cookie = static_cast<tQWORD>(t) << 32 | static_cast<tQWORD>(r);
        InfoRecord info = MakeInfo(cookie, "thread");
        tQWORD id = 0;
        tERROR e = s.StoreObject(io, 0, info.record(), nullptr, &id);
        ObjClose(io);
        if (HV_FAILED(e)) {
          fail("store " + name, e);
          // The identifier goes into neither list, which also leaves the sum of kept and deleted
          // short of 20.
          continue;
        }
        hOBJECT c = nullptr;
        InfoRecord back = MakeInfo(0, "");
        e = s.GetObject(&c, id, false, back.record());
        if (HV_FAILED(e)) fail("open", e);
        // Stays 0 when the open fails, which never matches a source of at least 301 bytes, so the
        // content check fails too.
        tQWORD size = 0;
        if (c != nullptr) {
          IoGetSize(c, &size, 0);
          ObjClose(c);
        }
        if (size != original.content.size() || back.cookie != cookie)
          log.failures.push_back("content of " + name);
        // Only the result code is checked: other threads store and delete meanwhile, so no exact
        // number can be expected here. Odd rounds mix recounts in with the plain counts.
        tDWORD n = 0;
        e = s.GetCount(&n, (r % 2 ? cCOUNT_REFRESH : 0) | cCOUNT_TOTAL);
        if (HV_FAILED(e)) fail("count", e);
        const std::string target = name + ".out";
        e = s.RestoreObject(id, U16(target).c_str(), 1);
        FileFacts restored;
        if (HV_FAILED(e))
          fail("restore", e);
        else if (!ReadFacts(target, &restored) || restored.content != original.content)
          log.failures.push_back("restored " + target);
        // Rounds 0, 2 and 4 delete and rounds 1 and 3 keep, so a clean run ends with 12 deleted
        // and 8 kept.
        if (r % 2 == 0) {
          e = s.DeleteObject(id);
          if (HV_FAILED(e))
            fail("delete", e);
          else
            log.deleted.push_back(id);
        } else {
          log.kept.push_back(id);
          log.cookies[id] = cookie;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  // Sets, so that an identifier given to two kept objects, or to two deleted ones, collapses and
  // lowers the sum checked below.
  std::set<tQWORD> kept, deleted;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(logs[t].failures.empty()) << "thread " << t << ": " << logs[t].failures.front();
    kept.insert(logs[t].kept.begin(), logs[t].kept.end());
    deleted.insert(logs[t].deleted.begin(), logs[t].deleted.end());
  }
  EXPECT_EQ(kept.size() + deleted.size(), static_cast<size_t>(kThreads * kRounds));  // all distinct

  tDWORD n = 0;
  ASSERT_EQ(s.GetCount(&n, cCOUNT_TOTAL), errOK);
  EXPECT_EQ(n, kept.size());
  tDWORD total = 0;
  // Read before the refreshing call, so that the value compared is the one the concurrent calls
  // left behind.
  ASSERT_EQ(s.GetCount(&total, cCOUNT_TOTAL_SIZE), errOK);
  tDWORD recounted = 0;
  ASSERT_EQ(s.GetCount(&recounted, cCOUNT_TOTAL_SIZE | cCOUNT_REFRESH), errOK);
  EXPECT_EQ(total, recounted);  // the running total agrees with the folder
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& [id, cookie] : logs[t].cookies) {
      InfoRecord back = MakeInfo(0, "");
      EXPECT_EQ(s.GetObject(nullptr, id, false, back.record()), errOK);
      EXPECT_EQ(back.cookie, cookie);
    }
  }
  for (tQWORD id : deleted) EXPECT_TRUE(HV_FAILED(s.GetObject(nullptr, id)));

  std::map<tQWORD, int> stored, announced_deleted;
  for (const SeenMessage& m : TakeMessages()) {
    if (m.id == msg_HV_STORED && m.record && m.result == errOK) ++stored[m.object];
    if (m.id == msg_OBJECT_DELETING && m.record) ++announced_deleted[m.object];
  }
  // Indexing yields 0 for an identifier never announced, so a missing message fails just as a
  // repeated one does.
  for (tQWORD id : kept) EXPECT_EQ(stored[id], 1) << id;
  for (tQWORD id : deleted) {
    EXPECT_EQ(stored[id], 1) << id;
    EXPECT_EQ(announced_deleted[id], 1) << id;
  }
}

}  // namespace
}  // namespace hv::testing
