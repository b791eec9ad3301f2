// BufferedData: write-behind, read-ahead and the kept size of a native IO's data.
#include "kernel/native/native_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

namespace hv::kernel::native {
namespace {

// Buffers start at page boundaries, so that a copy between them and a caller's buffer does
// not run into the slow case of addresses a few bytes apart modulo the page size.
constexpr size_t kAlign = 4096;
// A write-behind buffer starts this large and then grows to its full size at once.
constexpr size_t kFirstWriteBlock = size_t{64} << 10;
// The largest write that is put in front of held bytes (their move costs a copy of them).
constexpr size_t kPrependMax = 4096;
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Blocks given back, kept for the next IO: a store of many small files opens an IO per
// file, and a fresh large block would be a fresh mapping, faulted in page by page, each time.
class BlockPool {
 public:
  static BlockPool& Get() {
    static BlockPool* pool = new BlockPool();  // never destroyed: IOs may outlive statics
    return *pool;
  }
  // A block of size bytes, page-aligned; null when there is no memory.
  char* Take(size_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Slot& slot : slots_) {
        if (slot.block != nullptr && slot.size == size) {
          char* p = slot.block;
          slot.block = nullptr;
          return p;
        }
      }
    }
    return static_cast<char*>(::operator new[](size, std::align_val_t(kAlign), std::nothrow));
  }
  void Give(char* p, size_t size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Slot& slot : slots_) {
        if (slot.block == nullptr) {
          slot.block = p;
          slot.size = size;
          return;
        }
      }
    }
    ::operator delete[](p, std::align_val_t(kAlign));
  }

 private:
  struct Slot {
    char* block = nullptr;
    size_t size = 0;
  };
  std::mutex mu_;
  Slot slots_[6];
};

}  // namespace

void BufferedData::FreeBlock::operator()(char* p) const {
  if (p != nullptr) BlockPool::Get().Give(p, size);
}

BufferedData::Block BufferedData::NewBlock(size_t size) {
  return Block(BlockPool::Get().Take(size), FreeBlock{size});
}

BufferedData::~BufferedData() = default;

void BufferedData::Attach(platform::File* file, bool sole_writer, ReadAhead read_ahead) {
  direct_.reset();  // what it kept is in the file by now (Drain), or to be dropped
  direct_off_ = false;
  prefetch_.reset();
  prefetch_state_ = Prefetch::kUndecided;
  run_end_ = UINT64_MAX;
  file_ = file;
  sole_writer_ = sole_writer;
  read_ahead_ = read_ahead;
  size_known_ = false;
  held_ = 0;
  ahead_len_ = 0;
  last_read_end_ = UINT64_MAX;
  end_seen_ = UINT64_MAX;
  spare_ = Spare::kUndecided;
  cached_before_.clear();
  spare_done_ = 0;
  written_lo_ = UINT64_MAX;
  written_hi_ = 0;
}

void BufferedData::SetKnownSize(uint64_t size) {
  if (!sole_writer_ || held_ != 0) return;
  size_ = size;
  size_known_ = true;
}

DWORD BufferedData::Detach() {
  DWORD e = file_ != nullptr ? EndDirect() : ERROR_SUCCESS;
  if (e == ERROR_SUCCESS && file_ != nullptr) e = DrainHeld();
  Discard();
  return e;
}

void BufferedData::Discard() {
  direct_.reset();  // waits for a block in flight, then drops what is held
  direct_off_ = false;
  prefetch_.reset();
  prefetch_state_ = Prefetch::kUndecided;
  run_end_ = UINT64_MAX;
  if (file_ != nullptr) FinishSparing();
  file_ = nullptr;
  sole_writer_ = size_known_ = false;
  read_ahead_ = ReadAhead::kNever;
  held_ = 0;
  ahead_len_ = 0;
  last_read_end_ = UINT64_MAX;
  end_seen_ = UINT64_MAX;
  write_.reset();
  write_cap_ = 0;
  ahead_.reset();
}

bool BufferedData::Reserve(size_t need) {
  if (need > kWriteBehind) return false;
  if (need <= write_cap_) return true;
  size_t cap = need <= kFirstWriteBlock ? kFirstWriteBlock : kWriteBehind;
  Block bigger = NewBlock(cap);
  if (!bigger) return false;
  if (held_ != 0) std::memcpy(bigger.get(), write_.get(), held_);
  write_ = std::move(bigger);
  write_cap_ = cap;
  return true;
}

DWORD BufferedData::Drain() {
  // The direct writer keeps its tail (which it wrote through the page cache): appends after a
  // flush go on filling its page.
  if (direct_ && direct_->active()) {
    if (DWORD e = direct_->Finish(/*keep=*/true); e != ERROR_SUCCESS) return e;
  }
  return DrainHeld();
}

DWORD BufferedData::EndDirect() {
  if (!direct_ || !direct_->active()) return ERROR_SUCCESS;
  return direct_->Finish(/*keep=*/false);
}

DWORD BufferedData::DrainHeld() {
  if (held_ == 0) return ERROR_SUCCESS;
  if (DWORD e = file_->Write(held_at_, write_.get(), held_); e != ERROR_SUCCESS) return e;
  held_ = 0;
  return ERROR_SUCCESS;
}

DWORD BufferedData::Read(uint64_t offset, void* buf, size_t count, size_t* read) {
  *read = 0;
  if (DWORD e = Drain(); e != ERROR_SUCCESS) return e;
  if (read_ahead_ == ReadAhead::kNever || count == 0 || count >= kReadAhead || buf == nullptr) {
    DWORD e = file_->Read(offset, buf, count, read);
    last_read_end_ = offset + *read;
    SpareRead(offset, last_read_end_);
    return e;
  }
  auto in_ahead = [&](uint64_t at) {
    return ahead_len_ != 0 && at >= ahead_at_ && at - ahead_at_ < ahead_len_;
  };
  // Only a read that continues the last one, or starts in what was read ahead, reads ahead
  // (and a reader's first one): scattered small reads (a header, a record) stay as small as
  // they are.
  const bool first = read_ahead_ == ReadAhead::kFromFirst && last_read_end_ == UINT64_MAX;
  const bool sequential = first || offset == last_read_end_ || in_ahead(offset);
  const uint64_t end = KnownEnd();
  char* out = static_cast<char*>(buf);
  size_t done = 0;
  DWORD e = ERROR_SUCCESS;
  while (done < count) {
    const uint64_t at = offset + done;
    if (in_ahead(at)) {
      size_t n =
          static_cast<size_t>(std::min<uint64_t>(count - done, ahead_len_ - (at - ahead_at_)));
      std::memcpy(out + done, ahead_data_ + (at - ahead_at_), n);
      done += n;
      continue;
    }
    if (at >= end) break;  // the end of the data: there is nothing to ask the file for
    if (!ahead_ && sequential) ahead_ = NewBlock(kReadAhead);
    if (!sequential || !ahead_) {
      size_t got = 0;
      e = file_->Read(at, out + done, count - done, &got);
      done += got;
      break;
    }
    size_t got = 0;
    ahead_len_ = 0;
    e = Fill(at, &got);
    if (e != ERROR_SUCCESS) break;
    if (got == 0) {
      // The end of the data, which stays there while no one writes.
      if (read_ahead_ == ReadAhead::kFromFirst) end_seen_ = at;
      break;
    }
    ahead_at_ = at;
    ahead_len_ = got;
  }
  *read = done;
  last_read_end_ = offset + done;
  SpareRead(offset, std::max(last_read_end_, ahead_len_ != 0 ? ahead_at_ + ahead_len_ : 0));
  return e;
}

DWORD BufferedData::Fill(uint64_t at, size_t* got) {
  if (prefetch_state_ == Prefetch::kUndecided && read_ahead_ == ReadAhead::kFromFirst &&
      !sole_writer_ && at >= kPrefetchFrom) {
    uint64_t size = 0;
    prefetch_state_ = file_->GetSize(&size) == ERROR_SUCCESS && size >= kSpareFrom &&
                              (thread_when_cached_ || !WhollyCached())
                          ? Prefetch::kOn
                          : Prefetch::kOff;
    if (prefetch_state_ == Prefetch::kOn) prefetch_ = std::make_unique<Prefetcher>(kPrefetchPiece);
  }
  if (prefetch_state_ == Prefetch::kOn && (prefetch_->Has(at) || prefetch_->Start(file_, at))) {
    ahead_piece_ = true;
    return prefetch_->Take(&ahead_data_, got);
  }
  // One system call: a small file comes whole from it, and a read past what it brought
  // fills again (a file system may bring fewer bytes than there are).
  ahead_piece_ = false;
  ahead_data_ = ahead_.get();
  return file_->ReadOnce(at, ahead_.get(), kReadAhead, got);
}

bool BufferedData::WhollyCached() const {
  if (spare_ != Spare::kOn) return false;  // not looked at (yet), or not large
  for (bool cached : cached_before_) {
    if (!cached) return false;
  }
  return !cached_before_.empty();
}

bool BufferedData::Held(uint64_t offset, size_t count, HeldBytes* held) const {
  if (!ahead_piece_ || !prefetch_ || ahead_len_ == 0 || count == 0 || offset < ahead_at_ ||
      offset - ahead_at_ > ahead_len_ || count > ahead_len_ - (offset - ahead_at_)) {
    return false;
  }
  held->keep = prefetch_->taken();
  held->data = ahead_data_ + (offset - ahead_at_);
  held->end = ahead_data_ + ahead_len_;
  return held->keep != nullptr;
}

void BufferedData::SpareRead(uint64_t begin, uint64_t end) {
  if (read_ahead_ != ReadAhead::kFromFirst || sole_writer_ || spare_ == Spare::kOff) return;
  if (spare_ == Spare::kUndecided) {
    if (end < kSpareDecideAt) return;
    uint64_t size = 0;
    spare_ = file_->GetSize(&size) == ERROR_SUCCESS && size >= kSpareFrom &&
                     file_->CachedChunks(kSpareChunk, &cached_before_) == ERROR_SUCCESS
                 ? Spare::kOn
                 : Spare::kOff;
    if (spare_ == Spare::kOff) return;
  }
  // A read before what was dealt with (the data after a look at the end) starts over there.
  if (begin < spare_done_) spare_done_ = begin / kSpareChunk * kSpareChunk;
  if (end >= spare_done_ + kSpareStep) DropBehind(end / kSpareChunk * kSpareChunk);
}

void BufferedData::DropBehind(uint64_t to) {
  // Runs of chunks that were not cached at the look, each dropped with one call; past the
  // chunks that were looked at, the file grew meanwhile (it is not ours): left alone.
  uint64_t i = spare_done_ / kSpareChunk;
  const uint64_t last =
      std::min<uint64_t>(cached_before_.size(), (to + kSpareChunk - 1) / kSpareChunk);
  while (i < last) {
    if (cached_before_[i]) {
      ++i;
      continue;
    }
    const uint64_t run = i;
    while (i < last && !cached_before_[i]) ++i;
    file_->DropCached(run * kSpareChunk, (i - run) * kSpareChunk);
  }
  spare_done_ = std::max(spare_done_, to);
}

void BufferedData::FinishSparing() {
  if (spare_ == Spare::kOn) DropBehind(cached_before_.size() * kSpareChunk);
  spare_ = Spare::kOff;
  cached_before_.clear();
}

void BufferedData::DropWritten() {
  if (held_ == 0 && written_hi_ > written_lo_ && written_hi_ - written_lo_ >= kSpareFrom)
    file_->DropCached(written_lo_, written_hi_ - written_lo_);
  written_lo_ = UINT64_MAX;
  written_hi_ = 0;
}

uint64_t BufferedData::KnownEnd() const {
  if (sole_writer_ && size_known_) return size_;
  return end_seen_;
}

DWORD BufferedData::Write(uint64_t offset, const void* buf, size_t count) {
  ForgetReadAhead();
  if (!sole_writer_ || count == 0 || buf == nullptr) return file_->Write(offset, buf, count);
  // The checks the file would make at the write, made now, when the write may be held.
  if (offset > kMaxOffset || count > kMaxOffset - offset) return ERROR_FILE_TOO_LARGE;
  if (!size_known_) {
    if (direct_) {
      if (DWORD e = direct_->Wait(); e != ERROR_SUCCESS) return e;
    }
    if (DWORD e = file_->GetSize(&size_); e != ERROR_SUCCESS) return e;
    size_known_ = true;
  }
  const uint64_t end = offset + count;
  written_lo_ = std::min(written_lo_, offset);
  written_hi_ = std::max(written_hi_, end);
  const bool continues = offset == run_end_;
  if (!continues) run_start_ = offset;
  run_end_ = end;
  if (direct_ && direct_->active()) {
    if (offset == direct_->end()) return WriteDirect(offset, buf, count);
    // Any other write reaches the file now or later: the block in flight goes first, and a
    // write into what the direct writer holds ends its run, so that it lands after it.
    DWORD e = offset < direct_->end() && end > direct_->begin() ? direct_->Finish(false)
                                                                : direct_->Wait();
    if (e != ERROR_SUCCESS) return e;
  } else if (continues && !direct_off_ && run_end_ - run_start_ >= direct_from_) {
    // Proved large and sequential: up to the next page boundary through the page cache, from
    // there on directly (whole file pages, whatever the caller's pieces are).
    const uint64_t page = platform::File::kDirectAlign;
    const uint64_t boundary = (offset + page - 1) / page * page;
    if (boundary < end) {
      const char* in = static_cast<const char*>(buf);
      const size_t head = static_cast<size_t>(boundary - offset);
      if (head != 0) {
        if (DWORD e = WriteBuffered(offset, in, head); e != ERROR_SUCCESS) return e;
      }
      if (DWORD e = DrainHeld(); e != ERROR_SUCCESS) return e;
      if (!direct_) direct_ = std::make_unique<DirectWriter>(direct_block_);
      if (direct_->Start(file_, boundary)) return WriteDirect(boundary, in + head, count - head);
      direct_off_ = true;
      return WriteBuffered(boundary, in + head, count - head);
    }
  }
  return WriteBuffered(offset, buf, count);
}

DWORD BufferedData::WriteDirect(uint64_t offset, const void* buf, size_t count) {
  const uint64_t end = offset + count;
  // Bytes held for this range (written there before) go to the file first, so that these
  // land after them.
  if (held_ != 0 && offset < held_at_ + held_ && end > held_at_) {
    if (DWORD e = direct_->Wait(); e != ERROR_SUCCESS) return e;
    if (DWORD e = DrainHeld(); e != ERROR_SUCCESS) return e;
  }
  size_t took = 0;
  DWORD e = direct_->Append(buf, count, &took);
  size_ = std::max(size_, offset + took);
  return e;
}

DWORD BufferedData::WriteBuffered(uint64_t offset, const void* buf, size_t count) {
  const uint64_t end = offset + count;
  if (held_ != 0 && offset == held_at_ + held_ && Reserve(held_ + count)) {
    std::memcpy(write_.get() + held_, buf, count);
    held_ += count;
    size_ = std::max(size_, end);
    return ERROR_SUCCESS;
  }
  // A short write that ends where the held bytes begin (a header written after the data
  // behind it) joins them in front: the two go to the file in one write.
  if (held_ != 0 && count <= kPrependMax && end == held_at_ && Reserve(held_ + count)) {
    std::memmove(write_.get() + count, write_.get(), held_);
    std::memcpy(write_.get(), buf, count);
    held_at_ = offset;
    held_ += count;
    size_ = std::max(size_, end);
    return ERROR_SUCCESS;
  }
  if (DWORD e = DrainHeld(); e != ERROR_SUCCESS) return e;
  if (count >= kWriteBehind || !Reserve(count)) {
    DWORD e = file_->Write(offset, buf, count);
    if (e != ERROR_SUCCESS) {
      size_known_ = false;  // a write that failed halfway may have grown the file
      return e;
    }
    size_ = std::max(size_, end);
    return ERROR_SUCCESS;
  }
  std::memcpy(write_.get(), buf, count);
  held_at_ = offset;
  held_ = count;
  size_ = std::max(size_, end);
  return ERROR_SUCCESS;
}

DWORD BufferedData::GetSize(uint64_t* size) {
  if (sole_writer_ && size_known_) {
    *size = size_;
    return ERROR_SUCCESS;
  }
  if (direct_) {
    if (DWORD e = direct_->Wait(); e != ERROR_SUCCESS) return e;
  }
  DWORD e = file_->GetSize(size);
  if (e == ERROR_SUCCESS && sole_writer_) {
    size_ = *size;
    size_known_ = true;
  }
  return e;
}

DWORD BufferedData::SetSize(uint64_t size) {
  ForgetReadAhead();
  if (DWORD e = EndDirect(); e != ERROR_SUCCESS) return e;
  if (DWORD e = DrainHeld(); e != ERROR_SUCCESS) return e;
  run_end_ = UINT64_MAX;
  DWORD e = file_->SetSize(size);
  size_known_ = sole_writer_ && e == ERROR_SUCCESS;
  size_ = size;
  return e;
}

}  // namespace hv::kernel::native
