// What the module benchmarks share: one kernel for the whole run with the module linked in
// and loaded, a scratch folder on tmpfs, and page-aligned buffers.
#pragma once

#include <cstddef>
#include <string>

#include "host/abi/abi.h"
#include "kernel/kernel.h"

namespace hv::bench {

// The run's kernel, made on first use with tracing to standard error off and the module
// loaded through its ModuleEntry. Aborts the run when either fails.
hv::kernel::Kernel& BenchKernel();
inline hOBJECT Root() { return BenchKernel().root(); }

// A fresh folder under /dev/shm for this run (removed with its files at exit), and a path in it.
const std::string& TmpfsFolder();
std::string TmpfsPath(const std::string& name);

// Writes size bytes of a fixed pattern to path (replaced if it exists). Aborts on failure.
void WritePatternFile(const std::string& path, size_t size);

// A block of size bytes at a page boundary plus offset, filled with a pattern.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(size_t size, size_t offset = 0);
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  tBYTE* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* block_;
  tBYTE* data_;
  size_t size_;
};

// Stops the run with a message naming what failed and its result code.
[[noreturn]] void Fail(const char* what, tERROR result);
inline void Check(tERROR result, const char* what) {
  if (HV_FAILED(result)) Fail(what, result);
}

}  // namespace hv::bench
