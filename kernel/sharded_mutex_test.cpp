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

}  // namespace
}  // namespace hv::kernel
