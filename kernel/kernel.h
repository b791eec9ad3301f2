// The object kernel: the host that loads the module and offers everything it calls on.
//
// One kernel exists in a process at a time (tests make a fresh one per test). Clients (the
// CLI, tests, benchmarks) use this C++ interface; modules see only the host ABI of
// host/abi/, reached through the root object.
//
// How the system and root operations answer where the ABI leaves it open (the details are
// at the top of object.cpp, properties.cpp, memory.cpp, messages.cpp, imports.cpp,
// root.cpp and trace.h):
//   - A handle that is not a live object (null, closed, made up) is never read by the
//     kernel: ERR_INVALID_PARAMETER for null, ERR_OBJECT_NOT_FOUND otherwise. (The ABI's
//     inline wrappers read the handle's second word themselves before the kernel sees it.)
//   - ObjCreate of an interface nobody registered: ERR_OBJECT_NOT_FOUND. Plug-in 0 takes the
//     first interface registered with the id; among several of one plug-in the subtype
//     decides, else the first. ObjCreateDone of a finished object: ERR_UNEXPECTED.
//   - ObjClose of the root: ERR_ACCESS_DENIED; of an object another close is under way on:
//     ERR_NOT_READY.
//   - ObjCheck and ObjGetParent(iid) count an interface's constant
//     PROP_INTERFACE_COMPATIBILITY row: a container passes for an IO.
//   - Text properties are kept at the raw level (PropGet/PropSet, property rows and
//     routines, dynamic values) in the object's own code page: its PROP_CODEPAGE when its
//     interface has a row for it (1200: UTF-16LE), else CP_NARROW; the terminator is part
//     of the value. PropGetStr/PropSetStr convert to and from the caller's code page. Of an
//     id that is not a text they give ERR_INVALID_PARAMETER; a code page other than 1200 and
//     CP_NARROW is ERR_NOT_SUPPORTED.
//   - Custom property ids: 0x30000000 | type bits | 0x000F0000 | a counter from 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/abi/abi.h"

namespace hv::kernel {

// The routine a module exports as ModuleEntry.
typedef tBOOL (*ModuleEntryFn)(hOBJECT root, tDWORD reason, tERROR* out_result);

// Where named streams of native files are kept (the platform's stream store).
enum class StreamStore { kXattr, kDepot };

struct Options {
  StreamStore streams = StreamStore::kXattr;
  // Trace lines whose level lies in [trace_min, trace_max] go to standard error.
  tDWORD trace_min = 1;
  tDWORD trace_max = 300;
  bool trace_to_stderr = true;
  // When true, ObjCreateDone fails with ERR_NOT_INITIALIZED while a required property of
  // the object is pending (see Kernel::PropertyPending). Off by default; the module's
  // PropRequired calls follow the kernel's reading (1: still to be supplied), and the stream
  // enumerator's tests run with it on.
  bool enforce_required = false;
};

// One trace line as the kernel wrote it (format expanded).
struct TraceLine {
  hOBJECT obj;
  tDWORD level;
  std::string text;
};

// One message as a client subscription receives it.
struct Message {
  tDWORD msg_cls;
  tDWORD msg_id;
  hOBJECT sender;
  void* ctx;
  void* buffer;  // a SerializableRecord* when size is SIZE_RECORD
  tDWORD size;
};
typedef std::function<tERROR(const Message&)> MessageCallback;

// How an injected fault repeats.
enum class FaultMode {
  kOnce,        // only the n-th call fails
  kPersistent,  // the n-th call and every later one fail
};

// What the kernel knows of a registered interface.
struct InterfaceInfo {
  tIID iid;
  tPID pid;
  tDWORD subtype;
  tDWORD version;
  tDWORD vendor;
  tDWORD internal_count;
  tDWORD external_count;
  tDWORD row_count;
  tDWORD data_size;
  tDWORD flags;
  const void* external;
};

class Kernel {
 public:
  // Makes the process's kernel, with its root object and built-in interfaces registered.
  // Fails (returns null) while another kernel exists.
  static std::unique_ptr<Kernel> Create(const Options& options = Options());
  // The kernel of this process, or null.
  static Kernel* Current();
  // Closes every object still open (children with their parents), unloads modules.
  ~Kernel();

  hOBJECT root() const;
  const Options& options() const;

  // dlopen a module and call its ModuleEntry with reason 100. Returns the loader's result
  // (ERR_MODULE_NOT_FOUND when the library or its entry is missing); *entry_result gets the
  // module's out result, and the Boolean it returned is in *entry_ok.
  tERROR LoadModule(const std::string& path, tERROR* entry_result, bool* entry_ok = nullptr);
  // The same for a module linked into the program.
  tERROR CallModuleEntry(ModuleEntryFn entry, tERROR* entry_result, bool* entry_ok = nullptr);

  // Interfaces registered so far, in registration order (the kernel's own included).
  std::vector<InterfaceInfo> Interfaces() const;
  // The external method table registered for obj's interface, or null.
  const void* ExternalTable(hOBJECT obj) const;
  // Asks the interface (iid, pid, subtype; chosen as ObjCreate chooses) whether an object of
  // it can be made over obj: its ObjectProbe result (errOK when it has none).
  // ERR_OBJECT_NOT_FOUND when there is no such interface or obj is not live.
  tERROR Probe(hOBJECT obj, tIID iid, tPID pid, tDWORD subtype = 0);

  // Required properties (rows flagged pfREQUIRED). Each such row of a new object starts
  // pending; a successful PropSet or PropSetStr of the property clears it. PropRequired(obj,
  // prop, flag) reads its flag as "must still be supplied": 1 marks the property pending, 0
  // clears it (for any property id). Whether ObjCreateDone enforces it: Options.
  bool PropertyPending(hOBJECT obj, tPROPID prop) const;

  // Tracing: the level window of the standard-error sink, and a capture sink for tests.
  void SetTraceWindow(tDWORD min_level, tDWORD max_level);
  void CaptureTrace(bool on);
  std::vector<TraceLine> TakeTrace();

  // A client subscription: cb receives messages of msg_cls sent by interest or any of its
  // descendants (interest null: by any object), synchronously on the sender's thread. A
  // failing answer goes back to the sender. Returns the subscription's id, or 0 when
  // interest is not a live object. The subscription ends with Unsubscribe, or when its
  // object of interest closes; an exception from cb answers ERR_UNEXPECTED.
  uint64_t Subscribe(tDWORD msg_cls, hOBJECT interest, MessageCallback cb);
  void Unsubscribe(uint64_t subscription);

  // Counters of live objects (the root excluded) and live memory blocks.
  size_t LiveObjects() const;
  size_t LiveBlocks() const;

  // Fault injection: the nth call (counted from now, 1-based) of the named operation fails
  // with code. Names are system-table, root, host-object and import operations ("MemAlloc",
  // "ObjCreate", "SeekWrite", "RegisterInterface", ...) and platform system calls as
  // "sys:pwrite" (code is then an errno value). A call whose result is not a tERROR
  // (PropGetDword, ObjGetParent, ...) gives 0 (null) when hit. ObjCreateQuick is a fault
  // point of its own and does not count as ObjCreate or ObjCreateDone.
  void InjectFault(const std::string& op, uint64_t nth, tERROR code,
                   FaultMode mode = FaultMode::kOnce);
  void ClearFaults();
  // How often the named operation was called since it was last armed or cleared. Calls are
  // counted from the kernel's first InjectFault, ArmFaultSweep or ClearFaults on (before
  // that, 0).
  uint64_t CallCount(const std::string& op) const;
  // How many of those calls an injected fault or the sweep failed ("sys:unlink": the
  // removals the file system refused).
  uint64_t FailedCallCount(const std::string& op) const;
  // A fault sweep: counting from now, the k-th call of any operation fails (kOnce), or every
  // call from the k-th on (kPersistent), each with a code that fits its kind: an errno for
  // "sys:NAME" (ENOSPC for writing calls, EIO for the others), ERR_FAILED for the others
  // (MemAlloc's own code when no memory is left). Releasing calls (MemFree, ObjClose,
  // LockLeave, sys:close, sys:closedir, sys:munmap) are never failed and not counted.
  // Per-name faults armed with InjectFault stay in force beside it; ClearFaults ends it.
  void ArmFaultSweep(uint64_t k, FaultMode mode);
  // The calls the sweep counted since it was armed, the failed ones included: below k when
  // the work ran to its end without reaching the armed call.
  uint64_t FaultSweepCount() const;
  // The name of the k-th call when the sweep failed it, else empty.
  std::string FaultSweepFailedCall() const;

  // Durability batches, for many small stores in a row: one flush of the file system for
  // all of them instead of two syncs each (details in native_batch.h). From
  // BeginDurabilityBatch on, every container file the native IO creates
  // (PROP_NATIVE_CONTAINER_FLAG) joins the new batch, until the next Begin or the batch's
  // commit: its Flush returns without waiting for the disk, and it stays hidden on the disk
  // while reads through the kernel see the attributes its writer set.
  // CommitDurabilityBatch(batch) syncs each file system the batch wrote to, then gives its
  // files the attributes their writers set, and ends it: errOK only when all of that was
  // done. It may run on one thread while the files of a newer batch are written on others.
  // No store of a batch may be reported as done before its commit returns errOK; on a
  // failure the stores of the batch are not durable, or not visible, and must be treated as
  // failed. A kernel closed with batches open leaves their files hidden.
  uint64_t BeginDurabilityBatch();
  tERROR CommitDurabilityBatch(uint64_t batch);

 private:
  Kernel();
  struct State;
  std::unique_ptr<State> state_;
  friend struct KernelAccess;
};

}  // namespace hv::kernel
