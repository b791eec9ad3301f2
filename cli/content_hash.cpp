#include "cli/content_hash.h"

#if defined(__x86_64__)
// The library's own choice of the widest vector unit the processor has (AVX-512, AVX2,
// SSE2): the plain entry points use SSE2 alone, at half the speed or less.
#include <xxh_x86dispatch.h>
#endif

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

Xxh3 Xxh3Of(const void* data, size_t size) { return XXH3_64bits(data, size); }

std::string Xxh3Bytes(Xxh3 digest) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(digest >> (56 - 8 * i));
  return bytes;
}

std::optional<Xxh3> Xxh3FromBytes(const std::string& bytes) {
  if (bytes.size() != 8) return std::nullopt;
  Xxh3 digest = 0;
  for (unsigned char b : bytes) digest = digest << 8 | b;
  return digest;
}

Xxh3Hasher::Xxh3Hasher() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(state_);
}

Xxh3Hasher::~Xxh3Hasher() { XXH3_freeState(state_); }

void Xxh3Hasher::Add(const void* data, size_t size) {
  if (size != 0) XXH3_64bits_update(state_, data, size);
}

Xxh3 Xxh3Hasher::Finish() {
  Xxh3 digest = XXH3_64bits_digest(state_);
  XXH3_64bits_reset(state_);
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
  if (size != 0 && open_.keep) Hand(std::move(open_));
  // The first piece grows as its bytes come, so that a small file's stays small. Once pieces
  // went to the thread, the next one is one it has hashed, else a whole fresh one (a fresh
  // megabyte is faulted in page by page).
  if (size != 0 && size_ > size && open_.own.empty() && open_.own.capacity() < kPiece) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!spare_.empty()) {
        open_.own.swap(spare_.back());
        spare_.pop_back();
      }
    }
    if (open_.own.capacity() < kPiece) open_.own.reserve(kPiece);
  }
  while (size > 0) {
    size_t n = std::min(size, kPiece - open_.own.size());
    open_.own.insert(open_.own.end(), p, p + n);
    p += n;
    size -= n;
    if (open_.own.size() == kPiece) Hand(std::move(open_));
  }
}

void StreamHasher::AddHeld(const void* data, size_t size, std::shared_ptr<const void> keep,
                           const void* end) {
  if (size == 0) return;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_ += size;
  // Bytes that continue the held run in the same memory extend it.
  if (open_.keep == keep && open_.data + open_.size == p) {
    open_.size += size;
  } else {
    if (open_.length() != 0) Hand(std::move(open_));
    open_.keep = std::move(keep);
    open_.data = p;
    open_.size = size;
  }
  if (open_.data + open_.size == end) Hand(std::move(open_));
}

void StreamHasher::Hand(Run run) {
  open_ = Run();
  if (!thread_.joinable()) thread_ = std::thread([this] { Work(); });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return queue_.size() < kWaiting; });
  queue_.push_back(std::move(run));
  cv_.notify_all();
}

void StreamHasher::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Run run = std::move(queue_.front());
    queue_.erase(queue_.begin());
    busy_ = true;
    cv_.notify_all();
    lock.unlock();
    // Only this thread touches the context while runs are handed to it.
    Check(EVP_DigestUpdate(ctx_, run.begin(), run.length()));
    run.keep.reset();  // the held bytes may be reused now
    lock.lock();
    run.own.clear();
    if (spare_.empty() && run.own.capacity() != 0) spare_.push_back(std::move(run.own));
    busy_ = false;
    cv_.notify_all();
  }
}

Sha256 StreamHasher::Finish() {
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }
  Check(EVP_DigestUpdate(ctx_, open_.begin(), open_.length()));
  open_ = Run();
  Sha256 digest{};
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(ctx_, digest.data(), &n));
  Check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
  size_ = 0;
  return digest;
}

void SourceHashTap::Read(hOBJECT io, uint64_t pos, const void* data, size_t size) {
  Take(io, pos, data, size, nullptr);
}

void SourceHashTap::ReadHeld(hOBJECT io, uint64_t pos, const void* data, size_t size,
                             const hv::kernel::HeldBytes& held) {
  Take(io, pos, data, size, &held);
}

void SourceHashTap::Take(hOBJECT io, uint64_t pos, const void* data, size_t size,
                         const hv::kernel::HeldBytes* held) {
  if (io != source_ || !taken_ || size == 0) return;
  const char* p = static_cast<const char*>(data);
  if (pos > next_) {
    taken_ = false;  // a gap: bytes the hash would miss
    return;
  }
  size_t skip = 0;
  if (pos < next_) {
    // Bytes taken already: the same bytes again are no change, others could be the ones
    // stored.
    uint64_t overlap = std::min<uint64_t>(next_ - pos, size);
    if (pos + overlap > kept_.size() || std::memcmp(kept_.data() + pos, p, overlap) != 0) {
      taken_ = false;
      return;
    }
    skip = static_cast<size_t>(overlap);
    p += skip;
    size -= skip;
  }
  if (size == 0) return;
  if (kept_.size() < kKept) kept_.append(p, std::min<size_t>(size, kKept - kept_.size()));
  if (held != nullptr) {
    hasher_.AddHeld(static_cast<const char*>(held->data) + skip, size, held->keep, held->end);
  } else {
    hasher_.Add(p, size);
  }
  xxh3_.Add(p, size);
  next_ += size;
}

std::optional<SourceHashTap::Digests> SourceHashTap::Finish(uint64_t stored_size) {
  Digests d{hasher_.Finish(), xxh3_.Finish()};
  if (!taken_ || next_ != stored_size) return std::nullopt;
  return d;
}

tERROR WriteCheckTap::Writing(hOBJECT io, uint64_t pos, const void* data, size_t size) {
  if (target_ == nullptr && pos == 0) target_ = io;
  if (io != target_ || done_ || !in_order_ || size == 0) return errOK;
  if (pos != taken_ || taken_ + size > size_) {
    in_order_ = false;  // no check can be made: the caller finds it not done
    return errOK;
  }
  if (xxh3_) {
    xxh3_hasher_.Add(data, size);
  } else {
    if (!sha256_hasher_) sha256_hasher_ = std::make_unique<StreamHasher>();
    sha256_hasher_->Add(data, size);
  }
  taken_ += size;
  if (taken_ < size_) return errOK;
  matches_ = xxh3_ ? xxh3_hasher_.Finish() == *xxh3_ : sha256_hasher_->Finish() == *sha256_;
  done_ = true;
  return matches_ ? errOK : ERR_CORRUPTED;
}

}  // namespace hvq
