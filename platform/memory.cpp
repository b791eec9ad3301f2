// VirtualAlloc and VirtualFree over mmap and munmap.
#include <errno.h>
#include <sys/mman.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/internal/sys.h"
#include "platform/testing.h"
#include "platform/win32.h"

namespace hv::platform {
namespace {

// Sizes of live allocations, so that MEM_RELEASE (which gives none) can unmap them.
// A few released small mappings are kept for the next allocations of their size: a caller
// that takes and releases a page per call (an identifier's content buffer, per stored file,
// on as many threads as store at once) would otherwise pay a map, a page fault and an unmap
// each time, and every unmap of a threaded process interrupts every core it runs on.
struct Allocations {
  std::mutex mu;
  std::map<uintptr_t, size_t> sizes;
  struct Spare {
    void* at = nullptr;
    size_t size = 0;
  };
  std::array<Spare, 16> spares;
  size_t spare_count = 0;  // spares[0, spare_count) are held
};

constexpr size_t kMaxSpare = size_t{64} << 10;

Allocations& allocations() {
  static Allocations* a = new Allocations;  // never destroyed: frees may come until exit
  return *a;
}

}  // namespace

void DropSpareMapping() {
  Allocations& a = allocations();
  std::array<Allocations::Spare, 16> spares;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    spares = a.spares;
    count = a.spare_count;
    a.spare_count = 0;
  }
  for (size_t i = 0; i < count; ++i) sys::munmap(spares[i].at, spares[i].size);
}

}  // namespace hv::platform

extern "C" {

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType,
                           DWORD flProtect) {
  using namespace hv::platform;
  if (lpAddress != nullptr || dwSize == 0 || flProtect != PAGE_READWRITE ||
      (flAllocationType & MEM_COMMIT) == 0 ||
      (flAllocationType & ~(MEM_COMMIT | MEM_RESERVE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* p = nullptr;
  {
    Allocations& a = allocations();
    std::lock_guard<std::mutex> lock(a.mu);
    for (size_t i = a.spare_count; i-- > 0;) {
      if (a.spares[i].size != dwSize) continue;
      p = a.spares[i].at;
      a.spares[i] = a.spares[--a.spare_count];
      break;
    }
  }
  if (p != nullptr) {
    std::memset(p, 0, dwSize);  // committed memory reads as zeros, as a fresh mapping does
  } else {
    p = sys::mmap(nullptr, dwSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (p == MAP_FAILED) {
    SetLastError(errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    Allocations& a = allocations();
    std::lock_guard<std::mutex> lock(a.mu);
    a.sizes[reinterpret_cast<uintptr_t>(p)] = dwSize;
  } catch (...) {
    sys::munmap(p, dwSize);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return p;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  using namespace hv::platform;
  if (lpAddress == nullptr || dwSize != 0 || dwFreeType != MEM_RELEASE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Allocations& a = allocations();
  size_t size;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    auto it = a.sizes.find(reinterpret_cast<uintptr_t>(lpAddress));
    if (it == a.sizes.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    size = it->second;
    a.sizes.erase(it);
    if (a.spare_count < a.spares.size() && size <= kMaxSpare) {
      a.spares[a.spare_count++] = Allocations::Spare{lpAddress, size};
      return TRUE;
    }
  }
  if (sys::munmap(lpAddress, size) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
