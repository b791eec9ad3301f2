// WorkBuffer: the working buffer of the stream enumerator's operations. Paths and names are
// built in 200 bytes of its own; when one needs more, a block of host memory on the owner
// takes the buffer's place, and the block is freed when the buffer goes out of scope.
#pragma once

#include "host/abi/abi.h"

namespace hv {

class WorkBuffer {
 public:
  static constexpr tDWORD kInlineSize = 200;

  explicit WorkBuffer(hOBJECT owner) : m_hOwner(owner) {}
  ~WorkBuffer() { Release(); }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;

  tBYTE* data() { return m_pBlock != nullptr ? static_cast<tBYTE*>(m_pBlock) : m_aInline; }
  char16_t* text() { return reinterpret_cast<char16_t*>(data()); }
  tDWORD size() const { return m_pBlock != nullptr ? m_nBlockSize : kInlineSize; }

  // Makes the buffer at least n bytes long; what it held is not kept. A host failure is
  // returned and the buffer stays as it was.
  tERROR Reserve(tDWORD n);

  // Makes the buffer n bytes long, keeping what it held (the first growth takes a block of
  // host memory, later ones resize it). Does nothing when it is that long already.
  tERROR Grow(tDWORD n);

  // Frees the block, if any; the buffer is its 200 bytes again.
  void Release();

 private:
  hOBJECT m_hOwner;
  void* m_pBlock = nullptr;
  tDWORD m_nBlockSize = 0;
  alignas(8) tBYTE m_aInline[kInlineSize] = {};
};

}  // namespace hv
