// DirectWriter: the data of a large sequential writer, written past the page cache.
//
// A store that fills a container, or a restore that recreates a file, writes gigabytes in
// order. Through the page cache the system copies every byte into it, writes it back later
// and keeps it there, evicting what others had cached; written with O_DIRECT the bytes go
// from our buffer to the disk. Such writes must start at a page boundary, be whole pages and
// come from page-aligned memory, so the caller's pieces (16 KiB, at offsets that the
// container's 64-byte header shifts off the pages) are assembled here into file blocks:
// block i holds file bytes [begin + i * block, begin + (i + 1) * block), whatever part of the
// caller's data they are.
//
// The writer covers one run of the file from a page boundary on, and always ends at end():
// Append continues it. A full block goes to a thread of its own, which writes it while the
// caller fills the next one (two blocks in all, so memory stays the same whatever the size
// of the file); the caller waits only when the thread is still at the block before. What is
// not a whole block yet is written by Finish: its whole pages directly, the unaligned tail
// through the page cache (the tail is kept, so that appends after a Flush continue the same
// page and the next direct write carries it again).
//
// Failures. A failed block write is reported by the next call that waits for the thread
// (Append when it needs the thread, Wait, Finish), and the block stays held: the next such
// call writes it again, on the caller's thread, before anything else, so a later write of
// the same bytes never lands before it. A file system that refuses direct writes (EINVAL at
// the open or at a write) is not a failure: the writer says so once it is asked to start
// (Start returns false) or, refused at a write, writes that block and every later one through
// the page cache. Durability is the caller's: the file's Flush (fdatasync) covers both kinds
// of write.
//
// Coherence with the caller's other writes is the caller's: while the writer covers
// [begin(), end()), nothing else may write there (a write that overlaps it ends the writer
// first: Finish), and nothing else may touch the file while a block is in flight (Wait first).
// Not thread-safe itself: its owner calls it under the IO's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/native/aligned_block.h"
#include "platform/file.h"
#include "platform/win32.h"

namespace hv::kernel::native {

class DirectWriter {
 public:
  explicit DirectWriter(size_t block_size);
  ~DirectWriter();  // Abandon()
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;

  // Starts covering file at at (a multiple of the page size), nothing written yet. False
  // when the file cannot be written directly (OpenDirect refused) or there is no memory:
  // the caller goes on through the page cache. Not active before.
  bool Start(platform::File* file, uint64_t at);
  bool active() const { return file_ != nullptr; }
  // [begin(), end()): what the writer holds or has in flight and not yet written, or kept.
  uint64_t begin() const { return job_state_ != Job::kNone ? job_at_ : at_; }
  uint64_t end() const { return at_ + len_; }

  // Takes count bytes at end(); *took is how many were taken before a failure (all on
  // success).
  DWORD Append(const void* buf, size_t count, size_t* took);
  // Waits for the block in flight and reports its failure; a block whose write failed is
  // written again by the next call.
  DWORD Wait();
  // Waits, then writes what is held: whole pages directly, the tail through the page cache.
  // keep: the tail stays held, and appends go on; else the writer stops (not active). On
  // failure nothing is dropped and the writer stays active.
  DWORD Finish(bool keep);
  // Waits for the thread and drops everything held, written or not; stops the writer.
  void Abandon();

  // Bytes written directly so far (for tests and counters).
  uint64_t direct_bytes() const { return direct_bytes_; }
  // Whether the file system refused a direct write (the rest went through the page cache).
  bool refused() const { return refused_; }

 private:
  // Writes [at, at + len) of block (len a multiple of the page size) to file_, directly
  // unless refused. Runs on either thread.
  DWORD WriteBlock(const char* block, uint64_t at, size_t len);
  // Hands the full current block to the thread.
  DWORD Submit();
  void Run();

  const size_t block_size_;
  platform::File* file_ = nullptr;

  // The block being filled: len_ bytes of file offset at_.
  AlignedBlock cur_;
  uint64_t at_ = 0;
  size_t len_ = 0;
  size_t on_file_ = 0;  // the first on_file_ bytes of it are in the file already (a kept tail)
  AlignedBlock spare_;

  // The block handed to the thread, or held by the caller after its write failed (written
  // again by the next Wait). mu_ guards what the thread and the caller share.
  enum class Job { kNone, kInThread, kFailed };
  Job job_state_ = Job::kNone;  // the caller's view
  AlignedBlock job_;
  uint64_t job_at_ = 0;
  size_t job_len_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool stop_ = false;
  bool job_ready_ = false;  // the thread has a job to do
  bool job_done_ = false;   // the thread finished it; job_result_ tells how
  DWORD job_result_ = ERROR_SUCCESS;

  // Written by the thread, read by the caller after a wait.
  uint64_t direct_bytes_ = 0;
  bool refused_ = false;
};

}  // namespace hv::kernel::native
