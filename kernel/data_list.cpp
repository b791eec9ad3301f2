// The host data list (IID_DATA_LIST): an ordered list of byte blocks, each kept as a copy.
//
// An item is an opaque pointer-sized value that names one block: a serial number, unique in
// the process (until the counter wraps), looked up in the list's own index. An item that the list does not
// hold (made up, or of a removed block) is refused with ERR_INVALID_PARAMETER and never
// dereferenced. Items stay valid while other blocks are added or removed, so a caller may
// step to the next item and then remove the one it left.
//
// Every method takes the list's mutex, so one list may be used from several threads.

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/builtin_object_impl.h"
#include "kernel/builtins.h"

namespace hv::kernel {
namespace {

constexpr uint32_t kListMark = 0x4C495354;  // "LIST"

struct Block {
  uintptr_t serial;
  std::vector<unsigned char> bytes;
};

struct ListState {
  std::mutex m;
  std::list<Block> blocks;
  std::unordered_map<uintptr_t, std::list<Block>::iterator> index;

  // The block an item names, or blocks.end().
  std::list<Block>::iterator Find(tLISTITEM item) {
    auto it = index.find(reinterpret_cast<uintptr_t>(item));
    return it == index.end() ? blocks.end() : it->second;
  }
  // A serial number not in use. Serials come from one process-wide counter, so an item of
  // another list is not mistaken for one of this list; 0 is never one (the null item).
  uintptr_t NewSerial() {
    static std::atomic<uintptr_t> counter{0};
    for (;;) {
      uintptr_t s = ++counter;
      if (s != 0 && index.find(s) == index.end()) return s;
    }
  }
};

tLISTITEM ItemOf(const Block& b) { return reinterpret_cast<tLISTITEM>(b.serial); }

extern const DataListTable kListTable;

tERROR Enter(const char* op, hOBJECT list, ListState** out) {
  return builtin::Enter(op, list, &kListTable, kListMark, out);
}

// 0: adds a copy of size bytes of data, after the last block under LIST_LAST, else before
// the first. where is ignored. A block may be empty.
tERROR ListAdd(hOBJECT list, tLISTITEM* out_item, const void* data, tDWORD size, tLISTITEM /*where*/,
               tDWORD flags) {
  return builtin::Guard([&]() -> tERROR {
    ListState* s;
    tERROR e = Enter("ListAdd", list, &s);
    if (HV_FAILED(e)) return e;
    if (data == nullptr && size != 0) return ERR_INVALID_PARAMETER;
    const auto* bytes = static_cast<const unsigned char*>(data);
    Block block{0, std::vector<unsigned char>(bytes, bytes + size)};
    std::lock_guard<std::mutex> g(s->m);
    block.serial = s->NewSerial();
    auto pos = (flags & LIST_LAST) ? s->blocks.end() : s->blocks.begin();
    auto it = s->blocks.insert(pos, std::move(block));
    try {
      s->index.emplace(it->serial, it);
    } catch (...) {
      s->blocks.erase(it);
      throw;
    }
    if (out_item != nullptr) *out_item = ItemOf(*it);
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
    auto it = s->Find(item);
    if (it == s->blocks.end()) return ERR_INVALID_PARAMETER;
    s->index.erase(it->serial);
    s->blocks.erase(it);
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
    if (s->blocks.empty()) {
      *out_item = nullptr;
      return ERR_END_OF_LIST;
    }
    *out_item = ItemOf(s->blocks.front());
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
    auto it = s->Find(*item);
    if (it == s->blocks.end()) return ERR_INVALID_PARAMETER;
    if (++it == s->blocks.end()) return ERR_END_OF_LIST;
    *item = ItemOf(*it);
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
    auto it = s->Find(item);
    if (it == s->blocks.end()) return ERR_INVALID_PARAMETER;
    const tDWORD needed = static_cast<tDWORD>(it->bytes.size());
    if (out_size != nullptr) *out_size = needed;
    if (buffer == nullptr) return errOK;
    if (size < needed) return ERR_BUFFER_TOO_SMALL;
    if (needed != 0) std::memcpy(buffer, it->bytes.data(), needed);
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
