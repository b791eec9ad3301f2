/*
 * Gives the benchmarks their shared kernel, scratch folder, pattern files and aligned buffers, and
 * ends the process when a setup step fails. The folder and the kernel are function-local statics,
 * built on first use and destroyed at normal exit in reverse order of construction.
 */
#include "bench/bench_kernel.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "module/module_entry.h"

namespace hv::bench {
namespace {

// Removes the tmpfs folder when the run ends (after the kernel, which closes its files).
struct Folder {
  std::string path;
  ~Folder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

// abort() runs no static destructors, so the scratch folder of a failed run stays behind.
[[noreturn]] void Fail(const char* what, tERROR result) {
  std::fprintf(stderr, "benchmark setup failed: %s (result %d)\n", what, static_cast<int>(result));
  std::abort();
}

const std::string& TmpfsFolder() {
  // The lambda's result is built directly in the static, with no temporary whose destructor would
  // delete the new folder.
  static Folder folder = [] {
    char name[] = "/dev/shm/hv-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) Fail("mkdtemp under /dev/shm", ERR_FAILED);
    return Folder{name};
  }();
  return folder.path;
}

std::string TmpfsPath(const std::string& name) { return TmpfsFolder() + "/" + name; }

hv::kernel::Kernel& BenchKernel() {
  TmpfsFolder();  // made first, so that it is removed after the kernel is gone
  static std::unique_ptr<hv::kernel::Kernel> kernel = [] {
    hv::kernel::Options options;
    options.trace_to_stderr = false;
    auto k = hv::kernel::Kernel::Create(options);
    if (k == nullptr) Fail("Kernel::Create", ERR_FAILED);
    tERROR result = ERR_UNEXPECTED;
    bool ok = false;
    Check(k->CallModuleEntry(&ModuleEntry, &result, &ok), "CallModuleEntry");
    if (!ok) Fail("ModuleEntry", result);
    return k;
  }();
  return *kernel;
}

void WritePatternFile(const std::string& path, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Fail("creating a pattern file", ERR_FAILED);
  // The i / 509 term breaks the 256-byte period of i * 13: byte 253 is 217, byte 509 is 218.
  for (size_t i = 0; i < size; ++i) std::fputc(static_cast<int>((i * 13 + i / 509) & 0xFF), f);
  if (std::fclose(f) != 0) Fail("writing a pattern file", ERR_FAILED);
}

// aligned_alloc wants a multiple of the alignment, so size 4096 with offset 16 takes 8192 bytes.
AlignedBuffer::AlignedBuffer(size_t size, size_t offset)
    : block_(std::aligned_alloc(4096, (size + offset + 4095) / 4096 * 4096)),
      data_(static_cast<tBYTE*>(block_) + offset),
      size_(size) {
  if (block_ == nullptr) Fail("aligned_alloc", ERR_FAILED);
  for (size_t i = 0; i < size; ++i) data_[i] = static_cast<tBYTE>(i * 7 + 1);
}

// Frees block_, since data_ may point past its start.
AlignedBuffer::~AlignedBuffer() { std::free(block_); }

}  // namespace hv::bench
