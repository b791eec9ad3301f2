// VirtualAlloc and VirtualFree over mmap and munmap.
#include <errno.h>
#include <sys/mman.h>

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
// One released small mapping is kept for the next allocation of its size: a caller that
// takes and releases a page per call (an identifier's content buffer, per stored file)
// would otherwise pay a map, a page fault and an unmap each time.
struct Allocations {
  std::mutex mu;
  std::map<uintptr_t, size_t> sizes;
  void* spare = nullptr;
  size_t spare_size = 0;
};

constexpr size_t kMaxSpare = size_t{64} << 10;

Allocations& allocations() {
  static Allocations* a = new Allocations;  // never destroyed: frees may come until exit
  return *a;
}

}  // namespace

void DropSpareMapping() {
  Allocations& a = allocations();
  void* spare = nullptr;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    spare = a.spare;
    size = a.spare_size;
    a.spare = nullptr;
    a.spare_size = 0;
  }
  if (spare != nullptr) sys::munmap(spare, size);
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
    if (a.spare != nullptr && a.spare_size == dwSize) {
      p = a.spare;
      a.spare = nullptr;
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
    if (a.spare == nullptr && size <= kMaxSpare) {
      a.spare = lpAddress;
      a.spare_size = size;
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
