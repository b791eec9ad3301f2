#include "kernel/faults.h"

#include "kernel/core.h"

namespace hv::kernel {

tERROR FaultHit(const char* op) {
  CoreState* core = Core();
  if (core == nullptr || op == nullptr) return errOK;
  return core->faults.Hit(op);
}

void Faults::Inject(const std::string& op, uint64_t nth, tERROR code, bool persistent) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entries_[op];
  e.calls = 0;
  e.nth = nth == 0 ? 1 : nth;
  e.code = code;
  e.persistent = persistent;
  counting_.store(true, std::memory_order_release);
}

void Faults::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  counting_.store(true, std::memory_order_release);
}

uint64_t Faults::Count(const std::string& op) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(op);
  return it == entries_.end() ? 0 : it->second.calls;
}

tERROR Faults::Hit(const char* op) {
  if (!counting_.load(std::memory_order_relaxed)) return errOK;
  try {
    std::lock_guard<std::mutex> lock(mu_);
    Entry& e = entries_[op];
    ++e.calls;
    if (e.nth == 0 || e.calls < e.nth) return errOK;
    if (e.calls == e.nth) {
      tERROR code = e.code;
      if (!e.persistent) e.nth = 0;
      return code;
    }
    return e.persistent ? e.code : errOK;
  } catch (...) {
    return errOK;  // no memory for the count: the call runs as if nothing were armed
  }
}

}  // namespace hv::kernel
