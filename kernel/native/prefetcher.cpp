// Prefetcher: a large sequential reader's next piece, read on a thread of its own.
#include "kernel/native/prefetcher.h"

#include <utility>
#include <vector>

namespace hv::kernel::native {

// The pieces, shared with whoever holds one: a piece goes back to the free ones when its
// last holder lets go, which may be after the prefetcher is gone.
class Prefetcher::Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(size_t piece) : piece_(piece) { free_.reserve(kMaxPieces); }

  // A free piece, or a new one while fewer than kMaxPieces exist; else (or without memory)
  // null.
  std::shared_ptr<char> Get() {
    AlignedBlock block;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        block = std::move(free_.back());
        free_.pop_back();
      } else if (made_ < kMaxPieces) {
        block = NewAlignedBlock(piece_);
        if (block) ++made_;
      }
    }
    if (!block) return nullptr;
    std::shared_ptr<Pool> self = shared_from_this();
    const FreeAligned free_with = block.get_deleter();
    char* p = block.release();
    try {
      return std::shared_ptr<char>(
          p, [self, free_with](char* q) { self->Give(AlignedBlock(q, free_with)); });
    } catch (...) {
      return nullptr;  // no memory for the count: the piece went back already
    }
  }

 private:
  // Room for every piece is reserved up front: a holder's letting go never allocates.
  void Give(AlignedBlock block) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(block));
  }

  const size_t piece_;
  std::mutex mu_;
  std::vector<AlignedBlock> free_;
  size_t made_ = 0;
};

Prefetcher::Prefetcher(size_t piece_size)
    : piece_(piece_size), pool_(std::make_shared<Pool>(piece_size)) {}

Prefetcher::~Prefetcher() {
  Stop();
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
}

void Prefetcher::WaitIdle() {
  if (!next_) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

bool Prefetcher::Start(platform::File* file, uint64_t at) {
  Stop();
  if (!reading_) reading_ = pool_->Get();
  if (!reading_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      return false;
    }
  }
  file_ = file;
  Ask(at);
  return true;
}

void Prefetcher::Ask(uint64_t at) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    asked_ = true;
    done_ = false;
    ask_at_ = at;
    ask_into_ = reading_.get();
  }
  next_ = true;
  next_at_ = at;
  cv_.notify_all();
}

void Prefetcher::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || asked_; });
    if (stop_) return;
    asked_ = false;
    char* into = ask_into_;
    const uint64_t at = ask_at_;
    lock.unlock();
    size_t got = 0;
    // Whole pieces (Read goes on after a short system call): a short piece is the end.
    DWORD e = file_->Read(at, into, piece_, &got);
    lock.lock();
    result_ = e;
    got_ = got;
    done_ = true;
    cv_.notify_all();
  }
}

DWORD Prefetcher::Take(const char** data, size_t* len) {
  *data = nullptr;
  *len = 0;
  if (!next_) return ERROR_SUCCESS;
  DWORD e;
  size_t got;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    e = result_;
    got = got_;
  }
  const uint64_t at = next_at_;
  next_ = false;
  if (e != ERROR_SUCCESS) return e;
  // The piece taken before goes back unless someone still holds it; the next one is read
  // into a free piece, if there is one.
  taken_ = std::move(reading_);
  *data = taken_.get();
  *len = got;
  if (got == piece_) {
    reading_ = pool_->Get();
    if (reading_) Ask(at + got);
  }
  return ERROR_SUCCESS;
}

void Prefetcher::Stop() {
  WaitIdle();
  next_ = false;
}

}  // namespace hv::kernel::native
