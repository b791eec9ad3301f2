// Page-aligned blocks of memory.
#include "kernel/native/aligned_block.h"

#include <new>

namespace hv::kernel::native {

void FreeAligned::operator()(char* p) const {
  ::operator delete[](p, std::align_val_t(kBlockAlign));
}

AlignedBlock NewAlignedBlock(size_t size) {
  return AlignedBlock(
      static_cast<char*>(::operator new[](size, std::align_val_t(kBlockAlign), std::nothrow)));
}

}  // namespace hv::kernel::native
