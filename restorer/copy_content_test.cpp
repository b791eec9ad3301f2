// CopyContent between IOs kept in memory: chunking, progress ticks and every way a copy ends.
#include "restorer/copy_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restorer/testing/restorer_test.h"

namespace hv {
namespace {

using hv::testing::MemoryIo;
using hv::testing::NewMemoryIo;

// The i / 251 term matters: i * 7 alone repeats every 256 bytes, which would make all 16 KiB
// chunks alike and hide a chunk written at the wrong place.
std::vector<tBYTE> Pattern(size_t size, tBYTE seed = 1) {
  std::vector<tBYTE> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<tBYTE>(seed + i * 7 + i / 251);
  return bytes;
}

class CopyContentTest : public hv::testing::RestorerTest {
 protected:
  // Counts the progress ticks source sends; the tick numbered fail_at (1-based) is answered
  // with fail_code.
  void WatchTicks(hOBJECT source, int fail_at = 0, tERROR fail_code = ERR_FAILED) {
    // The handler compares after counting, so ticks_ is at least 1 by then and the default fail_at
    // of 0 matches no tick.
    kernel().Subscribe(msgcls_PROCESSING, source,
                       [this, fail_at, fail_code](const hv::kernel::Message& m) {
                         EXPECT_EQ(m.msg_id, msg_PROCESSING_TICK);
                         EXPECT_EQ(m.ctx, nullptr);
                         EXPECT_EQ(m.size, 0u);
                         ++ticks_;
                         return ticks_ == fail_at ? fail_code : errOK;
                       });
  }
  // Runs on across subscriptions, so a test that copies more than once sets it to 0 before each
  // copy.
  int ticks_ = 0;
};

TEST_F(CopyContentTest, CopiesEverySizeInChunksWithOneTickEach) {
  struct Case {
    size_t size;
    tDWORD max_read, max_write;  // 0: the IO moves whole requests
    int ticks;
  };
  // Ticks follow the writes. Reads of at most 3000 split 10000 bytes into 3000, 3000, 3000 and
  // 1000, four ticks; writes of at most 4096 split it into 4096, 4096 and 1808, three ticks.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 0, 0, 1},
      {kCopyChunk, 0, 0, 1},
      {kCopyChunk + 1, 0, 0, 2},
      {3 * kCopyChunk + 17, 0, 0, 4},
      // Short reads and short writes: the copy goes on from where the last write ended.
      {10000, 3000, 0, 4},
      {10000, 0, 4096, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " read " + std::to_string(c.max_read) +
                 " write " + std::to_string(c.max_write));
    const std::vector<tBYTE> data = Pattern(c.size);
    hOBJECT source = NewMemoryIo(root(), data);
    // A destination longer than the source is cut to the source's size.
    hOBJECT destination = NewMemoryIo(root(), Pattern(c.size + 5000, 9));
    ASSERT_NE(source, nullptr);
    ASSERT_NE(destination, nullptr);
    MemoryIo(source).max_read = c.max_read;
    MemoryIo(destination).max_write = c.max_write;
    ticks_ = 0;
    WatchTicks(source);
    EXPECT_EQ(CopyContent(root(), source, destination), errOK);
    EXPECT_EQ(MemoryIo(destination).data, data);
    EXPECT_EQ(ticks_, c.ticks);
    // One SetSize and one flush are due even for the empty source, where no chunk is copied and
    // only SetSize removes the 5000 old bytes.
    EXPECT_EQ(MemoryIo(destination).set_size_calls, 1);
    EXPECT_EQ(MemoryIo(destination).flush_calls, 1);
    ObjClose(source);
    ObjClose(destination);
  }
}

TEST_F(CopyContentTest, AFailingTickStopsTheCopyUnlessItFollowsTheLastChunk) {
  const std::vector<tBYTE> data = Pattern(3 * kCopyChunk);
  const tERROR kCancelled = ERR_ACCESS_DENIED;
  for (int fail_at = 1; fail_at <= 3; ++fail_at) {
    SCOPED_TRACE("tick " + std::to_string(fail_at) + " fails");
    hOBJECT source = NewMemoryIo(root(), data);
    hOBJECT destination = NewMemoryIo(root(), {});
    ticks_ = 0;
    WatchTicks(source, fail_at, kCancelled);
    tERROR result = CopyContent(root(), source, destination);
    EXPECT_EQ(ticks_, fail_at) << "no chunk is copied after a failing tick";
    // By the third tick all three chunks are written, so the position equals the size and the
    // failing answer no longer counts.
    if (fail_at == 3) {
      EXPECT_EQ(result, errOK);
      EXPECT_EQ(MemoryIo(destination).data, data);
      EXPECT_EQ(MemoryIo(destination).flush_calls, 1);
    } else {
      EXPECT_EQ(result, kCancelled);
      // The chunk whose tick failed is already written: a failure at tick 2 leaves 2 * 16384 =
      // 32768 bytes.
      EXPECT_EQ(MemoryIo(destination).data.size(), fail_at * size_t{kCopyChunk});
      EXPECT_EQ(MemoryIo(destination).set_size_calls, 0);
      EXPECT_EQ(MemoryIo(destination).flush_calls, 0);
    }
    ObjClose(source);
    ObjClose(destination);
  }
}

// The buffer is a block of the owner's heap, where the kernel accounts for it and its fault
// sweep reaches it, and it lives only as long as the copy.
TEST_F(CopyContentTest, TheBufferIsABlockOfTheOwnersHeapForTheCopyOnly) {
  hOBJECT source = NewMemoryIo(root(), Pattern(3 * kCopyChunk));
  hOBJECT destination = NewMemoryIo(root(), {});
  // Counted once both IOs exist, so that their own blocks are part of the base line.
  const size_t blocks = kernel().LiveBlocks();
  std::vector<size_t> during;
  kernel().Subscribe(msgcls_PROCESSING, source, [&](const hv::kernel::Message&) {
    during.push_back(kernel().LiveBlocks());
    return errOK;
  });
  EXPECT_EQ(CopyContent(root(), source, destination), errOK);
  // Three chunks give three ticks, and at each of them exactly one block more than before is
  // alive.
  EXPECT_EQ(during, std::vector<size_t>(3, blocks + 1));
  EXPECT_EQ(kernel().LiveBlocks(), blocks);
  EXPECT_EQ(MemoryIo(destination).data, Pattern(3 * kCopyChunk));
  EXPECT_EQ(CopyContent(nullptr, source, destination), ERR_INVALID_PARAMETER);
  ObjClose(source);
  ObjClose(destination);
}

TEST_F(CopyContentTest, ASourceThatDisagreesWithItsSizeFails) {
  struct Case {
    size_t data;
    tQWORD reported;
  };
  // The copy ends at the position the data allows, and only an exact match with the reported size
  // completes it. 20000 bytes reported as 10000 end at 20000, and the last case overshoots by a
  // single byte.
  const Case cases[] = {{10000, 20000}, {20000, 10000}, {0, 1}, {kCopyChunk, kCopyChunk - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("data " + std::to_string(c.data) + " size " + std::to_string(c.reported));
    hOBJECT source = NewMemoryIo(root(), Pattern(c.data));
    hOBJECT destination = NewMemoryIo(root(), {});
    MemoryIo(source).reported_size = c.reported;
    EXPECT_EQ(CopyContent(root(), source, destination), ERR_FAILED);
    EXPECT_EQ(MemoryIo(destination).set_size_calls, 0);
    EXPECT_EQ(MemoryIo(destination).flush_calls, 0) << "an incomplete copy is never flushed";
    ObjClose(source);
    ObjClose(destination);
  }
}

TEST_F(CopyContentTest, FailuresOfTheIOsAreReturned) {
  struct Case {
    const char* op;
    uint64_t nth;
    // Follows from the chunks finished before the fault: the second read fails after 16384 bytes,
    // the third write after 32768, and SetSize and Flush run only when all 32868 are there.
    size_t written;        // bytes in the destination afterwards
    bool destination_set;  // SetSize ran
  };
  const size_t size = 2 * kCopyChunk + 100;
  const Case cases[] = {
      {"GetSize", 1, 0, false},           {"MemAlloc", 1, 0, false},  // the buffer
      {"SeekRead", 2, kCopyChunk, false}, {"SeekWrite", 3, 2 * kCopyChunk, false},
      {"SetSize", 1, size, true},         {"Flush", 1, size, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    hOBJECT source = NewMemoryIo(root(), Pattern(size));
    hOBJECT destination = NewMemoryIo(root(), {});
    // Armed after both IOs are made, so that making them cannot use up the fault, and cleared
    // before the checks.
    kernel().InjectFault(c.op, c.nth, ERR_BAD_MODE);
    EXPECT_EQ(CopyContent(root(), source, destination), ERR_BAD_MODE);
    kernel().ClearFaults();
    EXPECT_EQ(MemoryIo(destination).data.size(), c.written);
    // Holds for the Flush case as well: the injected failure is returned without the IO counting a
    // flush.
    EXPECT_EQ(MemoryIo(destination).flush_calls, 0);
    if (!c.destination_set) {
      EXPECT_EQ(MemoryIo(destination).set_size_calls, 0);
    }
    // With nothing written, it must also be true that no write was tried, which the size of the
    // data alone would not show.
    if (c.written == 0) {
      EXPECT_EQ(MemoryIo(destination).write_calls, 0) << "the destination is left untouched";
    }
    ObjClose(source);
    ObjClose(destination);
  }
}

}  // namespace
}  // namespace hv
