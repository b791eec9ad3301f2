// Page-aligned blocks of memory: what direct IO needs, and what a large copy runs fastest from.
#pragma once

#include <cstddef>
#include <memory>

namespace hv::kernel::native {

constexpr size_t kBlockAlign = 4096;

struct FreeAligned {
  void operator()(char* p) const;
};
using AlignedBlock = std::unique_ptr<char, FreeAligned>;

// A block of size bytes at a page boundary; null when there is no memory.
AlignedBlock NewAlignedBlock(size_t size);

}  // namespace hv::kernel::native
