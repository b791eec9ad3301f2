// A reader-writer lock for state that nearly every call reads and few calls change (the
// kernel's object tree: every call on a handle looks it up, creates and closes change it).
//
// A std::shared_mutex keeps one reader count that every reader changes: with many threads
// the cache line holding it moves between cores at each call, and a writer's wake-ups go
// to all of them. Here each thread reads under the lock of its own shard (a thread keeps
// its shard for life; shards sit in separate cache lines), and a writer takes every shard
// that readers have used, always in the same order. Reads of different threads therefore
// touch different memory; a write costs one lock operation per shard in use (few, with few
// threads). Every hold is a few instructions long (a lookup, a link), so a waiter spins
// briefly and then yields rather than sleeping in the kernel: sleeping and being woken cost
// more than the hold itself.
//
// Meets the standard SharedMutex requirements used by std::shared_lock, std::unique_lock
// and std::condition_variable_any. Not recursive in either mode: a thread that holds it
// shared must not take it again.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace hv::kernel {

// A lock held for a few instructions at a time: waiters spin a little, then yield,
// instead of sleeping in the kernel and being woken by the holder.
class SpinLock {
 public:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  void lock() {
    for (unsigned spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins < 64) {
          Pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() {
    return !flag_.load(std::memory_order_relaxed) &&
           !flag_.exchange(true, std::memory_order_acquire);
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

class ShardedSharedMutex {
 public:
  static constexpr size_t kShards = 16;

  // A writer takes shard 0 first, then only the shards that readers of this lock have used:
  // a process with a few threads pays a few lock operations per write, not kShards. A
  // reader's first use of its shard marks it under shard 0, so a writer that holds shard 0
  // sees every shard a reader may be in or about to enter.
  void lock() {
    shards_[0].mu.lock();
    const uint32_t used = used_.load(std::memory_order_relaxed);
    for (size_t i = 1; i < kShards; ++i) {
      if ((used >> i) & 1u) shards_[i].mu.lock();
    }
    held_ = used;
  }
  bool try_lock() {
    if (!shards_[0].mu.try_lock()) return false;
    const uint32_t used = used_.load(std::memory_order_relaxed);
    for (size_t i = 1; i < kShards; ++i) {
      if (((used >> i) & 1u) == 0) continue;
      if (!shards_[i].mu.try_lock()) {
        while (--i > 0) {
          if ((used >> i) & 1u) shards_[i].mu.unlock();
        }
        shards_[0].mu.unlock();
        return false;
      }
    }
    held_ = used;
    return true;
  }
  void unlock() {
    const uint32_t held = held_;
    for (size_t i = kShards; --i > 0;) {
      if ((held >> i) & 1u) shards_[i].mu.unlock();
    }
    shards_[0].mu.unlock();
  }
  void lock_shared() { Mine().mu.lock(); }
  bool try_lock_shared() { return Mine().mu.try_lock(); }
  void unlock_shared() { shards_[ThreadShard()].mu.unlock(); }

 private:
  struct alignas(64) Shard {
    SpinLock mu;
  };
  // The shard of the calling thread: threads take shards in turn as they first ask.
  static size_t ThreadShard() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return mine;
  }
  // The calling thread's shard, marked used first if it is not yet.
  Shard& Mine() {
    const size_t i = ThreadShard();
    const uint32_t bit = uint32_t{1} << i;
    if ((used_.load(std::memory_order_relaxed) & bit) == 0) {
      std::lock_guard<SpinLock> writers_out(shards_[0].mu);
      used_.fetch_or(bit, std::memory_order_relaxed);
    }
    return shards_[i];
  }

  std::array<Shard, kShards> shards_;
  std::atomic<uint32_t> used_{0};  // the shards readers have used; changed under shard 0
  uint32_t held_ = 0;              // the writer's shards besides 0, while it holds shard 0
};

// A set of handles that many threads ask at once: split by the handle's address into shards
// with a lock each, so that a lookup waits only for a change of its own shard.
template <typename T>
class ShardedHandleSet {
 public:
  static constexpr size_t kShards = 64;

  void Insert(T h) {
    Shard& s = For(h);
    std::lock_guard<SpinLock> lock(s.mu);
    s.items.insert(h);
  }
  void Erase(T h) {
    Shard& s = For(h);
    std::lock_guard<SpinLock> lock(s.mu);
    s.items.erase(h);
  }
  bool Contains(T h) const {
    Shard& s = For(h);
    std::lock_guard<SpinLock> lock(s.mu);
    return s.items.count(h) != 0;
  }
  // Runs fn() when h is in the set, under the lock of its shard, so that h stays in the set
  // (an Erase of it waits) until fn returns; false, without calling fn, when h is not there.
  // fn must be short and must not touch the set.
  template <typename Fn>
  bool WhileContained(T h, Fn&& fn) const {
    Shard& s = For(h);
    std::lock_guard<SpinLock> lock(s.mu);
    if (s.items.count(h) == 0) return false;
    fn();
    return true;
  }

 private:
  struct alignas(64) Shard {
    SpinLock mu;
    std::unordered_set<T> items;
  };
  Shard& For(T h) const {
    // Handles sit at aligned addresses whose low bits are all alike: the shard comes from
    // the high bits of the address times a large odd constant, which mixes them all in.
    static_assert(kShards == 64);
    return shards_[(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)) *
                    0x9E3779B97F4A7C15ull) >>
                   58];
  }

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace hv::kernel
