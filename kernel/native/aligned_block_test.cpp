// Aligned blocks: where they start, which ones ask for huge pages, and that a refusal of
// the advice leaves a block that works.
#include "kernel/native/aligned_block.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/syscalls.h"

namespace hv::kernel::native {
namespace {

struct Advice {
  void* addr;
  size_t length;
  int advice;
};
std::vector<Advice> g_advised;
bool g_refuse = false;

int RecordAdvice(void* addr, size_t length, int advice) {
  g_advised.push_back({addr, length, advice});
  if (!g_refuse) return 0;
  errno = EINVAL;
  return -1;
}

TEST(AlignedBlockTest, HugeBlocksStartAtHugePagesAndAskForThem) {
  struct Case {
    size_t size;
    bool huge;
  };
  const Case cases[] = {
      {4096, false},     {64 << 10, false},         {kHugePage - 4096, false},
      {kHugePage, true}, {kHugePage + 4096, false}, {2 * kHugePage, true},
  };
  for (bool refuse : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "size " << c.size << (refuse ? ", advice refused" : ""));
      g_advised.clear();
      g_refuse = refuse;
      platform::syscalls().madvise = RecordAdvice;
      AlignedBlock block = NewAlignedBlock(c.size);
      platform::ResetSyscalls();
      ASSERT_NE(block, nullptr);
      const auto at = reinterpret_cast<uintptr_t>(block.get());
      EXPECT_EQ(at % (c.huge ? kHugePage : kBlockAlign), 0u);
      if (c.huge) {
        ASSERT_EQ(g_advised.size(), 1u);
        EXPECT_EQ(g_advised[0].addr, block.get());
        EXPECT_EQ(g_advised[0].length, c.size);
        EXPECT_EQ(g_advised[0].advice, MADV_HUGEPAGE);
      } else {
        EXPECT_TRUE(g_advised.empty());
      }
      // The whole block is there to be written and read back.
      std::memset(block.get(), 0x5A, c.size);
      EXPECT_EQ(block.get()[0], 0x5A);
      EXPECT_EQ(block.get()[c.size - 1], 0x5A);
    }
  }
}

}  // namespace
}  // namespace hv::kernel::native
