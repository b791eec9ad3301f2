// The host data list (IID_DATA_LIST): an ordered list of byte blocks, each kept as a copy.
//
// An item is an opaque pointer-sized value that names one block: a serial number, unique in
// the process (until the counter wraps), looked up in the list's own index. An item that the list
// does not hold (made up, or of a removed block) is refused with ERR_INVALID_PARAMETER and never
// dereferenced. Items stay valid while other blocks are added or removed, so a caller may
// step to the next item and then remove the one it left.
//
// Every method takes the list's mutex, so one list may be used from several threads.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/builtin_interfaces.h"
#include "kernel/builtin_object_impl.h"

namespace hv::kernel {
namespace {

constexpr uint32_t kListMark = 0x4C495354;  // "LIST"

// One block: its place in the order, its serial, and its bytes, which follow it in the same
// allocation.
struct Block {
  Block* prev;
  Block* next;
  uintptr_t serial;
  tDWORD size;
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// A block of size bytes copied from data, not yet in a list. Throws std::bad_alloc.
Block* NewBlock(const unsigned char* data, tDWORD size) {
  auto* b = static_cast<Block*>(::operator new(sizeof(Block) + size));
  b->prev = b->next = nullptr;
  b->serial = 0;
  b->size = size;
  if (size != 0) std::memcpy(b->bytes(), data, size);
  return b;
}

void DeleteBlock(Block* b) noexcept { ::operator delete(b); }

struct BlockDeleter {
  void operator()(Block* b) const noexcept { DeleteBlock(b); }
};

// The blocks in their order, and an index from serial to block: sorted by serial, so that a
// lookup is a binary search and a new serial (the counter only grows) is appended. A removed
// block leaves a null entry, dropped once they are half of the index.
struct ListState {
  std::mutex m;
  Block* head = nullptr;
  Block* tail = nullptr;
  std::vector<std::pair<uintptr_t, Block*>> index;
  size_t removed = 0;  // null entries in index

  ListState() = default;
  ListState(const ListState&) = delete;
  ListState& operator=(const ListState&) = delete;
  ~ListState() {
    for (Block* b = head; b != nullptr;) {
      Block* next = b->next;
      DeleteBlock(b);
      b = next;
    }
  }

  std::vector<std::pair<uintptr_t, Block*>>::iterator Slot(uintptr_t serial) {
    return std::lower_bound(
        index.begin(), index.end(), serial,
        [](const std::pair<uintptr_t, Block*>& e, uintptr_t v) { return e.first < v; });
  }
  // The block an item names, or null.
  Block* Find(tLISTITEM item) {
    auto it = Slot(reinterpret_cast<uintptr_t>(item));
    return it != index.end() && it->first == reinterpret_cast<uintptr_t>(item) ? it->second
                                                                               : nullptr;
  }
  // Gives b a serial not in use and enters it in the index. Serials come from one
  // process-wide counter, so an item of another list is not mistaken for one of this list;
  // 0 is never one (the null item). Throws std::bad_alloc (b is then not entered).
  void Enter(Block* b) {
    static std::atomic<uintptr_t> counter{0};
    if (index.capacity() == 0) index.reserve(16);  // a container's records fit at once
    for (;;) {
      uintptr_t s = ++counter;
      if (s == 0) continue;
      auto it = Slot(s);
      if (it == index.end()) {
        index.emplace_back(s, b);
      } else if (it->first != s) {
        index.emplace(it, s, b);
      } else if (it->second == nullptr) {
        it->second = b;  // the entry of a removed block
        --removed;
      } else {
        continue;  // in use (the counter wrapped)
      }
      b->serial = s;
      return;
    }
  }
  // Takes b out of the order and the index and frees it.
  void Remove(Block* b) noexcept {
    (b->prev != nullptr ? b->prev->next : head) = b->next;
    (b->next != nullptr ? b->next->prev : tail) = b->prev;
    Slot(b->serial)->second = nullptr;
    ++removed;
    DeleteBlock(b);
    if (removed >= 16 && removed * 2 >= index.size()) {
      index.erase(
          std::remove_if(index.begin(), index.end(),
                         [](const std::pair<uintptr_t, Block*>& e) { return e.second == nullptr; }),
          index.end());
      removed = 0;
    }
  }
};

tLISTITEM ItemOf(const Block* b) { return reinterpret_cast<tLISTITEM>(b->serial); }

extern const DataListTable kListTable;

tERROR Enter(const char* op, hOBJECT list, ListState** out) {
  return builtin::Enter(op, list, &kListTable, kListMark, out);
}

// 0: adds a copy of size bytes of data, after the last block under LIST_LAST, else before
// the first. where is ignored. A block may be empty.
tERROR ListAdd(hOBJECT list, tLISTITEM* out_item, const void* data, tDWORD size,
               tLISTITEM /*where*/, tDWORD flags) {
  return builtin::Guard([&]() -> tERROR {
    ListState* s;
    tERROR e = Enter("ListAdd", list, &s);
    if (HV_FAILED(e)) return e;
    if (data == nullptr && size != 0) return ERR_INVALID_PARAMETER;
    std::unique_ptr<Block, BlockDeleter> held(
        NewBlock(static_cast<const unsigned char*>(data), size));
    std::lock_guard<std::mutex> g(s->m);
    s->Enter(held.get());
    Block* block = held.release();  // the list owns it from here
    if (flags & LIST_LAST) {
      block->prev = s->tail;
      (s->tail != nullptr ? s->tail->next : s->head) = block;
      s->tail = block;
    } else {
      block->next = s->head;
      (s->head != nullptr ? s->head->prev : s->tail) = block;
      s->head = block;
    }
    if (out_item != nullptr) *out_item = ItemOf(block);
    return errOK;
  });
}

// 1: removes the block item names.
tERROR ListRemove(hOBJECT list, tLISTITEM item) {
  return builtin::Guard([&]() -> tERROR {
    ListState* s;
    tERROR e = Enter("ListRemove", list, &s);
    if (HV_FAILED(e)) return e;
    std::lock_guard<std::mutex> g(s->m);
    Block* b = s->Find(item);
    if (b == nullptr) return ERR_INVALID_PARAMETER;
    s->Remove(b);
    return errOK;
  });
}

// 3: the first block into *out_item; ERR_END_OF_LIST (and a null item) when empty.
tERROR ListFirst(hOBJECT list, tLISTITEM* out_item) {
  return builtin::Guard([&]() -> tERROR {
    ListState* s;
    tERROR e = Enter("ListFirst", list, &s);
    if (HV_FAILED(e)) return e;
    if (out_item == nullptr) return ERR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(s->m);
    if (s->head == nullptr) {
      *out_item = nullptr;
      return ERR_END_OF_LIST;
    }
    *out_item = ItemOf(s->head);
    return errOK;
  });
}

// 5: the block after *item into *item; ERR_END_OF_LIST after the last (*item unchanged).
tERROR ListNext(hOBJECT list, tLISTITEM* item) {
  return builtin::Guard([&]() -> tERROR {
    ListState* s;
    tERROR e = Enter("ListNext", list, &s);
    if (HV_FAILED(e)) return e;
    if (item == nullptr) return ERR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(s->m);
    Block* b = s->Find(*item);
    if (b == nullptr) return ERR_INVALID_PARAMETER;
    if (b->next == nullptr) return ERR_END_OF_LIST;
    *item = ItemOf(b->next);
    return errOK;
  });
}

// 7: copies the block into buffer. Null buffer and size 0: only its size. A short buffer
// receives nothing: ERR_BUFFER_TOO_SMALL with the size needed.
tERROR ListGetData(hOBJECT list, tDWORD* out_size, tLISTITEM item, void* buffer, tDWORD size) {
  return builtin::Guard([&]() -> tERROR {
    ListState* s;
    tERROR e = Enter("ListGetData", list, &s);
    if (HV_FAILED(e)) return e;
    if (buffer == nullptr && (size != 0 || out_size == nullptr)) return ERR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(s->m);
    Block* b = s->Find(item);
    if (b == nullptr) return ERR_INVALID_PARAMETER;
    const tDWORD needed = b->size;
    if (out_size != nullptr) *out_size = needed;
    if (buffer == nullptr) return errOK;
    if (size < needed) return ERR_BUFFER_TOO_SMALL;
    if (needed != 0) std::memcpy(buffer, b->bytes(), needed);
    return errOK;
  });
}

tERROR ObjectInit(hOBJECT obj) { return builtin::InitState<ListState>(obj, kListMark); }
tERROR ObjectClose(hOBJECT obj) { return builtin::CloseState<ListState>(obj, kListMark); }

const DataListTable kListTable = {
    .ListAdd = ListAdd,
    .ListRemove = ListRemove,
    .reserved2 = builtin::Unused<tLIST_RESERVED>(),
    .ListFirst = ListFirst,
    .reserved4 = builtin::Unused<tLIST_RESERVED>(),
    .ListNext = ListNext,
    .reserved6 = builtin::Unused<tLIST_RESERVED>(),
    .ListGetData = ListGetData,
};

// Slots not named stay empty.
const InternalTable kListInternal = {.ObjectInit = ObjectInit, .ObjectClose = ObjectClose};

const PropertyRow kListRows[] = {
    builtin::ConstRow(PROP_INTERFACE_VERSION, 1),
};

}  // namespace

tERROR RegisterDataListInterface(hOBJECT root) {
  return builtin::RegisterBuiltin(root, IID_DATA_LIST, PID_KERNEL, &kListInternal, &kListTable,
                                  sizeof(DataListTable) / sizeof(void*), kListRows,
                                  sizeof(kListRows) / sizeof(kListRows[0]),
                                  sizeof(builtin::StateBlock<ListState>));
}

}  // namespace hv::kernel
