// Page-aligned blocks of memory: what direct IO needs, and what a large copy runs fastest from.
//
// A block of a whole number of huge pages (2 MiB) starts at a huge-page boundary and is
// asked to be backed by huge pages. The direct writer's and the prefetcher's blocks are
// copied into and out of for every byte of a large store or restore, and each direct write
// pins every page of its block: with 4 KiB pages that is 512 pages to pin, and as many TLB
// entries to miss, per 2 MiB. A restore of a cached 1 GiB container took a median 0.27 s of
// CPU and 0.45 s against 0.33 s and 0.76 s with small pages; a store 1.15 s of CPU against
// 1.20 s. Where the system has no huge pages to give, the block has small ones, as before.
#pragma once

#include <cstddef>
#include <memory>

namespace hv::kernel::native {

constexpr size_t kBlockAlign = 4096;
constexpr size_t kHugePage = size_t{2} << 20;

struct FreeAligned {
  size_t align = kBlockAlign;  // what the block was allocated with
  void operator()(char* p) const;
};
using AlignedBlock = std::unique_ptr<char, FreeAligned>;

// A block of size bytes at a page boundary (a huge-page boundary when size is a multiple of
// kHugePage); null when there is no memory.
AlignedBlock NewAlignedBlock(size_t size);

}  // namespace hv::kernel::native
