// The handle table.
#include "platform/internal/handles.h"

#include <mutex>
#include <vector>

namespace hv::platform {
namespace {

// Handles are made by storing an entry in a mutex-guarded, process-wide table and packing its slot
// number with a 9-bit generation; lookup, take and removal unpack the value and check it against
// the table. An owned entry keeps its File alive, while a borrowed one holds a weak pointer that
// goes dead with the state. A freed slot is reused under the next generation, so the handle given
// out before stops matching.
constexpr uintptr_t kSlotBase = 0x100;
constexpr uintptr_t kSlotLimit = (uintptr_t{1} << 21) - kSlotBase;
constexpr uint32_t kGenerationMask = 0x1FF;

struct Entry {
  bool used = false;
  uint32_t generation = 0;
  std::unique_ptr<File> owned;
  std::weak_ptr<FileState> borrowed;
};

struct Table {
  std::mutex mu;
  std::vector<Entry> entries;
  std::vector<size_t> free;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be used until exit
  return *t;
}

// Slot 0 in its first use has generation 1 and gives ((1 << 21) | 0x100) << 2 = 0x800400. The two
// low bits stay zero, and FindSlot refuses a value with either set.
HANDLE MakeHandle(size_t slot, uint32_t generation) {
  uintptr_t raw = (static_cast<uintptr_t>(generation & kGenerationMask) << 21) | (slot + kSlotBase);
  return reinterpret_cast<HANDLE>(raw << 2);
}

// The slot of a handle that is live in the table (lock held), or -1.
long FindSlot(Table& t, HANDLE handle) {
  uintptr_t v = reinterpret_cast<uintptr_t>(handle);
  if ((v & 3) != 0) return -1;
  v >>= 2;
  uintptr_t low = v & ((uintptr_t{1} << 21) - 1);
  // This also keeps out the module pseudo handles 0x10 and 0x20, which are 4 and 8 after the
  // shift.
  if (low < kSlotBase) return -1;
  size_t slot = low - kSlotBase;
  uint32_t generation = static_cast<uint32_t>(v >> 21);
  if (slot >= t.entries.size() || !t.entries[slot].used ||
      (t.entries[slot].generation & kGenerationMask) != generation) {
    return -1;
  }
  return static_cast<long>(slot);
}

HANDLE Insert(Entry entry) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  size_t slot;
  if (!t.free.empty()) {
    slot = t.free.back();
    t.free.pop_back();
  } else {
    if (t.entries.size() >= kSlotLimit) return nullptr;
    slot = t.entries.size();
    t.entries.emplace_back();
  }
  Entry& e = t.entries[slot];
  // Read before the assignment below overwrites the entry; 0x1FF wraps to 0.
  uint32_t generation = (e.generation + 1) & kGenerationMask;
  e = std::move(entry);
  e.used = true;
  e.generation = generation;
  return MakeHandle(slot, generation);
}

// The caller holds the lock. The generation stays in the entry because the next Insert counts on
// from it.
void Release(Table& t, size_t slot) {
  Entry& e = t.entries[slot];
  e.used = false;
  e.borrowed.reset();
  t.free.push_back(slot);
}

}  // namespace

HANDLE RegisterOwnedHandle(std::unique_ptr<File> file) {
  Entry e;
  e.owned = std::move(file);
  return Insert(std::move(e));
}

HANDLE RegisterBorrowedHandle(const std::shared_ptr<FileState>& state) {
  Entry e;
  e.borrowed = state;
  return Insert(std::move(e));
}

// The shared pointer returned keeps the state alive after the lock is dropped, even if another
// thread closes the handle meanwhile.
std::shared_ptr<FileState> LookupHandle(HANDLE handle) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  long slot = FindSlot(t, handle);
  if (slot < 0) return nullptr;
  Entry& e = t.entries[static_cast<size_t>(slot)];
  std::shared_ptr<FileState> s = e.owned ? e.owned->state() : e.borrowed.lock();
  if (s == nullptr || s->closed) return nullptr;
  return s;
}

std::unique_ptr<File> TakeOwnedHandle(HANDLE handle) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  long slot = FindSlot(t, handle);
  if (slot < 0 || !t.entries[static_cast<size_t>(slot)].owned) return nullptr;
  // Moved out, not destroyed here, so the File ends in the caller's hands after the lock is
  // released.
  std::unique_ptr<File> file = std::move(t.entries[static_cast<size_t>(slot)].owned);
  Release(t, static_cast<size_t>(slot));
  return file;
}

void RemoveBorrowedHandle(HANDLE handle) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  long slot = FindSlot(t, handle);
  if (slot >= 0 && !t.entries[static_cast<size_t>(slot)].owned)
    Release(t, static_cast<size_t>(slot));
}

}  // namespace hv::platform
