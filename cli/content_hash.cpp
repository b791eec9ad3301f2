#include "cli/content_hash.h"

#include <cstring>
#include <stdexcept>

namespace hvq {
namespace {

void Check(int ok) {
  if (ok != 1) throw std::runtime_error("the SHA-256 of libcrypto failed");
}

}  // namespace

std::string HexSha256(const Sha256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

Sha256 Sha256Of(const void* data, size_t size) {
  Sha256 digest{};
  unsigned int n = 0;
  Check(EVP_Digest(data, size, digest.data(), &n, EVP_sha256(), nullptr));
  return digest;
}

StreamHasher::StreamHasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  Check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
  // piece_ grows with what is added: a small file's hasher never takes a whole piece.
}

StreamHasher::~StreamHasher() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  EVP_MD_CTX_free(ctx_);
}

void StreamHasher::Add(const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_ += size;
  while (size > 0) {
    size_t n = std::min(size, kPiece - piece_.size());
    piece_.insert(piece_.end(), p, p + n);
    p += n;
    size -= n;
    if (piece_.size() == kPiece) {
      std::vector<unsigned char> full;
      full.swap(piece_);
      Hand(std::move(full));
    }
  }
}

void StreamHasher::Hand(std::vector<unsigned char> piece) {
  if (!thread_.joinable()) thread_ = std::thread([this] { Work(); });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return queue_.size() < 2; });
  queue_.push_back(std::move(piece));
  // The next piece is gathered in one the thread has hashed: a fresh megabyte would be
  // faulted in page by page each time.
  if (!spare_.empty()) {
    piece_.swap(spare_.back());
    spare_.pop_back();
  }
  cv_.notify_all();
  lock.unlock();
  if (piece_.capacity() < kPiece) piece_.reserve(kPiece);
}

void StreamHasher::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::vector<unsigned char> piece = std::move(queue_.front());
    queue_.erase(queue_.begin());
    busy_ = true;
    cv_.notify_all();
    lock.unlock();
    // Only this thread touches the context while pieces are handed to it.
    Check(EVP_DigestUpdate(ctx_, piece.data(), piece.size()));
    lock.lock();
    piece.clear();
    if (spare_.empty()) spare_.push_back(std::move(piece));
    busy_ = false;
    cv_.notify_all();
  }
}

Sha256 StreamHasher::Finish() {
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }
  Check(EVP_DigestUpdate(ctx_, piece_.data(), piece_.size()));
  piece_.clear();
  Sha256 digest{};
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(ctx_, digest.data(), &n));
  Check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
  size_ = 0;
  return digest;
}

void SourceHashTap::Read(hOBJECT io, uint64_t pos, const void* data, size_t size) {
  if (io != source_ || !taken_ || size == 0) return;
  const char* p = static_cast<const char*>(data);
  if (pos > next_) {
    taken_ = false;  // a gap: bytes the hash would miss
    return;
  }
  if (pos < next_) {
    // Bytes taken already: the same bytes again are no change, others could be the ones
    // stored.
    uint64_t overlap = std::min<uint64_t>(next_ - pos, size);
    if (pos + overlap > kept_.size() || std::memcmp(kept_.data() + pos, p, overlap) != 0) {
      taken_ = false;
      return;
    }
    p += overlap;
    size -= overlap;
  }
  if (size == 0) return;
  if (kept_.size() < kKept) kept_.append(p, std::min<size_t>(size, kKept - kept_.size()));
  hasher_.Add(p, size);
  next_ += size;
}

std::optional<Sha256> SourceHashTap::Finish(uint64_t stored_size) {
  Sha256 digest = hasher_.Finish();
  if (!taken_ || next_ != stored_size) return std::nullopt;
  return digest;
}

tERROR WriteCheckTap::Writing(hOBJECT io, uint64_t pos, const void* data, size_t size) {
  if (target_ == nullptr && pos == 0) target_ = io;
  if (io != target_ || done_ || !in_order_ || size == 0) return errOK;
  if (pos != hasher_.size() || hasher_.size() + size > size_) {
    in_order_ = false;  // no check can be made: the caller finds it not done
    return errOK;
  }
  hasher_.Add(data, size);
  if (hasher_.size() < size_) return errOK;
  matches_ = hasher_.Finish() == expected_;
  done_ = true;
  return matches_ ? errOK : ERR_CORRUPTED;
}

}  // namespace hvq
