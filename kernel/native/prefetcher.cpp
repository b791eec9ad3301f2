// Prefetcher: a large sequential reader's next piece, read on a thread of its own.
#include "kernel/native/prefetcher.h"

#include <utility>

namespace hv::kernel::native {

Prefetcher::Prefetcher(size_t piece_size) : piece_(piece_size) {}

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
  for (AlignedBlock* b : {&taken_, &reading_}) {
    if (!*b) *b = NewAlignedBlock(piece_);
    if (!*b) return false;
  }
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
    char* into = reading_.get();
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
  std::swap(taken_, reading_);
  *data = taken_.get();
  *len = got;
  if (got == piece_) Ask(at + got);
  return ERROR_SUCCESS;
}

void Prefetcher::Stop() {
  WaitIdle();
  next_ = false;
}

}  // namespace hv::kernel::native
