#include "cli/content_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/testing/kernel_test.h"

namespace hvq {
namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(StreamHasherTest, PiecesOfAnySizeHashAsTheWholeAndFinishStartsAgain) {
  // Beyond two pieces, so that the hasher's thread takes some of it and the caller the rest.
  const std::string data = RandomBytes(2 * StreamHasher::kPiece + 12345, 1);
  StreamHasher h;
  for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 % 70001 + 1)
    h.Add(data.data() + pos, std::min(step, data.size() - pos));
  EXPECT_EQ(h.size(), data.size());
  EXPECT_EQ(h.Finish(), Sha256Of(data.data(), data.size()));
  EXPECT_EQ(h.size(), 0u);
  h.Add("abc", 3);
  EXPECT_EQ(HexSha256(h.Finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Bytes held where they lie (a reader's read-ahead pieces) hash as the same bytes copied, in
// any mix with copied ones, and every reference is let go by the time Finish returns.
TEST(StreamHasherTest, HeldBytesHashAsCopiedOnesAndAreLetGo) {
  constexpr size_t kBlock = size_t{2} << 20;
  const std::string data = RandomBytes(3 * kBlock + 4033, 6);
  struct Case {
    const char* name;
    size_t copied_first;  // bytes given by Add before the held ones
    size_t step;          // held bytes per AddHeld
    size_t copied_at;     // within the held part, one Add of 100 bytes here (0: none)
  };
  const Case cases[] = {
      {"all held, whole blocks", 0, kBlock, 0},
      {"copied first, then held in 16 KiB", StreamHasher::kPiece + 100, 16384, 0},
      {"held, a copy between, held again", 16384, 16384, kBlock + 5 * 16384},
      {"odd steps across blocks", 7, 70001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<const std::string>> blocks;
    for (size_t at = 0; at < data.size(); at += kBlock)
      blocks.push_back(std::make_shared<const std::string>(data.substr(at, kBlock)));
    StreamHasher h;
    h.Add(data.data(), c.copied_first);
    for (size_t at = c.copied_first; at < data.size();) {
      if (c.copied_at != 0 && at == c.copied_at) {
        h.Add(data.data() + at, 100);
        at += 100;
        continue;
      }
      const std::shared_ptr<const std::string>& block = blocks[at / kBlock];
      const size_t in = at % kBlock;
      size_t n = std::min({c.step, block->size() - in, data.size() - at});
      if (c.copied_at > at) n = std::min(n, c.copied_at - at);
      h.AddHeld(block->data() + in, n, block, block->data() + block->size());
      at += n;
    }
    EXPECT_EQ(h.size(), data.size());
    EXPECT_EQ(h.Finish(), Sha256Of(data.data(), data.size()));
    for (const auto& block : blocks) EXPECT_EQ(block.use_count(), 1);
  }
}

// A store's source read through the kernel's native IO in the order of each case, with the
// tap of the reading thread set: the hash is that of the file or none, never another.
class SourceHashTapTest : public hv::testing::KernelTest {
 protected:
  hOBJECT OpenFile(const std::string& path) {
    hOBJECT io = nullptr;
    EXPECT_EQ(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
    EXPECT_EQ(PropSetStr(io, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW), errOK);
    EXPECT_EQ(PropSetDword(io, PROP_OPEN_MODE, OPEN_EXISTING_ONLY), errOK);
    EXPECT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ), errOK);
    EXPECT_EQ(ObjCreateDone(io), errOK);
    return io;
  }
};

struct Read {
  uint64_t pos;
  uint32_t size;
};

TEST_F(SourceHashTapTest, ReadsInOrderGiveTheHashAndAnyOtherOrderNone) {
  constexpr uint32_t kPage = 4096, kChunk = 16384;
  const size_t size = 200 * 1024 + 7;
  const std::string data = RandomBytes(size, 2);
  const std::string path = tmp() + "/source";
  std::ofstream(path, std::ios::binary) << data;

  auto in_order = [&](uint64_t from, uint64_t to) {
    std::vector<Read> reads;
    for (uint64_t p = from; p < to; p += kChunk) reads.push_back({p, kChunk});
    return reads;
  };
  auto join = [](std::vector<Read> a, const std::vector<Read>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;
    uint64_t stored;  // the size the store kept
    bool exact;       // else none
  };
  const std::vector<Case> cases = {
      {"in order", in_order(0, size), size, true},
      // The store's own order: the identifier's first page, the format check's first bytes,
      // then the copy from the start.
      {"page, magic, copy", join({{0, kPage}, {0, 4}}, in_order(0, size)), size, true},
      {"read twice", join(in_order(0, size), in_order(0, size)), size, false},
      {"a gap", join(in_order(0, 5 * kChunk), in_order(6 * kChunk, size)), size, false},
      {"backwards", {{kChunk, kChunk}, {0, kChunk}}, 2 * kChunk, false},
      {"a re-read far in", join(in_order(0, size), {{100000, 10}}), size, false},
      {"stored more than read", in_order(0, 5 * kChunk), 6 * kChunk, false},
      {"read beyond what was stored", in_order(0, size), size - 1, false},
      {"nothing read, nothing stored", {}, 0, true},
  };
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary) << data;
    hOBJECT io = OpenFile(path);
    SourceHashTap tap(io);
    {
      hv::kernel::ScopedContentTap tapped(&tap);
      std::vector<char> buffer(kChunk);
      for (size_t i = 0; i < c.reads.size(); ++i) {
        IoSeekRead(io, nullptr, c.reads[i].pos, buffer.data(), c.reads[i].size);
      }
    }
    ObjClose(io);
    std::optional<SourceHashTap::Digests> got = tap.Finish(c.stored);
    if (c.exact) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->sha256, Sha256Of(data.data(), c.stored)) << c.name;
      EXPECT_EQ(got->xxh3, Xxh3Of(data.data(), c.stored)) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

// A large source that is not in the page cache is read ahead on a thread, and its pieces reach
// the tap held where they lie: the hash is the file's, in the store's own order of reads too.
TEST_F(SourceHashTapTest, ALargeSourceIsHashedFromItsReadAheadPieces) {
  // Counts the reads that came held, and passes every read on.
  class Counting : public hv::kernel::ContentTap {
   public:
    explicit Counting(SourceHashTap* next) : next_(next) {}
    void Read(hOBJECT io, uint64_t pos, const void* data, size_t size) override {
      next_->Read(io, pos, data, size);
    }
    void ReadHeld(hOBJECT io, uint64_t pos, const void* data, size_t size,
                  const hv::kernel::HeldBytes& held) override {
      ++held_reads;
      next_->ReadHeld(io, pos, data, size, held);
    }
    tERROR Writing(hOBJECT, uint64_t, const void*, size_t) override { return errOK; }
    size_t held_reads = 0;

   private:
    SourceHashTap* next_;
  };
  const size_t size = (size_t{13} << 20) + 4033;
  const std::string data = RandomBytes(size, 7);
  const std::string path = tmp() + "/large";
  std::ofstream(path, std::ios::binary) << data;
  // Out of the cache (a file system that keeps its pages, as tmpfs does, reads it without the
  // thread, and nothing comes held).
  auto uncache = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  };
  struct statfs fs {};
  ASSERT_EQ(::statfs(path.c_str(), &fs), 0);
  const bool droppable = fs.f_type != TMPFS_MAGIC;
  for (bool page_first : {false, true}) {
    SCOPED_TRACE(page_first ? "page, magic, copy" : "in order");
    uncache();
    hOBJECT io = OpenFile(path);
    SourceHashTap tap(io);
    Counting counting(&tap);
    {
      hv::kernel::ScopedContentTap tapped(&counting);
      std::vector<char> buffer(16384);
      if (page_first) {
        IoSeekRead(io, nullptr, 0, buffer.data(), 4096);
        IoSeekRead(io, nullptr, 0, buffer.data(), 4);
      }
      for (uint64_t p = 0; p < size; p += buffer.size())
        IoSeekRead(io, nullptr, p, buffer.data(), static_cast<tDWORD>(buffer.size()));
    }
    ObjClose(io);
    if (droppable) {
      EXPECT_GT(counting.held_reads, 0u);
    }
    std::optional<SourceHashTap::Digests> got = tap.Finish(size);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sha256, Sha256Of(data.data(), size));
    EXPECT_EQ(got->xxh3, Xxh3Of(data.data(), size));
  }
}

// A re-read of the first bytes that gives other bytes (the file changed between the
// identifier's read and the copy) leaves no hash: either read could be the one stored.
TEST(SourceHashTapChangeTest, AReReadWithOtherBytesLeavesNone) {
  std::string data = RandomBytes(20000, 4);
  int file = 0;
  hOBJECT io = reinterpret_cast<hOBJECT>(&file);
  SourceHashTap same(io), changed(io);
  same.Read(io, 0, data.data(), 4096);
  changed.Read(io, 0, data.data(), 4096);
  same.Read(io, 0, data.data(), data.size());
  data[4095] ^= 1;
  changed.Read(io, 0, data.data(), data.size());
  EXPECT_TRUE(same.Finish(data.size()));
  EXPECT_FALSE(changed.Finish(data.size()));
}

TEST(Xxh3Test, PiecesHashAsTheWholeAndTheRecordedFormIsCanonical) {
  const std::string data = RandomBytes(300000, 5);
  Xxh3Hasher h;
  for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 7 % 50021 + 1)
    h.Add(data.data() + pos, std::min(step, data.size() - pos));
  EXPECT_EQ(h.Finish(), Xxh3Of(data.data(), data.size()));
  EXPECT_EQ(h.Finish(), Xxh3Of(nullptr, 0));  // Finish started it again
  // XXH3 of no bytes, as xxhsum -H3 prints it: the recorded form is its big-endian bytes.
  EXPECT_EQ(Xxh3Of(nullptr, 0), 0x2d06800538d394c2ull);
  EXPECT_EQ(Xxh3Bytes(0x0102030405060708ull), std::string("\1\2\3\4\5\6\7\10", 8));
  EXPECT_EQ(Xxh3FromBytes(Xxh3Bytes(0x8899aabbccddeeffull)), 0x8899aabbccddeeffull);
  EXPECT_FALSE(Xxh3FromBytes(std::string(7, 'x')));
}

TEST(WriteCheckTapTest, TheLastByteOfTheFirstIoWrittenFromItsStartDecides) {
  const std::string data = RandomBytes(100000, 3);
  const Sha256 right = Sha256Of(data.data(), data.size());
  Sha256 wrong = right;
  wrong[31] ^= 1;
  const Xxh3 fast = Xxh3Of(data.data(), data.size());
  int target = 0, other = 0;
  hOBJECT t = reinterpret_cast<hOBJECT>(&target), o = reinterpret_cast<hOBJECT>(&other);
  // Each check with each kind of recorded checksum: the SHA-256, or the XXH3 where recorded.
  auto make = [&](bool by_xxh3, bool right_one) {
    if (by_xxh3) return std::make_unique<WriteCheckTap>(right_one ? fast : fast ^ 1, data.size());
    return std::make_unique<WriteCheckTap>(right_one ? right : wrong, data.size());
  };
  for (const auto& [by_xxh3, matches] : {std::pair{false, true}, std::pair{false, false},
                                         std::pair{true, true}, std::pair{true, false}}) {
    SCOPED_TRACE(std::string(by_xxh3 ? "XXH3" : "SHA-256") + (matches ? ", right" : ", wrong"));
    std::unique_ptr<WriteCheckTap> tap = make(by_xxh3, matches);
    EXPECT_EQ(tap->Writing(t, 0, data.data(), 60000), errOK);
    EXPECT_EQ(tap->Writing(o, 60000, "x", 1), errOK);  // another file's write is not the content
    EXPECT_FALSE(tap->Done());
    EXPECT_EQ(tap->Writing(t, 60000, data.data() + 60000, data.size() - 60000),
              matches ? errOK : ERR_CORRUPTED);
    ASSERT_TRUE(tap->Done());
    EXPECT_EQ(tap->Matches(), matches);
  }
  // Written out of order, or more than the recorded size: never taken as checked.
  WriteCheckTap unordered(right, data.size());
  unordered.Writing(t, 0, data.data(), 50000);
  unordered.Writing(t, 60000, data.data() + 60000, 40000);
  EXPECT_EQ(unordered.Writing(t, 50000, data.data() + 50000, 10000), errOK);
  EXPECT_FALSE(unordered.Done());
  WriteCheckTap longer(right, data.size());
  longer.Writing(t, 0, data.data(), 99999);
  EXPECT_EQ(longer.Writing(t, 99999, "ab", 2), errOK);
  EXPECT_FALSE(longer.Done());
}

}  // namespace
}  // namespace hvq
