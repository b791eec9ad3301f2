/*
 * Moves the buffer from its inline bytes to host memory; members change only after the host has
 * delivered the block, so a failure loses nothing.
 */
#include "streams/work_buffer.h"

#include <cstring>

namespace hv {

tERROR WorkBuffer::Reserve(tDWORD n) {
  if (n <= size()) return errOK;
  void* block = nullptr;
  tERROR result = MemAlloc(m_hOwner, &block, n);
  if (HV_FAILED(result)) return result;
  // Release also zeroes the fields, so it has to come before the new block is stored.
  Release();
  m_pBlock = block;
  m_nBlockSize = n;
  return result;
}

tERROR WorkBuffer::Grow(tDWORD n) {
  if (n <= size()) return errOK;
  void* block = nullptr;
  tERROR result;
  if (m_pBlock == nullptr) {
    result = MemAlloc(m_hOwner, &block, n);
    if (HV_FAILED(result)) return result;
    // The copy fits, as n is above kInlineSize here.
    std::memcpy(block, m_aInline, kInlineSize);
  } else {
    result = MemRealloc(m_hOwner, &block, m_pBlock, n);
    if (HV_FAILED(result)) return result;
  }
  m_pBlock = block;
  m_nBlockSize = n;
  return result;
}

void WorkBuffer::Release() {
  if (m_pBlock != nullptr) MemFree(m_hOwner, m_pBlock);
  m_pBlock = nullptr;
  m_nBlockSize = 0;
}

}  // namespace hv
