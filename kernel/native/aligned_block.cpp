// Page-aligned blocks of memory.
#include "kernel/native/aligned_block.h"

#include <sys/mman.h>

#include <new>

#include "platform/syscalls.h"

namespace hv::kernel::native {

void FreeAligned::operator()(char* p) const { ::operator delete[](p, std::align_val_t(align)); }

AlignedBlock NewAlignedBlock(size_t size) {
  const bool huge = size != 0 && size % kHugePage == 0;
  const size_t align = huge ? kHugePage : kBlockAlign;
  char* p = static_cast<char*>(::operator new[](size, std::align_val_t(align), std::nothrow));
  // Advice only: refused (no huge pages here), the block has small pages.
  if (p != nullptr && huge) platform::syscalls().madvise(p, size, MADV_HUGEPAGE);
  return AlignedBlock(p, FreeAligned{align});
}

}  // namespace hv::kernel::native
