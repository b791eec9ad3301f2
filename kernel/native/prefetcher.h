// Prefetcher: the next piece of a large sequential reader's data, read on a thread of its own.
//
// A store reads its source, and a restore its container, from start to end in small pieces;
// the system's copy out of the page cache (or the wait for the disk) is then a stage of its
// own that need not hold up the caller, who scrambles, hashes and writes meanwhile. The
// prefetcher holds two pieces: the one the caller reads from (taken) and the one its thread
// reads next, right behind it. Take waits for the next piece, hands it over and starts the
// one after it, until a piece comes back short (the end of the data).
//
// A failed read is reported by the Take that asked for its piece; nothing is read after it
// until the next Start. Only for files no one writes while the prefetcher reads them (the
// reader's file, held shared: the share table and the file lock keep writers away).
//
// Pieces may outlive their turn: the taken piece is handed out as a shared reference
// (taken()), and whoever keeps it (a tap that hashes on a thread of its own) keeps that
// piece from being read into again; the prefetcher reads into another meanwhile. The pieces
// are a small fixed set (kMaxPieces, made as they are first needed, given back as their last
// holder lets go, on whatever thread); when every one of them is held, Take reads nothing
// ahead and the caller reads for itself (Has is false, and Start fails) until one comes back.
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

class Prefetcher {
 public:
  explicit Prefetcher(size_t piece_size);
  ~Prefetcher();  // waits for the thread
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // At most this many pieces exist at once: the one being read into, the one taken, and those
  // still held by others.
  static constexpr size_t kMaxPieces = 6;

  // Starts reading the piece at offset at of file (what was in flight is given up). False
  // when there is no memory, no thread or no free piece: the caller reads for itself.
  bool Start(platform::File* file, uint64_t at);
  // Whether the piece at offset at is the next one (in flight or read).
  bool Has(uint64_t at) const { return next_ && next_at_ == at; }
  // Waits for the next piece and hands it over: *data and *len stay valid until the next
  // Take, Start or Stop. Then reads the piece after it, unless this one was short.
  DWORD Take(const char** data, size_t* len);
  // The piece the last Take handed over (null before): a holder of a copy of it keeps its
  // bytes as they are.
  const std::shared_ptr<const char>& taken() const { return taken_; }
  // Waits for the piece in flight and forgets everything.
  void Stop();

 private:
  class Pool;
  void Run();
  void Ask(uint64_t at);  // hands the read of the piece at at to the thread
  void WaitIdle();

  const size_t piece_;
  std::shared_ptr<Pool> pool_;
  platform::File* file_ = nullptr;
  std::shared_ptr<const char> taken_;
  std::shared_ptr<char> reading_;
  bool next_ = false;  // a piece was asked for at next_at_
  uint64_t next_at_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool stop_ = false;
  bool asked_ = false;  // the thread has a read to do, at ask_at_ into ask_into_
  uint64_t ask_at_ = 0;
  char* ask_into_ = nullptr;
  bool done_ = false;  // ... and did it: result_, got_
  DWORD result_ = ERROR_SUCCESS;
  size_t got_ = 0;
};

}  // namespace hv::kernel::native
