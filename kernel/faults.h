// Fault injection: a test asks the kernel to fail the n-th call of a named operation.
//
// Every operation of the system table, the root table, the kernel's host objects and the
// exported routines checks its name at entry:
//
//   if (tERROR e = FaultHit("ObjCreate")) return e;
//
// Names are those of the ABI headers ("PropSet", "MemAlloc", "RegisterInterface",
// "SeekWrite", ...); platform system calls use "sys:NAME" and their code is an errno value.
// Counting starts with the kernel's first InjectFault or ClearFaults; before that a check
// costs one relaxed atomic load and nothing is counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "host/abi/types.h"

namespace hv::kernel {

enum class FaultMode;

// The result an operation named op must give instead of running: 0 to run normally, else
// the injected code. Without a kernel it is always 0.
tERROR FaultHit(const char* op);

// The fault table of one kernel.
class Faults {
 public:
  // The n-th call from now (1-based) of op fails with code; persistent: every later one too.
  // nth 0 is taken as 1.
  void Inject(const std::string& op, uint64_t nth, tERROR code, bool persistent);
  // Disarms everything and resets the counts (counting goes on).
  void Clear();
  // Calls of op since it was last armed or cleared.
  uint64_t Count(const std::string& op) const;
  // The check of one call of op (see FaultHit).
  tERROR Hit(const char* op);

 private:
  struct Entry {
    uint64_t calls = 0;
    uint64_t nth = 0;  // 0: not armed
    tERROR code = 0;
    bool persistent = false;
  };
  std::atomic<bool> counting_{false};
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace hv::kernel
