// Memory blocks: ownership by objects, freeing at close, refusal of foreign blocks.

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/testing/kernel_test.h"

namespace hv::kernel {
namespace {

using MemoryTest = hv::testing::KernelTest;

// EXPECT rather than ASSERT, since ASSERT cannot return from a function with a result. A failed
// create is recorded, the test goes on, and the caller gets null.
hOBJECT MakeObject(hOBJECT parent) {
  hOBJECT obj = nullptr;
  EXPECT_EQ(ObjCreateQuick(parent, &obj, IID_STRING, 0), errOK);
  return obj;
}

TEST_F(MemoryTest, BlocksOfAClosedObjectAndItsChildrenAreGone) {
  hOBJECT parent = MakeObject(root());
  hOBJECT child = MakeObject(parent);
  void* block = nullptr;
  // Two blocks go to parent and one to child. Each pass overwrites block, so only the objects
  // still know the earlier addresses.
  for (hOBJECT obj : {parent, parent, child}) ASSERT_EQ(MemAlloc(obj, &block, 100), errOK);
  EXPECT_EQ(kernel().LiveBlocks(), 3u);
  // Only parent is closed here, so a count of 0 shows that closing reached child and its block
  // too.
  ASSERT_EQ(ObjClose(parent), errOK);
  EXPECT_EQ(kernel().LiveBlocks(), 0u);
}

TEST_F(MemoryTest, AllocationsAreZeroedUniqueAndResizable) {
  hOBJECT obj = MakeObject(root());
  std::set<void*> seen;
  // All three blocks stay allocated during the loop, so a repeated address could not come from
  // reuse.
  for (int i = 0; i < 3; ++i) {
    void* empty = nullptr;
    ASSERT_EQ(MemAlloc(obj, &empty, 0), errOK);
    EXPECT_NE(empty, nullptr);
    EXPECT_TRUE(seen.insert(empty).second) << "a size of 0 still gives a block of its own";
  }
  void* block = nullptr;
  ASSERT_EQ(MemAlloc(obj, &block, 16), errOK);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(static_cast<unsigned char*>(block)[i], 0);
  std::memcpy(block, "0123456789abcdef", 16);
  void* grown = nullptr;
  // From here on grown replaces block, which may have moved. Only the first 16 bytes are compared,
  // because the growth is not zero-filled.
  ASSERT_EQ(MemRealloc(obj, &grown, block, 1 << 20), errOK);
  EXPECT_EQ(std::memcmp(grown, "0123456789abcdef", 16), 0) << "the content moves along";
  // Three empty blocks and the resized one make 4.
  EXPECT_EQ(kernel().LiveBlocks(), 4u) << "a resize is no new block";
  void* fresh = nullptr;
  ASSERT_EQ(MemRealloc(obj, &fresh, nullptr, 8), errOK) << "a null old block allocates";
  EXPECT_EQ(kernel().LiveBlocks(), 5u);
  EXPECT_EQ(MemFree(obj, grown), errOK);
  // Null returns before the count is touched, so only grown lowers it, from 5 to 4.
  EXPECT_EQ(MemFree(obj, nullptr), errOK);
  EXPECT_EQ(kernel().LiveBlocks(), 4u);
  EXPECT_EQ(ObjClose(obj), errOK);
  EXPECT_EQ(kernel().LiveBlocks(), 0u);
}

TEST_F(MemoryTest, ForeignOrFreedBlocksAreRefused) {
  hOBJECT a = MakeObject(root());
  hOBJECT b = MakeObject(root());
  void* block = nullptr;
  ASSERT_EQ(MemAlloc(a, &block, 32), errOK);
  EXPECT_EQ(MemFree(b, block), ERR_INVALID_PARAMETER) << "not b's";
  // A marker address that is compared but never dereferenced; a write to out on the failing path
  // would replace it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(MemRealloc(b, &out, block, 64), ERR_INVALID_PARAMETER);
  EXPECT_EQ(out, reinterpret_cast<void*>(1)) << "*out unchanged on failure";
  int on_stack = 0;
  // The address is only looked up among a's blocks and refused there, before std::free could see
  // it.
  EXPECT_EQ(MemFree(a, &on_stack), ERR_INVALID_PARAMETER);
  ASSERT_EQ(MemFree(a, block), errOK);
  // Nothing is allocated on a in between, so the address cannot have come back into its set.
  EXPECT_EQ(MemFree(a, block), ERR_INVALID_PARAMETER) << "freed twice";
  EXPECT_EQ(ObjClose(a), errOK);
  EXPECT_EQ(ObjClose(b), errOK);
}

TEST_F(MemoryTest, FailedResizeKeepsTheOldBlock) {
  hOBJECT obj = MakeObject(root());
  void* block = nullptr;
  ASSERT_EQ(MemAlloc(obj, &block, 8), errOK);
  // Seven characters and the terminator fill the 8 bytes exactly, so the string comparison below
  // stays within the block.
  std::memcpy(block, "keepme!", 8);
  // The injected error is returned on entry, before the block is looked up or resized.
  kernel().InjectFault("MemRealloc", 1, ERR_FAILED);
  void* out = block;
  EXPECT_EQ(MemRealloc(obj, &out, block, 4096), ERR_FAILED);
  EXPECT_EQ(out, block);
  EXPECT_STREQ(static_cast<char*>(block), "keepme!");
  EXPECT_EQ(kernel().LiveBlocks(), 1u);
  EXPECT_EQ(ObjClose(obj), errOK);
}

}  // namespace
}  // namespace hv::kernel
