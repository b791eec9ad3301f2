// DirectWriter: file blocks assembled and written past the page cache, on a thread of its own.
#include "kernel/native/direct_writer.h"

#include <algorithm>
#include <cstring>

namespace hv::kernel::native {
namespace {

constexpr size_t kPage = platform::File::kDirectAlign;
static_assert(kBlockAlign % kPage == 0, "blocks start where direct writes may start");

}  // namespace

DirectWriter::DirectWriter(size_t block_size) : block_size_(block_size / kPage * kPage) {}

DirectWriter::~DirectWriter() {
  Abandon();
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
}

bool DirectWriter::Start(platform::File* file, uint64_t at) {
  if (at % kPage != 0 || block_size_ == 0) return false;
  if (file->OpenDirect() != ERROR_SUCCESS) return false;
  if (!cur_) cur_ = NewAlignedBlock(block_size_);
  if (!cur_) return false;
  file_ = file;
  at_ = at;
  len_ = on_file_ = 0;
  return true;
}

DWORD DirectWriter::WriteBlock(const char* block, uint64_t at, size_t len) {
  size_t done = 0;
  if (!refused_) {
    DWORD e = file_->WriteDirect(at, block, len, &done);
    if (e == ERROR_SUCCESS) {
      direct_bytes_ += len;
      return e;
    }
    if (e != ERROR_NOT_SUPPORTED) return e;
    direct_bytes_ += done;
    refused_ = true;
  }
  return file_->Write(at + done, block + done, len - done);
}

void DirectWriter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || job_ready_; });
    if (stop_) return;
    job_ready_ = false;
    const char* block = job_.get();
    const uint64_t at = job_at_;
    const size_t len = job_len_;
    lock.unlock();
    DWORD e = WriteBlock(block, at, len);
    lock.lock();
    job_result_ = e;
    job_done_ = true;
    cv_.notify_all();
  }
}

DWORD DirectWriter::Wait() {
  if (job_state_ == Job::kInThread) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return job_done_; });
    job_done_ = false;
    if (job_result_ != ERROR_SUCCESS) {
      job_state_ = Job::kFailed;
      return job_result_;
    }
  } else if (job_state_ == Job::kFailed) {
    // Written again before anything else may reach the file.
    if (DWORD e = WriteBlock(job_.get(), job_at_, job_len_); e != ERROR_SUCCESS) return e;
  } else {
    return ERROR_SUCCESS;
  }
  job_state_ = Job::kNone;
  if (!spare_) spare_ = std::move(job_);
  job_.reset();
  return ERROR_SUCCESS;
}

DWORD DirectWriter::Submit() {
  if (DWORD e = Wait(); e != ERROR_SUCCESS) return e;
  AlignedBlock next = spare_ ? std::move(spare_) : NewAlignedBlock(block_size_);
  if (!next) {
    // No second block: this one is written here, and filled again afterwards.
    if (DWORD e = WriteBlock(cur_.get(), at_, len_); e != ERROR_SUCCESS) return e;
    at_ += len_;
    len_ = on_file_ = 0;
    return ERROR_SUCCESS;
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      spare_ = std::move(next);
      if (DWORD e = WriteBlock(cur_.get(), at_, len_); e != ERROR_SUCCESS) return e;
      at_ += len_;
      len_ = on_file_ = 0;
      return ERROR_SUCCESS;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    job_ = std::move(cur_);
    job_at_ = at_;
    job_len_ = len_;
    job_ready_ = true;
    job_done_ = false;
  }
  cv_.notify_all();
  job_state_ = Job::kInThread;
  cur_ = std::move(next);
  at_ += len_;
  len_ = on_file_ = 0;
  return ERROR_SUCCESS;
}

DWORD DirectWriter::Append(const void* buf, size_t count, size_t* took) {
  *took = 0;
  const char* in = static_cast<const char*>(buf);
  while (*took < count) {
    const size_t n = std::min(count - *took, block_size_ - len_);
    // A block that this piece fills goes to the thread: the one before must be written
    // first, and its failure refuses the piece before it is taken.
    if (len_ + n == block_size_) {
      if (DWORD e = Wait(); e != ERROR_SUCCESS) return e;
    }
    std::memcpy(cur_.get() + len_, in + *took, n);
    len_ += n;
    *took += n;
    if (len_ == block_size_) {
      if (DWORD e = Submit(); e != ERROR_SUCCESS) return e;
    }
  }
  return ERROR_SUCCESS;
}

DWORD DirectWriter::Finish(bool keep) {
  if (!active()) return ERROR_SUCCESS;
  if (DWORD e = Wait(); e != ERROR_SUCCESS) return e;
  const size_t whole = len_ / kPage * kPage;
  if (whole != 0) {
    if (DWORD e = WriteBlock(cur_.get(), at_, whole); e != ERROR_SUCCESS) return e;
  }
  const size_t tail = len_ - whole;
  // Of a kept tail that no whole page has carried since, only what was added goes.
  const size_t from = whole == 0 ? on_file_ : whole;
  if (len_ > from) {
    if (DWORD e = file_->Write(at_ + from, cur_.get() + from, len_ - from); e != ERROR_SUCCESS) {
      return e;
    }
  }
  if (keep) {
    // The tail is in the file now and stays held too: appends fill its page, and the page
    // goes directly once it is whole.
    if (whole != 0) std::memmove(cur_.get(), cur_.get() + whole, tail);
    at_ += whole;
    len_ = on_file_ = tail;
  } else {
    file_ = nullptr;
    len_ = on_file_ = 0;
  }
  return ERROR_SUCCESS;
}

void DirectWriter::Abandon() {
  if (job_state_ == Job::kInThread) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return job_done_; });
    job_done_ = false;
  }
  job_state_ = Job::kNone;
  if (!spare_) spare_ = std::move(job_);
  job_.reset();
  file_ = nullptr;
  len_ = on_file_ = 0;
}

}  // namespace hv::kernel::native
