// The data path of an open native IO (native_io.h) between its callers and the platform
// file: callers hand data over in small pieces (4 KiB, 16 KiB), and a system call per piece
// would cost more than the copy itself, so
//  - sequential writes are gathered in a write-behind buffer and written in large pieces
//    (a short write that ends where the held bytes begin joins them in front);
//  - sequential reads are served from a read-ahead buffer filled in large pieces;
//  - the size of the data is kept here instead of being asked of the file each time.
// Writes are held back, and the size kept, only for a file the IO alone writes (the
// kernel's share table lets no other native IO open a file that one writes); for any other
// file every write goes straight through and every size query asks the file.
//
// What is held back is written at the next write that does not continue it, at a read, a
// size change, Drain (which Flush and close call) and Detach. A failed write of held-back
// bytes is reported by the call that made it, and the bytes stay held: the next call that
// writes them tries again, so they are never dropped behind the caller's back. Only Discard
// (a file that is being deleted) drops them.
//
// Written pieces are left to the kernel's own writeback until the flush: starting each
// full buffer out to the disk at once (sync_file_range) was measured to cost more CPU and
// time than it saved.
//
// Large files pass the page cache without staying in it: a store or a restore of
// gigabytes would otherwise evict what everyone else had cached. A reader that no one
// writes meanwhile (ReadAhead::kFromFirst) of a file of at least kSpareFrom bytes looks,
// once its reads have passed kSpareDecideAt, at which parts of the file are cached, and
// from then on advises the system to drop the pages behind its reads, in the parts that
// were not cached at that look (a file that was cached before stays cached, bar the first
// kSpareDecideAt bytes or so that it had read by then); at the end (Detach) the rest of
// those parts goes too. A writer's bytes are dropped by DropWritten, which the IO calls
// once they are durable (dirty pages cannot be dropped before).
//
// A large sequential reader that no one writes meanwhile (ReadAhead::kFromFirst, a file of
// at least kSpareFrom bytes) reads ahead on a thread of its own once its reads have passed
// kPrefetchFrom (prefetcher.h): the next kPrefetchPiece bytes are read while the caller
// works on the ones before. Where the look at the cache found the file wholly cached, the
// thread has no disk to wait for and costs more than it hides, so it may be left out
// (SetThreadWhenCached).
//
// Large sequential writers write past the page cache: once a sole writer's writes have
// continued each other for kDirectFrom bytes (a store filling a container, a restore
// recreating a file; a small file never gets there, and the page cache is cheaper for it),
// its data from the next page boundary on is assembled into file blocks of kDirectBlock
// bytes and written with O_DIRECT on a thread of its own (direct_writer.h), while the caller
// goes on. A write elsewhere (the container's header at offset 0, a record rewritten) goes
// through the page cache as before; one into what the direct writer holds ends the direct
// run first. A file system that refuses direct writes gets buffered ones, silently. Such a
// write's failure is reported by the next call that waits for it (a write, a read, a size
// change, Drain), never lost.
//
// Reads are coherent with the IO's own writes: a read writes out what is held back first,
// and a write or a size change forgets the read-ahead buffer.
//
// Not thread-safe: the IO calls it with its own mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/native/content_tap.h"
#include "kernel/native/direct_writer.h"
#include "kernel/native/prefetcher.h"
#include "platform/file.h"
#include "platform/win32.h"

namespace hv::kernel::native {

class BufferedData {
 public:
  // Writes are held back up to this many bytes; a write at least this large goes straight
  // to the file. The kernel puts written data into page-cache folios as large as each
  // write, and filling large fresh folios was measured to cost far more system time once
  // the machine's free memory had been churned by other large files: a restore of 1 GiB
  // took 0.44-0.53 s of system time with 64 or 128 KiB writes and 0.95-1.18 s with 256 KiB
  // ones (1 MiB was worse still). Smaller pieces cost more per byte on their own (a store
  // took 0.50-0.57 s with 256 KiB writes, 0.62-0.67 s with 128 KiB, 0.61-0.81 s with
  // 64 KiB), so this is the largest size that stayed clear of the first effect.
  static constexpr size_t kWriteBehind = size_t{128} << 10;
  // A sequential read smaller than this is served from a buffer read ahead this large.
  static constexpr size_t kReadAhead = size_t{256} << 10;
  // A reader of a large file reads ahead on a thread from here on, in pieces this large (two
  // of them: the one read from and the next). Each piece is a hand-over between two threads
  // that often sleep and wake for it: a restore of a cached 1 GiB container took a median
  // 0.47 s of CPU with 2 MiB pieces against 0.54 s with 512 KiB ones, and a store of a
  // cached 1 GiB file 1.01-1.07 s against 1.13-1.21 s, for 3 MiB more of resident memory.
  static constexpr uint64_t kPrefetchFrom = uint64_t{1} << 20;
  static constexpr size_t kPrefetchPiece = size_t{2} << 20;
  // Files at least this large are kept out of the page cache (see the top of the file).
  static constexpr uint64_t kSpareFrom = uint64_t{8} << 20;
  // A reader looks at what is cached once its reads reach this far.
  static constexpr uint64_t kSpareDecideAt = uint64_t{1} << 20;
  // What is cached is told, and dropped, in pieces this large; and dropped once the reads
  // have passed kSpareStep more bytes.
  static constexpr uint64_t kSpareChunk = uint64_t{1} << 20;
  static constexpr uint64_t kSpareStep = uint64_t{8} << 20;

  // A sole writer whose writes have continued each other for this many bytes writes the
  // rest directly, in blocks this large (two of them, one being filled and one in flight).
  // Stores of 1 GiB took about the same time with blocks of 2 and 4 MiB (medians 1.10 s and
  // 1.09 s of five, on a shared machine) and longer with 1 MiB ones (1.46 s); 4 MiB blocks
  // cost 4 MiB more of resident memory.
  static constexpr uint64_t kDirectFrom = uint64_t{8} << 20;
  static constexpr size_t kDirectBlock = size_t{2} << 20;

  BufferedData() = default;
  ~BufferedData();
  BufferedData(const BufferedData&) = delete;
  BufferedData& operator=(const BufferedData&) = delete;

  // How reads are read ahead.
  enum class ReadAhead {
    kNever,
    // Reads that continue the last one, or start in what was read ahead.
    kSequential,
    // The same, and the first read too: a reader of a file that no one else writes meanwhile
    // gets a small file's header and the records after it from one system call. A fill that
    // finds the end of the data marks it, and reads from there return nothing without
    // asking the file again.
    kFromFirst,
  };

  // Serves file from now on (nothing may be held for another file: Detach first).
  // sole_writer: this IO alone writes the file, so writes may be held back and the size
  // kept. read_ahead: which reads may be read ahead; kFromFirst only where no one writes the
  // file while it is attached (the end of the data found by a fill is then kept).
  void Attach(platform::File* file, bool sole_writer, ReadAhead read_ahead);
  // Tells the size of the data, known to the caller (a file its open just made, which is
  // empty), so that neither a read nor a write asks the file for it. Taken only while
  // attached as the sole writer: the size is kept only then.
  void SetKnownSize(uint64_t size);
  // Writes what is held back (as Drain) and lets the file go; the buffers are forgotten
  // in any case. Returns Drain's result.
  DWORD Detach();
  // Drops what is held back without writing it, and lets the file go.
  void Discard();

  // Reads up to count bytes at offset (platform::File::Read), after writing what is held
  // back; *read is what was read, fewer only at the end of the data.
  DWORD Read(uint64_t offset, void* buf, size_t count, size_t* read);
  // Writes count bytes at offset (platform::File::Write), or holds them back. A failure
  // here is of this write, or of held-back bytes written first; this write's bytes are
  // then not taken.
  DWORD Write(uint64_t offset, const void* buf, size_t count);
  // The size of the data, held-back bytes included.
  DWORD GetSize(uint64_t* size);
  // Cuts or grows the data (platform::File::SetSize), after writing what is held back.
  DWORD SetSize(uint64_t size);
  // Writes what is held back. On failure the bytes stay held, to be tried again.
  DWORD Drain();

  // After the data was made durable: advises the system to drop the cached pages of what
  // this IO wrote since the last call, when that spans at least kSpareFrom bytes. Nothing
  // may be held back.
  void DropWritten();

  // Whether the count bytes at offset that the last Read gave lie whole in the read-ahead
  // thread's piece; if so *held gets where, and a reference that keeps them there.
  bool Held(uint64_t offset, size_t count, HeldBytes* held) const;

  // Whether bytes are held back.
  bool pending() const { return held_ != 0 || (direct_ && direct_->active()); }

  // Direct writes from a run of `from` bytes on, in blocks of `block` bytes (a multiple of the
  // page size); from UINT64_MAX: never. Set before the writes they are for (tests use small
  // sizes).
  void SetDirect(uint64_t from, size_t block) {
    direct_from_ = from;
    direct_block_ = block;
  }
  // Bytes written past the page cache since the Attach, and whether the file system refused.
  uint64_t direct_bytes() const { return direct_ ? direct_->direct_bytes() : 0; }
  bool direct_refused() const { return direct_off_ || (direct_ && direct_->refused()); }
  // Whether reads are read ahead on a thread.
  bool prefetching() const { return prefetch_state_ == Prefetch::kOn; }
  // Whether a reader of a file that was wholly in the page cache when its reads began reads
  // ahead on a thread too (the default) or for itself. For itself, a restore of a cached
  // 1 GiB container took a median 0.26 s of CPU against 0.36 s: the thread's hand-overs and
  // its pieces, which the caller copies out of another core's cache, cost more than the
  // overlap saves when there is no disk to wait for (a store of a cached file took the same
  // either way). Set before the reads it is for.
  void SetThreadWhenCached(bool on) { thread_when_cached_ = on; }

 private:
  // A page-aligned block, given back to a small pool of blocks for the next IO.
  struct FreeBlock {
    FreeBlock() : size(0) {}
    explicit FreeBlock(size_t n) : size(n) {}
    size_t size;
    void operator()(char* p) const;
  };
  using Block = std::unique_ptr<char, FreeBlock>;
  static Block NewBlock(size_t size);

  // Makes the write-behind buffer hold need bytes (at most kWriteBehind).
  bool Reserve(size_t need);
  // Writes what the write-behind buffer holds.
  DWORD DrainHeld();
  // A write through the write-behind buffer, or straight to the file.
  DWORD WriteBuffered(uint64_t offset, const void* buf, size_t count);
  // A write that continues the direct writer.
  DWORD WriteDirect(uint64_t offset, const void* buf, size_t count);
  // Writes everything the direct writer holds and ends its run.
  DWORD EndDirect();
  void ForgetReadAhead() {
    ahead_len_ = 0;
    end_seen_ = UINT64_MAX;
  }
  // Where the data ends as far as this IO knows (UINT64_MAX when it does not); only after
  // Drain.
  uint64_t KnownEnd() const;

  // A reader's care for the page cache (see the top of the file), after a read of bytes
  // [begin, end) (a fill included); and its last step, when the reader lets the file go.
  void SpareRead(uint64_t begin, uint64_t end);
  void DropBehind(uint64_t to);
  void FinishSparing();

  platform::File* file_ = nullptr;
  bool sole_writer_ = false;
  ReadAhead read_ahead_ = ReadAhead::kNever;

  // The size of the data when known (only for a sole writer).
  bool size_known_ = false;
  uint64_t size_ = 0;

  // Held-back writes: held_ bytes for file offset held_at_.
  Block write_;
  size_t write_cap_ = 0;
  size_t held_ = 0;
  uint64_t held_at_ = 0;

  // Direct writes: the writer (made at the first run that gets large enough), the run of
  // writes that continued each other [run_start_, run_end_), and whether direct writes were
  // refused for this file (no second run tries again).
  std::unique_ptr<DirectWriter> direct_;
  uint64_t run_start_ = 0;
  uint64_t run_end_ = UINT64_MAX;
  bool direct_off_ = false;
  uint64_t direct_from_ = kDirectFrom;
  size_t direct_block_ = kDirectBlock;

  // A reader's fill: from the prefetcher when it is on (decided once, at kPrefetchFrom),
  // else into ahead_.
  DWORD Fill(uint64_t at, size_t* got);
  enum class Prefetch { kUndecided, kOn, kOff };
  Prefetch prefetch_state_ = Prefetch::kUndecided;
  bool thread_when_cached_ = true;
  // Whether the look at the cache found every part of the file cached.
  bool WhollyCached() const;
  std::unique_ptr<Prefetcher> prefetch_;

  // Read-ahead: ahead_len_ bytes of file offset ahead_at_ at ahead_data_ (in ahead_, or in the
  // prefetcher's piece: ahead_piece_); the end of the last read.
  Block ahead_;
  const char* ahead_data_ = nullptr;
  bool ahead_piece_ = false;
  size_t ahead_len_ = 0;
  uint64_t ahead_at_ = 0;
  uint64_t last_read_end_ = UINT64_MAX;
  // The end of the data as a fill found it (kFromFirst only), else UINT64_MAX.
  uint64_t end_seen_ = UINT64_MAX;

  // Sparing the page cache: not looked at yet, on (cached_before_ tells per kSpareChunk
  // whether it was cached at the look; reads before spare_done_ are dealt with), or off.
  enum class Spare { kUndecided, kOn, kOff };
  Spare spare_ = Spare::kUndecided;
  std::vector<bool> cached_before_;
  uint64_t spare_done_ = 0;
  // The bytes written since the last DropWritten: [written_lo_, written_hi_).
  uint64_t written_lo_ = UINT64_MAX;
  uint64_t written_hi_ = 0;
};

}  // namespace hv::kernel::native
