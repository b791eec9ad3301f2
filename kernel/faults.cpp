#include "kernel/faults.h"

#include <cerrno>

#include "kernel/kernel_state.h"

namespace hv::kernel {

namespace faults_detail {

std::atomic<bool> g_counting{false};

tERROR CountedFaultHit(const char* op) {
  CoreState* core = Core();
  if (core == nullptr || op == nullptr) return errOK;
  return core->faults.Hit(op);
}

}  // namespace faults_detail

bool SweepMayFail(std::string_view op) {
  // Releasing calls. A failed MemFree or ObjClose of a live object leaves the block or the
  // object alive, LockLeave leaves the lock held, and close(2), closedir(3) and munmap(2)
  // release their resource on Linux whatever they report: none of them is a failure the
  // code above could handle other than by going on.
  static constexpr std::string_view kNever[] = {"MemFree",   "ObjClose",     "LockLeave",
                                                "sys:close", "sys:closedir", "sys:munmap"};
  for (std::string_view n : kNever) {
    if (op == n) return false;
  }
  return true;
}

tERROR SweepCode(std::string_view op) {
  constexpr std::string_view kSys = "sys:";
  if (op.substr(0, kSys.size()) == kSys) {
    // Calls that write data or metadata, or make something new, run out of space; the
    // others meet an input/output error.
    static constexpr std::string_view kSpace[] = {"pwrite",    "ftruncate", "fsync",
                                                  "fdatasync", "fsetxattr", "mkdir",
                                                  "link",      "rename",    "renameat2"};
    std::string_view name = op.substr(kSys.size());
    for (std::string_view n : kSpace) {
      if (name == n) return ENOSPC;
    }
    return EIO;
  }
  return ERR_FAILED;  // MemAlloc and MemRealloc give it too when calloc finds no memory
}

void Faults::Inject(const std::string& op, uint64_t nth, tERROR code, bool persistent) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entries_[op];
  e.calls = 0;
  e.failed = 0;
  e.nth = nth == 0 ? 1 : nth;
  e.code = code;
  e.persistent = persistent;
  StartCounting();
}

void Faults::ArmSweep(uint64_t k, bool persistent) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep_k_ = k == 0 ? 1 : k;
  sweep_calls_ = 0;
  sweep_persistent_ = persistent;
  sweep_failed_.clear();
  StartCounting();
}

void Faults::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  sweep_k_ = 0;
  sweep_calls_ = 0;
  sweep_persistent_ = false;
  sweep_failed_.clear();
  StartCounting();
}

uint64_t Faults::Count(const std::string& op) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(op);
  return it == entries_.end() ? 0 : it->second.calls;
}

uint64_t Faults::FailedCount(const std::string& op) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(op);
  return it == entries_.end() ? 0 : it->second.failed;
}

uint64_t Faults::SweepCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sweep_calls_;
}

std::string Faults::SweepFailedCall() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sweep_failed_;
}

void Faults::StartCounting() {
  counting_.store(true, std::memory_order_release);
  faults_detail::g_counting.store(true, std::memory_order_release);
}

tERROR Faults::CountedHit(const char* op) {
  try {
    std::lock_guard<std::mutex> lock(mu_);
    tERROR result = errOK;
    Entry& e = entries_[op];
    ++e.calls;
    if (e.nth != 0 && e.calls >= e.nth) {
      if (e.calls == e.nth) {
        result = e.code;
        if (!e.persistent) e.nth = 0;
      } else if (e.persistent) {
        result = e.code;
      }
    }
    if (sweep_k_ != 0 && SweepMayFail(op)) {
      ++sweep_calls_;
      const bool fails = sweep_persistent_ ? sweep_calls_ >= sweep_k_ : sweep_calls_ == sweep_k_;
      if (fails && result == errOK) {
        result = SweepCode(op);
        if (sweep_calls_ == sweep_k_) sweep_failed_ = op;
      }
    }
    if (result != errOK) ++e.failed;
    return result;
  } catch (...) {
    return errOK;  // no memory for the count: the call runs as if nothing were armed
  }
}

}  // namespace hv::kernel
