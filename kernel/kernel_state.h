// Inner state of the kernel, shared by the files that implement its operations.
//
// One kernel exists per process at a time; the operations reached through the system and
// root tables find it through Core(). Nothing here is part of the client API (kernel.h).
//
// Locks, in the order they may nest (never the other way round):
//   a shard of the live set (taken by every lookup)  >  ObjectHeader::kids_mu (an object's
//     list of children)
//   ObjectHeader::mu (blocks, dynamic values), tree_wait_mu, iface_mu, custom_mu, bus.mu,
//   trace.mu, faults: leaves, never held while taking another.
// There is no lock of the whole tree: a create or close of one object takes the lock of its
// parent's children and one shard of the live set, so threads that work under different
// parents never wait for each other.
// No kernel lock is held while module code runs (internal slots, property routines,
// MsgReceive, client callbacks), so that code may call back into the kernel freely.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/faults.h"
#include "kernel/kernel.h"
#include "kernel/sharded_counter.h"
#include "kernel/sharded_mutex.h"

namespace hv::kernel {

// A registered interface: the values given to RegisterInterface. The tables stay the
// registrant's; the kernel keeps their addresses.
struct InterfaceRec {
  tIID iid = 0;
  tPID pid = 0;
  tDWORD subtype = 0;
  tDWORD version = 0;
  tDWORD vendor = 0;
  const InternalTable* internal = nullptr;
  tDWORD internal_count = 0;  // slots of internal that may be read (at most 12)
  const void* external = nullptr;
  tDWORD external_count = 0;
  const PropertyRow* rows = nullptr;
  tDWORD row_count = 0;
  tDWORD data_size = 0;
  tDWORD flags = 0;
  tIID compat = 0;                // a constant PROP_INTERFACE_COMPATIBILITY row, else 0
  std::vector<tPROPID> required;  // ids of the rows flagged pfREQUIRED
  std::unordered_map<tPROPID, const PropertyRow*> by_id;  // first row of each id

  // Internal slot n, or null when the table is absent or shorter.
  template <typename Fn>
  Fn Slot(Fn InternalTable::*member, size_t n) const {
    if (internal == nullptr || n >= internal_count) return nullptr;
    return internal->*member;
  }
  const PropertyRow* Row(tPROPID id) const {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  }
  // True when an object of this interface is of interface iid (0: any), directly or
  // through its compatibility row.
  bool IsOf(tIID want) const { return want == 0 || want == iid || (compat != 0 && want == compat); }
};

enum class Phase : uint8_t {
  kUnfinished,  // made by ObjCreate, ObjCreateDone not yet (or not successfully) run
  kFinished,    // ObjCreateDone succeeded
  kClosing,     // claimed by a close; it runs to the end
};

// Kernel bookkeeping of one object. It lies in the same allocation as the handle, in front
// of it: [ObjectHeader][padding][handle: 3 words][data block]. The data block is aligned
// for any type (alignof(std::max_align_t)).
struct ObjectHeader {
  const InterfaceRec* iface = nullptr;
  // Tree links. The parent is set before the object is linked and stays while it lives; an
  // object is unlinked only once it has no children and can get none (sealed): the chain of
  // parents above a live object stands still while it lives, so a walk up from an object
  // its caller holds needs no lock (MsgSend's). first_child, last_child and sealed are
  // guarded by this object's kids_mu, prev and next by the parent's.
  ObjectHeader* parent = nullptr;
  ObjectHeader* first_child = nullptr;
  ObjectHeader* last_child = nullptr;
  ObjectHeader* prev = nullptr;  // siblings, in creation order
  ObjectHeader* next = nullptr;
  bool sealed = false;  // being disposed of: no child may be linked any more
  SpinLock kids_mu;
  // Changed by atomic exchange or compare-and-swap while the object cannot go: under its
  // shard of the live set, or under its parent's kids_mu.
  std::atomic<Phase> phase{Phase::kUnfinished};
  std::atomic<bool> in_bus{false};  // a message registration names this object

  // Guarded by mu.
  std::mutex mu;
  std::unordered_set<void*> blocks;
  std::unordered_map<tPROPID, std::string> dynamic;
  std::unordered_set<tPROPID> pending;  // required properties still to be supplied

  hOBJECT handle();
  static ObjectHeader* FromHandle(hOBJECT h);  // only for a handle known to be live
};

// One message registration: a module handler (handler set) or a client subscription.
struct Registration {
  uint64_t id = 0;
  tDWORD cls = 0;
  hOBJECT handler = nullptr;   // receives through its MsgReceive slot; null for a client
  hOBJECT interest = nullptr;  // messages sent by it or its descendants; null: by anyone
  MessageCallback callback;    // clients only
  std::atomic<bool> active{true};
  std::atomic<int> inflight{0};
};

struct MessageBus {
  // Shared by senders, which only read the registrations; taken whole to change them.
  ShardedSharedMutex mu;
  std::condition_variable_any idle;  // a registration's last in-flight delivery ended
  uint64_t next_id = 1;
  // The registrations of one message class: by their object of interest, and those without
  // one, each list in registration order. A send looks up only its sender's chain, so it
  // never reads the registrations of objects other threads are working with.
  struct ClassRegistrations {
    std::unordered_map<hOBJECT, std::vector<std::shared_ptr<Registration>>> by_interest;
    std::vector<std::shared_ptr<Registration>> anyone;
  };
  std::unordered_map<tDWORD, ClassRegistrations> by_class;
};

struct TraceState {
  std::mutex mu;
  std::atomic<bool> capture{false};  // read without mu to skip lines nobody keeps
  std::vector<TraceLine> lines;
  std::atomic<tDWORD> min_level{1};
  std::atomic<tDWORD> max_level{300};
  std::atomic<bool> to_stderr{true};
};

struct CoreState {
  Options options;

  // Objects.
  // A close that waits for children other threads are closing sleeps on tree_changed;
  // tree_waiters counts such waits, so that an object leaving the tree wakes nobody (and
  // takes no lock) when nobody waits.
  std::mutex tree_wait_mu;
  std::condition_variable tree_changed;
  std::atomic<size_t> tree_waiters{0};
  // Live objects (the root too), looked up by every call on a handle. An object enters it
  // before it is linked under its parent and leaves it before it is unlinked.
  ShardedHandleSet<hOBJECT> live;
  ObjectHeader* root = nullptr;
  ShardedCounter live_objects;  // the root excluded
  ShardedCounter live_blocks;

  // Interfaces, in registration order.
  mutable ShardedSharedMutex iface_mu;  // read by every create
  std::vector<std::unique_ptr<InterfaceRec>> interfaces;
  InterfaceRec root_iface;

  // Properties registered by name.
  std::mutex custom_mu;
  std::unordered_map<std::string, tPROPID> custom;
  tDWORD custom_next = 1;

  MessageBus bus;
  TraceState trace;
  Faults faults;

  // Libraries loaded by LoadModule, unloaded when the kernel goes.
  std::mutex modules_mu;
  std::vector<void*> modules;
};

// The state a Kernel object owns.
struct Kernel::State : CoreState {};

// The process's kernel state, or null.
CoreState* Core();
void SetCore(CoreState* core);

// The header of h when h is a live object, else null. Asks only the live set.
ObjectHeader* Lookup(hOBJECT h);
// The same for a caller that has the core at hand.
ObjectHeader* LookupLocked(CoreState* core, hOBJECT h);

// The tables every object and the root carry.
extern const SystemTable kSystemTable;
extern const RootTable kRootTable;

// The slots of the system table, each with its fault point at entry (object.cpp,
// properties.cpp, memory.cpp, messages.cpp).
tERROR SysPropGet(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size);
tBOOL SysPropGetBool(hOBJECT obj, tPROPID prop);
tDWORD SysPropGetDword(hOBJECT obj, tPROPID prop);
tQWORD SysPropGetQword(hOBJECT obj, tPROPID prop);
tERROR SysPropSet(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size);
tERROR SysPropSetBool(hOBJECT obj, tPROPID prop, tBOOL value);
tERROR SysPropSetDword(hOBJECT obj, tPROPID prop, tDWORD value);
tERROR SysPropDelete(hOBJECT obj, tPROPID prop);
hOBJECT SysObjGetParent(hOBJECT obj, tIID iid);
tERROR SysObjCreate(hOBJECT obj, hOBJECT* out, tIID iid, tPID pid, tDWORD subtype);
tERROR SysObjCreateDone(hOBJECT obj);
tERROR SysObjCheck(hOBJECT obj, hOBJECT target, tIID iid, tPID pid, tDWORD subtype, tDWORD flags);
tERROR SysObjClose(hOBJECT obj);
tERROR SysMsgSend(hOBJECT obj, tDWORD msg_cls, tDWORD msg_id, void* ctx, void* buffer, tDWORD size);
tERROR SysMsgHandlerRegister(hOBJECT obj, tDWORD msg_cls, tDWORD flags, hOBJECT interest, tDWORD r0,
                             tDWORD r1, tDWORD r2, tDWORD r3);
tERROR SysObjCreateQuick(hOBJECT obj, hOBJECT* out, tIID iid, tPID pid, tDWORD subtype);
tERROR SysMemAlloc(hOBJECT obj, void** out, tDWORD size);
tERROR SysMemRealloc(hOBJECT obj, void** out, void* old, tDWORD size);
tERROR SysMemFree(hOBJECT obj, void* block);
tERROR SysPropGetStr(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size,
                     tCODEPAGE cp);
tERROR SysPropSetStr(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size,
                     tCODEPAGE cp);
tERROR SysPropIsPresent(hOBJECT obj, tPROPID prop);
tERROR SysPropRequired(hOBJECT obj, tPROPID prop, tDWORD flag);

// Root slots of imports.cpp.
tERROR RootResolveImportTable(hOBJECT root, tDWORD flags, const ImportEntry* table, tPID pid);
tERROR RootResolveImport(hOBJECT root, void** out, tDWORD exporter, tDWORD function_id,
                         tDWORD flags);

// Objects (object.cpp).
ObjectHeader* NewRootObject(CoreState* core);
// Closes every child of h (last made first) and waits for children that other threads are
// closing. No lock held by the caller.
void CloseChildren(CoreState* core, ObjectHeader* h);
// Frees the root after its children are gone.
void FreeRootObject(CoreState* core);
tERROR ObjCreateImpl(hOBJECT parent, hOBJECT* out, tIID iid, tPID pid, tDWORD subtype);
tERROR ObjCreateDoneImpl(hOBJECT obj);
tERROR ObjCloseImpl(hOBJECT obj);
// Asks the interface (iid, pid) whether an object of it can be made over obj: the result of
// its ObjectProbe slot, errOK when it has none, ERR_OBJECT_NOT_FOUND for no such interface.
tERROR ProbeImpl(hOBJECT obj, tIID iid, tPID pid, tDWORD subtype);

// Memory (memory.cpp): frees every block of h (at close).
void FreeAllBlocks(CoreState* core, ObjectHeader* h);

// Properties (properties.cpp): the raw read and write without the entry fault point.
tERROR PropGetImpl(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size);
tERROR PropSetImpl(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size);

// Messages (messages.cpp): drops the registrations whose handler or interest is h, and
// waits for deliveries to them that run on other threads.
void DropRegistrationsOf(CoreState* core, hOBJECT h);
uint64_t AddRegistration(CoreState* core, std::shared_ptr<Registration> reg);
void RemoveRegistration(CoreState* core, uint64_t id);

// Registers the kernel's own interfaces (builtin_interfaces.cpp).
tERROR RegisterBuiltins(hOBJECT root);

// Unloads the libraries of LoadModule, last loaded first (loader.cpp).
void UnloadModules(CoreState* core);

// Registration (root.cpp) without the fault point: the kernel's own interfaces use it.
tERROR RegisterInterfaceImpl(hOBJECT root, tIID iid, tPID pid, tDWORD subtype, tDWORD version,
                             tDWORD vendor, const InternalTable* internal, tDWORD internal_count,
                             const void* external, tDWORD external_count, const PropertyRow* rows,
                             tDWORD row_count, tDWORD data_size, tDWORD flags);

// The text of a string object in UTF-8 (CP_NARROW), read through its ExportToBuffer.
// False when obj is not a live string object or the export fails.
bool StringObjectText(hOBJECT obj, std::string* out);

// Runs fn, turning an escaping exception into a result code: nothing may throw across the
// ABI.
template <typename Fn>
tERROR Guarded(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return ERR_FAILED;
  } catch (...) {
    return ERR_UNEXPECTED;
  }
}

// A reserved slot: answers ERR_NOT_IMPLEMENTED to a caller that reaches it anyway.
tERROR ReservedSlot();
template <typename Slot>
Slot Reserved() {
  return reinterpret_cast<Slot>(&ReservedSlot);
}

}  // namespace hv::kernel
