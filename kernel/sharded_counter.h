// A count that many threads change at once and few read: the kernel's numbers of live
// objects and blocks, which every create, close, MemAlloc and MemFree changes.
//
// One atomic counter changed by every thread moves its cache line between the cores at
// each change. Here each thread adds to a slot of its own (slots sit in separate cache
// lines), and a read sums the slots. A thread may add on one slot what another takes from
// another: a slot may go below zero, the sum never does. A read while others change the
// count sees some of their changes; once they are done (joined), it is exact.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hv::kernel {

class ShardedCounter {
 public:
  static constexpr size_t kSlots = 16;

  void Add(int64_t n) { slots_[ThreadSlot()].value.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n) { Add(-n); }
  size_t Load() const {
    int64_t sum = 0;
    for (const Slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
    return sum < 0 ? 0 : static_cast<size_t>(sum);
  }

 private:
  struct alignas(64) Slot {
    std::atomic<int64_t> value{0};
  };
  // Threads take slots in turn as they first count.
  static size_t ThreadSlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return mine;
  }

  std::array<Slot, kSlots> slots_;
};

}  // namespace hv::kernel
