// A memory block of a host object, freed when the holder is dropped.
#pragma once

#include "host/abi/abi.h"

namespace hv {

class ScopedHostBlock {
 public:
  explicit ScopedHostBlock(hOBJECT owner) : m_hOwner(owner) {}
  ~ScopedHostBlock() {
    if (m_pBlock != nullptr) MemFree(m_hOwner, m_pBlock);
  }
  ScopedHostBlock(const ScopedHostBlock&) = delete;
  ScopedHostBlock& operator=(const ScopedHostBlock&) = delete;

  // MemAlloc of size bytes on the owner; the block (if any) is freed first.
  tERROR Allocate(tDWORD size) {
    Free();
    return MemAlloc(m_hOwner, &m_pBlock, size);
  }
  void Free() {
    if (m_pBlock != nullptr) MemFree(m_hOwner, m_pBlock);
    m_pBlock = nullptr;
  }
  void* get() const { return m_pBlock; }

 private:
  hOBJECT m_hOwner;
  void* m_pBlock = nullptr;
};

}  // namespace hv
