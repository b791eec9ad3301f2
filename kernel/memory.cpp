// Memory blocks of objects. Every block belongs to the object it was allocated on and is
// freed at the latest when that object closes; the kernel counts live blocks.
//
// MemAlloc gives zero-filled memory; a size of 0 gives a unique block of its own. MemRealloc
// with a null old block allocates; its growth is not zero-filled; on failure *out and the old
// block stay as they were. A block that does not belong to the object (or was freed) is
// refused with ERR_INVALID_PARAMETER by MemRealloc and MemFree; MemFree of null succeeds.
// Out of memory is ERR_FAILED.

#include <cstdlib>

#include "kernel/kernel_state.h"

namespace hv::kernel {
namespace {

size_t Bytes(tDWORD size) { return size == 0 ? 1 : size; }

}  // namespace

// Frees the blocks and the dynamic property values of a closing object.
void FreeAllBlocks(CoreState* core, ObjectHeader* h) {
  std::lock_guard<std::mutex> lock(h->mu);
  for (void* block : h->blocks) std::free(block);
  core->live_blocks.Sub(static_cast<int64_t>(h->blocks.size()));
  h->blocks.clear();
  h->dynamic.clear();
}

tERROR SysMemAlloc(hOBJECT obj, void** out, tDWORD size) {
  if (tERROR e = FaultHit("MemAlloc")) return e;
  if (out == nullptr || obj == nullptr) return ERR_INVALID_PARAMETER;
  return Guarded([&]() -> tERROR {
    ObjectHeader* h = Lookup(obj);
    if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
    void* block = std::calloc(1, Bytes(size));
    if (block == nullptr) return ERR_FAILED;
    try {
      std::lock_guard<std::mutex> lock(h->mu);
      h->blocks.insert(block);
    } catch (...) {
      std::free(block);
      throw;
    }
    Core()->live_blocks.Add(1);
    *out = block;
    return errOK;
  });
}

tERROR SysMemRealloc(hOBJECT obj, void** out, void* old, tDWORD size) {
  if (tERROR e = FaultHit("MemRealloc")) return e;
  if (out == nullptr || obj == nullptr) return ERR_INVALID_PARAMETER;
  return Guarded([&]() -> tERROR {
    ObjectHeader* h = Lookup(obj);
    if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
    std::lock_guard<std::mutex> lock(h->mu);
    if (old == nullptr) {
      void* block = std::calloc(1, Bytes(size));
      if (block == nullptr) return ERR_FAILED;
      try {
        h->blocks.insert(block);
      } catch (...) {
        std::free(block);
        throw;
      }
      Core()->live_blocks.Add(1);
      *out = block;
      return errOK;
    }
    auto it = h->blocks.find(old);
    if (it == h->blocks.end()) return ERR_INVALID_PARAMETER;
    void* block = std::realloc(old, Bytes(size));
    if (block == nullptr) return ERR_FAILED;
    if (block != old) {
      // Re-key the set's node: no allocation, so the new address cannot get lost.
      auto node = h->blocks.extract(it);
      node.value() = block;
      h->blocks.insert(std::move(node));
    }
    *out = block;
    return errOK;
  });
}

tERROR SysMemFree(hOBJECT obj, void* block) {
  if (tERROR e = FaultHit("MemFree")) return e;
  if (block == nullptr) return errOK;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  return Guarded([&]() -> tERROR {
    ObjectHeader* h = Lookup(obj);
    if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
    {
      std::lock_guard<std::mutex> lock(h->mu);
      if (h->blocks.erase(block) == 0) return ERR_INVALID_PARAMETER;
    }
    std::free(block);
    Core()->live_blocks.Sub(1);
    return errOK;
  });
}

}  // namespace hv::kernel
