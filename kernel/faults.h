// Fault injection: a test asks the kernel to fail the n-th call of a named operation, or
// the k-th call of any operation (a sweep).
//
// Every operation of the system table, the root table, the kernel's host objects and the
// exported routines checks its name at entry:
//
//   if (tERROR e = FaultHit("ObjCreate")) return e;
//
// Names are those of the ABI headers ("PropSet", "MemAlloc", "RegisterInterface",
// "SeekWrite", ...); platform system calls use "sys:NAME" and their code is an errno value.
// Counting starts with the kernel's first InjectFault, ArmSweep or ClearFaults; before that
// a check costs one relaxed atomic load and nothing is counted.
//
// A sweep counts every call that may fail, whatever its name, and fails the k-th (once) or
// every call from the k-th on (persistent), with the code SweepCode gives for its name. The
// calls that release something are never failed by a sweep and are not counted as its
// points (see SweepMayFail): their callers cannot do anything but go on, so failing them
// would only show leaks the injection made, not the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/abi/types.h"

namespace hv::kernel {

enum class FaultMode;

namespace faults_detail {
// Set once any kernel of the process starts counting; never cleared.
extern std::atomic<bool> g_counting;
tERROR CountedFaultHit(const char* op);
}  // namespace faults_detail

// The result an operation named op must give instead of running: 0 to run normally, else
// the injected code. Without a kernel it is always 0. Until a kernel of the process starts
// counting, a check is one relaxed load, inline at the call.
inline tERROR FaultHit(const char* op) {
  if (!faults_detail::g_counting.load(std::memory_order_relaxed)) return 0;
  return faults_detail::CountedFaultHit(op);
}

// Whether a sweep may fail a call named op: false for MemFree, ObjClose, LockLeave and the
// closing system calls (sys:close, sys:closedir, sys:munmap).
bool SweepMayFail(std::string_view op);

// The code a sweep fails a call named op with: for "sys:NAME" an errno (ENOSPC for the
// calls that write or grow something, EIO for the others); for MemAlloc and MemRealloc the
// kernel's own result when no memory is left (ERR_FAILED); ERR_FAILED for every other call.
tERROR SweepCode(std::string_view op);

// The fault table of one kernel.
class Faults {
 public:
  // The n-th call from now (1-based) of op fails with code; persistent: every later one too.
  // nth 0 is taken as 1.
  void Inject(const std::string& op, uint64_t nth, tERROR code, bool persistent);
  // Arms the sweep: the k-th call from now (1-based, of the calls SweepMayFail lets fail)
  // fails; persistent: every later one too. k 0 is taken as 1. The per-name faults stay.
  void ArmSweep(uint64_t k, bool persistent);
  // Disarms everything (the sweep too) and resets the counts (counting goes on).
  void Clear();
  // Calls of op since it was last armed or cleared.
  uint64_t Count(const std::string& op) const;
  // Calls of op failed by injection (its own fault or the sweep) since it was last armed
  // or cleared.
  uint64_t FailedCount(const std::string& op) const;
  // Calls the sweep counted since it was armed (failed ones included): when this stays
  // below k the operation finished without reaching the armed call.
  uint64_t SweepCount() const;
  // The name of the first call the sweep failed since it was armed; empty when none failed.
  std::string SweepFailedCall() const;
  // The check of one call of op (see FaultHit): nothing but a relaxed load until counting
  // starts.
  tERROR Hit(const char* op) {
    return counting_.load(std::memory_order_relaxed) ? CountedHit(op) : 0;
  }

 private:
  tERROR CountedHit(const char* op);
  void StartCounting();  // mu_ held

  struct Entry {
    uint64_t calls = 0;
    uint64_t failed = 0;  // calls that were failed by injection
    uint64_t nth = 0;     // 0: not armed
    tERROR code = 0;
    bool persistent = false;
  };
  std::atomic<bool> counting_{false};
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t sweep_k_ = 0;  // 0: no sweep
  uint64_t sweep_calls_ = 0;
  bool sweep_persistent_ = false;
  std::string sweep_failed_;
};

}  // namespace hv::kernel
