// A memory block from the heap of its owner object (the host's MemAlloc), freed when the
// holder goes out of scope, so every path out of a call gives it back.
#pragma once

#include "host/abi/abi.h"

namespace hv {

class HostBlock {
 public:
  explicit HostBlock(hOBJECT owner) : owner_(owner) {}
  ~HostBlock() { Free(); }
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;

  // Frees any block held, then takes size bytes (MemAlloc on the owner). Returns its result;
  // on failure the holder is empty.
  tERROR Allocate(tDWORD size) {
    Free();
    void* block = nullptr;
    tERROR result = MemAlloc(owner_, &block, size);
    if (HV_SUCCEEDED(result)) {
      block_ = block;
      size_ = size;
    }
    return result;
  }

  // Makes the block at least size bytes long, keeping its bytes (MemRealloc on the owner); a
  // failure leaves it as it was.
  tERROR Grow(tDWORD size) {
    if (block_ != nullptr && size <= size_) return errOK;
    void* grown = block_;
    tERROR result = MemRealloc(owner_, &grown, block_, size);
    if (HV_FAILED(result)) return result;
    block_ = grown;
    size_ = size;
    return result;
  }

  // Frees the block (if any); the holder is empty afterwards.
  void Free() {
    if (block_ != nullptr) MemFree(owner_, block_);
    block_ = nullptr;
    size_ = 0;
  }

  void* get() const { return block_; }
  tBYTE* bytes() const { return static_cast<tBYTE*>(block_); }

 private:
  hOBJECT owner_;
  void* block_ = nullptr;
  tDWORD size_ = 0;
};

}  // namespace hv
