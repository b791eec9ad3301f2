// Content taps: a client of the kernel (hvq) sees the bytes that pass through the native
// file IOs that one of its threads reads and writes, as they pass, without a second read
// of the file. A store hashes its source this way, a restore checks what it writes.
//
// A tap belongs to one thread: every SeekRead and SeekWrite of a native file IO made on
// that thread while the tap is set is shown to it, with the IO: a read after it succeeded,
// with the bytes it gave; a write before it is made, with the bytes it is to write. The
// tap's answer to a write decides it: a failure refuses the write with that failure and
// nothing is written (a write the tap let through may still fail). The data pointer is the
// caller's buffer and is valid only during the call. A tap is called with the IO's own lock
// held: it must not call the kernel.
//
// A read served from a large reader's read-ahead piece is shown by ReadHeld instead, with
// the same bytes where they lie in that piece and a reference that keeps the piece as it is
// for as long as the tap holds it: a tap that hashes on a thread of its own takes them from
// there instead of copying them. A tap should let go of such references soon (the reader has
// a few pieces only; while all of them are held it reads without reading ahead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/abi/abi.h"

namespace hv::kernel {

// Bytes that stay as they are, at data, while a copy of keep lives. end is where the piece
// they lie in ends: a later read may continue them up to there, and no further.
struct HeldBytes {
  std::shared_ptr<const void> keep;
  const void* data = nullptr;
  const void* end = nullptr;
};

class ContentTap {
 public:
  virtual ~ContentTap() = default;
  // size bytes at data were read from io at pos.
  virtual void Read(hOBJECT io, uint64_t pos, const void* data, size_t size) = 0;
  // The same, when the bytes lie in held.data too (the same size bytes), kept there while
  // held.keep lives. By default, Read.
  virtual void ReadHeld(hOBJECT io, uint64_t pos, const void* data, size_t size,
                        const HeldBytes& held) {
    (void)held;
    Read(io, pos, data, size);
  }
  // size bytes at data are to be written to io at pos; a failure refuses the write.
  virtual tERROR Writing(hOBJECT io, uint64_t pos, const void* data, size_t size) = 0;
};

// The calling thread's tap (null: none).
ContentTap* ThreadContentTap();

// Sets the calling thread's tap for as long as it lives, and puts the one before it back.
class ScopedContentTap {
 public:
  explicit ScopedContentTap(ContentTap* tap);
  ~ScopedContentTap();
  ScopedContentTap(const ScopedContentTap&) = delete;
  ScopedContentTap& operator=(const ScopedContentTap&) = delete;

 private:
  ContentTap* before_;
};

}  // namespace hv::kernel
