// The data path of a sole writer: direct writes of large sequential runs (file blocks
// assembled from the caller's pieces), their fallback to the page cache, and how their
// failures reach the caller.
#include "kernel/native/native_buffer.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"
#include "platform/win32.h"

namespace hv::kernel::native {
namespace {

using platform::File;

constexpr uint64_t kNever = UINT64_MAX;

// One step of a writer's script.
struct Op {
  enum Kind { kWrite, kSetSize, kDrain, kRead } kind;
  uint64_t at;
  size_t size;
};

// A container's life in writes: data from offset 64 in pieces, its property region behind it,
// the header at 0, a flush; then the header and the property region written again, the data
// grown over the property region, read back in the middle, and shrunk.
std::vector<Op> ContainerScript(size_t data, size_t piece) {
  std::vector<Op> ops;
  auto data_run = [&](uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to; at += piece)
      ops.push_back({Op::kWrite, 64 + at, static_cast<size_t>(std::min<uint64_t>(piece, to - at))});
  };
  data_run(0, data);
  ops.push_back({Op::kWrite, 64 + data, 307});  // the property region
  ops.push_back({Op::kWrite, 0, 64});           // the header
  ops.push_back({Op::kDrain, 0, 0});
  ops.push_back({Op::kWrite, 64 + data, 444});  // both written again, the region larger
  ops.push_back({Op::kWrite, 0, 64});
  ops.push_back({Op::kDrain, 0, 0});
  const size_t grown = data + 70 * 1024 + 5;  // appends: the data grows over the region
  data_run(data, grown);
  ops.push_back({Op::kRead, 64 + data / 2, 9000});
  const size_t longest = grown + 200 * 1024 + 1;
  data_run(grown, longest);  // appends after a read, over the page it left unfinished
  ops.push_back({Op::kWrite, 64 + longest, 553});
  ops.push_back({Op::kWrite, 0, 64});
  ops.push_back({Op::kDrain, 0, 0});
  const size_t shrunk = longest - 70000;
  ops.push_back({Op::kSetSize, 64 + shrunk, 0});
  ops.push_back({Op::kWrite, 64 + shrunk, 300});
  ops.push_back({Op::kWrite, 0, 64});
  return ops;
}

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class DirectWriteTest : public platform::test::TempDirTest {
 protected:
  std::unique_ptr<File> Create(const std::string& name) {
    platform::OpenOptions o;
    o.disposition = platform::Disposition::kCreateNew;
    o.access = platform::kAccessReadWrite;
    std::unique_ptr<File> f;
    EXPECT_EQ(File::Open(Path(name), platform::PathKind::kFileName, o, &f), ERROR_SUCCESS);
    return f;
  }

  // Runs the script on a new file through BufferedData with the given direct tuning, and
  // checks every read and the size against a model of the data; returns the file's bytes.
  std::string Run(const std::string& name, const std::vector<Op>& ops, uint64_t from, size_t block,
                  uint64_t* direct_bytes) {
    std::unique_ptr<File> f = Create(name);
    if (!f) return {};
    BufferedData data;
    data.SetDirect(from, block);
    data.Attach(f.get(), /*sole_writer=*/true, BufferedData::ReadAhead::kSequential);
    data.SetKnownSize(0);
    std::string model;
    uint32_t seed = 1;
    for (const Op& op : ops) {
      switch (op.kind) {
        case Op::kWrite: {
          std::string bytes = Bytes(op.size, seed++);
          EXPECT_EQ(data.Write(op.at, bytes.data(), bytes.size()), ERROR_SUCCESS);
          if (model.size() < op.at + op.size) model.resize(op.at + op.size, '\0');
          model.replace(op.at, op.size, bytes);
          break;
        }
        case Op::kSetSize:
          EXPECT_EQ(data.SetSize(op.at), ERROR_SUCCESS);
          model.resize(op.at, '\0');
          break;
        case Op::kDrain:
          // After a drain the file holds every write made so far.
          EXPECT_EQ(data.Drain(), ERROR_SUCCESS);
          EXPECT_TRUE(ReadFile(Path(name)) == model) << "file differs after a drain";
          break;
        case Op::kRead: {
          std::string got(op.size, '\0');
          size_t n = 0;
          EXPECT_EQ(data.Read(op.at, got.data(), got.size(), &n), ERROR_SUCCESS);
          got.resize(n);
          EXPECT_EQ(got, model.substr(std::min<uint64_t>(op.at, model.size()), op.size))
              << "read at " << op.at;
          break;
        }
      }
      uint64_t size = 0;
      EXPECT_EQ(data.GetSize(&size), ERROR_SUCCESS);
      EXPECT_EQ(size, model.size());
    }
    *direct_bytes = data.direct_bytes();
    EXPECT_EQ(data.Detach(), ERROR_SUCCESS);
    EXPECT_EQ(f->Close(), ERROR_SUCCESS);
    std::string on_disk = ReadFile(Path(name));
    EXPECT_EQ(on_disk.size(), model.size());
    EXPECT_TRUE(on_disk == model) << "file differs from the writes made";
    return on_disk;
  }
};

// Every data size and tuning gives, byte for byte, the file that writes through the page
// cache give; the larger ones really go past it.
TEST_F(DirectWriteTest, AssembledBlocksGiveTheBufferedFile) {
  const size_t kSizes[] = {0, 1, 4031, 4032, 4033, 4160, size_t{1} << 20, (size_t{5} << 20) + 3};
  struct Tuning {
    uint64_t from;
    size_t block;
    size_t piece;
  };
  const Tuning kTunings[] = {
      {1, 4096, 16384},
      {1, 65536, 1000},
      {8192, 65536, 16384},
      {BufferedData::kDirectFrom / 4, BufferedData::kDirectBlock / 8, 16384}};
  for (size_t size : kSizes) {
    for (const Tuning& t : kTunings) {
      SCOPED_TRACE("data size " + std::to_string(size) + ", from " + std::to_string(t.from) +
                   ", block " + std::to_string(t.block) + ", piece " + std::to_string(t.piece));
      const std::vector<Op> ops = ContainerScript(size, t.piece);
      uint64_t direct = 0, buffered_direct = 0;
      const std::string a = Run("direct", ops, t.from, t.block, &direct);
      const std::string b = Run("buffered", ops, kNever, t.block, &buffered_direct);
      EXPECT_TRUE(a == b);
      EXPECT_EQ(buffered_direct, 0u);
      // The grown data passes a page boundary after the run was proved large.
      if (t.from <= 8192 || size >= (size_t{5} << 20)) {
        EXPECT_GT(direct, 0u);
      }
      std::filesystem::remove(Path("direct"));
      std::filesystem::remove(Path("buffered"));
    }
  }
}

// ---- Faults injected at the direct descriptor ----

std::atomic<int> g_open_errno{0};        // fail opens with O_DIRECT with this
std::atomic<int> g_write_errno{0};       // fail direct writes with this ...
std::atomic<int> g_write_after{0};       // ... after this many succeeded
std::atomic<int> g_write_times{0};       // ... this many times (-1: every time)
std::atomic<bool> g_write_short{false};  // the first direct write writes half of it

bool IsDirect(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0;
}

void InstallFaults() {
  static int (*real_open)(const char*, int, mode_t) = platform::syscalls().open;
  static ssize_t (*real_pwrite)(int, const void*, size_t, off_t) = platform::syscalls().pwrite;
  platform::syscalls().open = [](const char* path, int flags, mode_t mode) -> int {
    if ((flags & O_DIRECT) != 0 && g_open_errno != 0) {
      errno = g_open_errno;
      return -1;
    }
    return real_open(path, flags, mode);
  };
  platform::syscalls().pwrite = [](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
    if (!IsDirect(fd)) return real_pwrite(fd, buf, n, off);
    if (g_write_short.exchange(false) && n > 4096) return real_pwrite(fd, buf, n / 2, off);
    if (g_write_errno != 0 && g_write_after.fetch_sub(1) <= 0) {
      int left = g_write_times.load();
      while (left > 0 && !g_write_times.compare_exchange_weak(left, left - 1)) {
      }
      if (left != 0) {
        errno = g_write_errno;
        return -1;
      }
    }
    return real_pwrite(fd, buf, n, off);
  };
}

class DirectFaultTest : public DirectWriteTest {
 protected:
  void SetUp() override {
    DirectWriteTest::SetUp();
    g_open_errno = g_write_errno = g_write_after = g_write_times = 0;
    g_write_short = false;
    InstallFaults();
  }
};

// A file system that refuses direct IO, at the open or at the first write, gets the same
// file through the page cache, without a failure anywhere.
TEST_F(DirectFaultTest, RefusedDirectIoFallsBackSilently) {
  const std::vector<Op> ops = ContainerScript((size_t{2} << 20) + 77, 16384);
  for (bool at_open : {true, false}) {
    SCOPED_TRACE(at_open ? "EINVAL at the open" : "EINVAL at the first write");
    g_open_errno = at_open ? EINVAL : 0;
    g_write_errno = at_open ? 0 : EINVAL;
    g_write_after = 0;
    g_write_times = -1;
    uint64_t direct = 1;
    Run(at_open ? "a" : "b", ops, 8192, 65536, &direct);
    EXPECT_EQ(direct, 0u);
  }
}

// A short direct write is continued; a failing one is reported, and what it held is written
// by a later call once the disk takes it again.
TEST_F(DirectFaultTest, ShortAndFailedDirectWrites) {
  const std::vector<Op> ops = ContainerScript(size_t{1} << 20, 16384);
  g_write_short = true;
  uint64_t direct = 0;
  Run("short", ops, 8192, 65536, &direct);
  EXPECT_GT(direct, 0u);
  EXPECT_FALSE(g_write_short);  // the short write happened

  // Every direct write fails from the third on: the failure reaches a Write or the Drain.
  for (int err : {ENOSPC, EIO}) {
    SCOPED_TRACE("errno " + std::to_string(err));
    std::unique_ptr<File> f = Create("fail" + std::to_string(err));
    ASSERT_TRUE(f);
    BufferedData data;
    data.SetDirect(8192, 65536);
    data.Attach(f.get(), true, BufferedData::ReadAhead::kSequential);
    g_write_errno = err;
    g_write_after = 2;
    g_write_times = -1;
    const std::string bytes = Bytes(size_t{1} << 20, 7);
    DWORD first = ERROR_SUCCESS;
    size_t at = 0;
    for (; at < bytes.size() && first == ERROR_SUCCESS; at += 16384)
      first = data.Write(at, bytes.data() + at, 16384);
    if (first == ERROR_SUCCESS) first = data.Drain();
    EXPECT_EQ(first, static_cast<DWORD>(err == ENOSPC ? ERROR_DISK_FULL : ERROR_IO_DEVICE));
    EXPECT_NE(data.Drain(), static_cast<DWORD>(ERROR_SUCCESS));   // still failing: still held
    EXPECT_NE(data.Detach(), static_cast<DWORD>(ERROR_SUCCESS));  // the close reports it too
    EXPECT_EQ(f->Close(), ERROR_SUCCESS);
  }
}

// A block written on the thread that fails is reported by the next call that waits for it,
// whichever that is, and nothing the caller wrote is lost: with the disk back, the file is
// whole.
TEST_F(DirectFaultTest, WriteBehindFailureSurfacesAndIsWrittenAgain) {
  enum Surface { kNextBlock, kDrain, kRead, kSetSize, kWriteElsewhere };
  const char* names[] = {"next block", "drain", "read", "set size", "write elsewhere"};
  for (Surface where : {kNextBlock, kDrain, kRead, kSetSize, kWriteElsewhere}) {
    SCOPED_TRACE(names[where]);
    const std::string name = "f" + std::to_string(where);
    std::unique_ptr<File> f = Create(name);
    ASSERT_TRUE(f);
    BufferedData data;
    data.SetDirect(4096, 65536);
    data.Attach(f.get(), true, BufferedData::ReadAhead::kSequential);
    std::string model = Bytes(300000, 3);
    // The first direct block (on the thread, written once the writes reach 69632) fails
    // once; the second block is not full at 100000.
    g_write_errno = EIO;
    g_write_after = 0;
    g_write_times = 1;
    size_t at = 0;
    for (; at < 100000; at += 1000)
      ASSERT_EQ(data.Write(at, model.data() + at, 1000), ERROR_SUCCESS);
    DWORD e = ERROR_SUCCESS;
    switch (where) {
      case kNextBlock:
        for (; at < model.size() && e == ERROR_SUCCESS; at += 1000)
          e = data.Write(at, model.data() + at, 1000);
        if (e != ERROR_SUCCESS) at -= 1000;  // not taken
        break;
      case kDrain: e = data.Drain(); break;
      case kRead: {
        char c;
        size_t n;
        e = data.Read(0, &c, 1, &n);
        break;
      }
      case kSetSize: e = data.SetSize(at); break;
      case kWriteElsewhere: e = data.Write(0, "hv", 2); break;
    }
    EXPECT_EQ(e, static_cast<DWORD>(ERROR_IO_DEVICE)) << "the thread's failure, reported";
    for (; at < model.size(); at += 1000)
      ASSERT_EQ(data.Write(at, model.data() + at, 1000), ERROR_SUCCESS);
    if (where == kWriteElsewhere) {
      ASSERT_EQ(data.Write(0, "hv", 2), ERROR_SUCCESS);
    }
    EXPECT_EQ(data.Detach(), ERROR_SUCCESS);
    EXPECT_EQ(f->Close(), ERROR_SUCCESS);
    if (where == kWriteElsewhere) model.replace(0, 2, "hv");
    const std::string got = ReadFile(Path(name));
    EXPECT_EQ(got.size(), model.size());
    EXPECT_TRUE(got == model);
  }
}

// ---- A large reader's read-ahead on a thread ----

std::atomic<int> g_read_fail_at{-1};  // the pread that fails once with EIO (-1: none)

class PrefetchTest : public DirectWriteTest {
 protected:
  void SetUp() override {
    DirectWriteTest::SetUp();
    g_read_fail_at = -1;
    static ssize_t (*real_pread)(int, void*, size_t, off_t) = platform::syscalls().pread;
    platform::syscalls().pread = [](int fd, void* buf, size_t n, off_t off) -> ssize_t {
      if (g_read_fail_at.fetch_sub(1) == 0) {
        errno = EIO;
        return -1;
      }
      return real_pread(fd, buf, n, off);
    };
  }
  // Reads all of content through data in 16 KiB reads from 0, each checked against it, and
  // calls after(at, count) after each.
  template <typename After>
  void ReadThrough(BufferedData& data, const std::string& content, After&& after) {
    std::string buf(16384, '\0');
    for (uint64_t at = 0; at < content.size();) {
      size_t r = 0;
      ASSERT_EQ(data.Read(at, buf.data(), buf.size(), &r), ERROR_SUCCESS);
      ASSERT_GT(r, 0u);
      ASSERT_TRUE(buf.compare(0, r, content, at, r) == 0) << at;
      after(at, r);
      at += r;
    }
  }
  std::unique_ptr<File> OpenToRead(const std::string& name) {
    platform::OpenOptions o;
    std::unique_ptr<File> f;
    EXPECT_EQ(File::Open(Path(name), platform::PathKind::kFileName, o, &f), ERROR_SUCCESS);
    return f;
  }
};

// Sequential reads of odd sizes, a jump back and on again, and reads at and past the end give
// the file's bytes, whatever the size of the file against the pieces read ahead.
TEST_F(PrefetchTest, ReadsAheadGiveTheFile) {
  const size_t kPiece = BufferedData::kPrefetchPiece;
  for (size_t size : {size_t{BufferedData::kSpareFrom}, size_t{BufferedData::kSpareFrom} + 1,
                      size_t{BufferedData::kSpareFrom} + 3 * kPiece / 2 + 4033}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string content = Bytes(size, static_cast<uint32_t>(size));
    WriteFile(Path("src"), content);
    std::unique_ptr<File> f = OpenToRead("src");
    ASSERT_TRUE(f);
    BufferedData data;
    data.Attach(f.get(), /*sole_writer=*/false, BufferedData::ReadAhead::kFromFirst);
    std::string got;
    auto read = [&](uint64_t at, size_t n) {
      std::string piece(n, '\0');
      size_t r = 0;
      EXPECT_EQ(data.Read(at, piece.data(), n, &r), ERROR_SUCCESS);
      piece.resize(r);
      EXPECT_TRUE(piece == content.substr(std::min<uint64_t>(at, size), n)) << "at " << at;
      return r;
    };
    uint64_t at = 0;
    for (size_t n = 1000; at < 3 * BufferedData::kPrefetchFrom; n = n == 1000 ? 16384 : 1000)
      at += read(at, n);
    read(100, 5000);  // back, before what was read ahead
    for (at = 5100; at < size;) at += read(at, 16384 + 17);
    EXPECT_EQ(read(size, 10), 0u);
    EXPECT_EQ(read(size + 5, 10), 0u);
    EXPECT_TRUE(data.prefetching());
    data.Detach();
  }
}

// Reads served from a piece read ahead are held there on request: the bytes stay as they were
// read while the reference lives, however far the reads go on meanwhile. Holders that keep
// every piece use them all up: the reads go on without reading ahead, and give the file.
TEST_F(PrefetchTest, HeldReadsStayAsTheyWereRead) {
  const size_t kPiece = BufferedData::kPrefetchPiece;
  const size_t size = BufferedData::kSpareFrom + 5 * kPiece + 4033;
  const std::string content = Bytes(size, 11);
  WriteFile(Path("src"), content);
  struct Kept {
    uint64_t at;
    size_t size;
    HeldBytes held;
  };
  for (size_t keep : {size_t{0}, size_t{3}, SIZE_MAX}) {
    SCOPED_TRACE("holders keep " + std::to_string(keep));
    std::unique_ptr<File> f = OpenToRead("src");
    ASSERT_TRUE(f);
    BufferedData data;
    data.Attach(f.get(), /*sole_writer=*/false, BufferedData::ReadAhead::kFromFirst);
    std::vector<Kept> kept;
    size_t held_reads = 0, plain_reads = 0;
    ReadThrough(data, content, [&](uint64_t at, size_t r) {
      HeldBytes held;
      if (data.Held(at, r, &held)) {
        ++held_reads;
        ASSERT_EQ(std::memcmp(held.data, content.data() + at, r), 0) << at;
        ASSERT_GE(static_cast<const char*>(held.end) - static_cast<const char*>(held.data),
                  static_cast<ptrdiff_t>(r));
        if (keep != 0) kept.push_back({at, r, held});
        if (kept.size() > keep) kept.erase(kept.begin());
      } else {
        ++plain_reads;
      }
      for (const Kept& k : kept)
        ASSERT_EQ(std::memcmp(k.held.data, content.data() + k.at, k.size), 0) << k.at;
    });
    EXPECT_GT(held_reads, 0u);
    EXPECT_GT(plain_reads, 0u);  // before the read-ahead thread starts, at least
    // A read that spans two pieces, or none, is not held.
    std::string buf(5000, '\0');
    size_t r = 0;
    ASSERT_EQ(data.Read(100, buf.data(), buf.size(), &r), ERROR_SUCCESS);
    HeldBytes none;
    EXPECT_FALSE(data.Held(100, r, &none));
    kept.clear();
    data.Detach();
  }
}

// A reader told to read a cached file for itself does so, and gives the file; once the file's
// pages are out of the cache, the next reader of it reads ahead on the thread again.
TEST_F(PrefetchTest, AWhollyCachedFileIsReadWithoutTheThreadWhenAsked) {
  const size_t size = BufferedData::kSpareFrom + 3 * BufferedData::kPrefetchPiece + 77;
  const std::string content = Bytes(size, 13);
  WriteFile(Path("src"), content);
  auto read_all = [&](bool* threaded) {
    std::unique_ptr<File> f = OpenToRead("src");
    ASSERT_TRUE(f);
    BufferedData data;
    data.Attach(f.get(), /*sole_writer=*/false, BufferedData::ReadAhead::kFromFirst);
    data.SetThreadWhenCached(false);
    ReadThrough(data, content, [](uint64_t, size_t) {});
    *threaded = data.prefetching();
    data.Detach();
  };
  std::unique_ptr<File> f = OpenToRead("src");
  ASSERT_TRUE(f);
  std::vector<bool> cached;
  ASSERT_EQ(f->CachedChunks(BufferedData::kSpareChunk, &cached), ERROR_SUCCESS);
  bool threaded = true;
  if (std::find(cached.begin(), cached.end(), false) == cached.end()) {
    read_all(&threaded);
    EXPECT_FALSE(threaded);
  }
  // Out of the cache (its pages are clean once synced; a file system that keeps them, as
  // tmpfs does, leaves this half untested).
  const int fd = ::open(Path("src").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fdatasync(fd), 0);
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
  ASSERT_EQ(f->CachedChunks(BufferedData::kSpareChunk, &cached), ERROR_SUCCESS);
  if (std::find(cached.begin(), cached.end(), true) == cached.end()) {
    read_all(&threaded);
    EXPECT_TRUE(threaded);
  }
}

// A read ahead that fails is reported by the read that needed it, and the next one reads again.
TEST_F(PrefetchTest, AFailedReadAheadIsReportedAndReadAgain) {
  const std::string content = Bytes(BufferedData::kSpareFrom + 12345, 5);
  WriteFile(Path("src"), content);
  std::unique_ptr<File> f = OpenToRead("src");
  ASSERT_TRUE(f);
  BufferedData data;
  data.Attach(f.get(), false, BufferedData::ReadAhead::kFromFirst);
  std::string buf(16384, '\0');
  uint64_t at = 0;
  size_t r = 0;
  for (; at < 2 * BufferedData::kPrefetchFrom; at += r)
    ASSERT_EQ(data.Read(at, buf.data(), buf.size(), &r), ERROR_SUCCESS);
  ASSERT_TRUE(data.prefetching());
  g_read_fail_at = 1;  // the piece after the next one, read on the thread
  DWORD failed = ERROR_SUCCESS;
  for (; at < content.size() && failed == ERROR_SUCCESS; at += r) {
    failed = data.Read(at, buf.data(), buf.size(), &r);
    if (failed == ERROR_SUCCESS) {
      ASSERT_TRUE(buf.compare(0, r, content, at, r) == 0) << at;
    }
  }
  EXPECT_EQ(failed, static_cast<DWORD>(ERROR_IO_DEVICE));
  at -= r;
  for (; at < content.size(); at += r) {
    ASSERT_EQ(data.Read(at, buf.data(), buf.size(), &r), ERROR_SUCCESS);
    ASSERT_GT(r, 0u);
    ASSERT_TRUE(buf.compare(0, r, content, at, r) == 0) << at;
  }
  data.Detach();
}

}  // namespace
}  // namespace hv::kernel::native
