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
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/abi/abi.h"

namespace hv::kernel {

class ContentTap {
 public:
  virtual ~ContentTap() = default;
  // size bytes at data were read from io at pos.
  virtual void Read(hOBJECT io, uint64_t pos, const void* data, size_t size) = 0;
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
