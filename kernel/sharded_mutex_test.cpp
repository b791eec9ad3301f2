#include "kernel/sharded_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace hv::kernel {
namespace {

// Writers change two values together under the exclusive lock; readers under the shared
// lock must never see them apart, and every write must count.
TEST(ShardedSharedMutexTest, ReadersNeverSeeAWriteHalfDone) {
  ShardedSharedMutex mu;
  long a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {  // more threads than shards: some share one
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 8 == 0) {
          std::unique_lock<ShardedSharedMutex> lock(mu);
          ++a;
          std::this_thread::yield();
          ++b;
        } else {
          std::shared_lock<ShardedSharedMutex> lock(mu);
          if (a != b) torn = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 24 * 2000 / 8);
  EXPECT_EQ(a, b);
}

TEST(ShardedSharedMutexTest, AWriterWaitsForEveryReaderAndTryLockFailsMeanwhile) {
  ShardedSharedMutex mu;
  std::shared_lock<ShardedSharedMutex> reader(mu);
  EXPECT_FALSE(mu.try_lock());
  std::thread other([&] {
    // Another thread's shard may be another one: still no writer gets in.
    EXPECT_FALSE(mu.try_lock());
  });
  other.join();
  reader.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// A writer takes only the shards readers have used: a thread that first reads while a
// writer holds the lock must still wait for it, whichever shard it gets, and a writer that
// comes after must wait for that reader.
TEST(ShardedSharedMutexTest, AThreadsFirstReadWaitsForTheWriterAndHoldsOffTheNext) {
  ShardedSharedMutex mu;
  for (int round = 0; round < 40; ++round) {  // new threads take shards in turn: all of them
    std::unique_lock<ShardedSharedMutex> writer(mu);
    std::atomic<bool> reading{false}, release{false};
    std::thread reader([&] {
      std::shared_lock<ShardedSharedMutex> lock(mu);
      reading = true;
      while (!release) std::this_thread::yield();
    });
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    EXPECT_FALSE(reading.load()) << "round " << round;
    writer.unlock();
    while (!reading) std::this_thread::yield();
    EXPECT_FALSE(mu.try_lock()) << "round " << round;
    release = true;
    reader.join();
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
  }
}

// Threads add and remove handles of their own while others look; each sees its own exactly.
TEST(ShardedHandleSetTest, EachThreadSeesItsOwnChangesWhileOthersChangeTheirs) {
  ShardedHandleSet<const void*> set;
  std::vector<std::vector<long>> slots(8,
                                       std::vector<long>(512));  // aligned addresses, like objects
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (auto& mine : slots) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (long& slot : mine) set.Insert(&slot);
        for (size_t i = 0; i < mine.size(); i += 2) set.Erase(&mine[i]);
        for (size_t i = 0; i < mine.size(); ++i) {
          if (set.Contains(&mine[i]) != (i % 2 == 1)) wrong = true;
        }
        for (long& slot : mine) set.Erase(&slot);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(wrong.load());
  for (auto& mine : slots) {
    for (long& slot : mine) EXPECT_FALSE(set.Contains(&slot));
  }
}

}  // namespace
}  // namespace hv::kernel
