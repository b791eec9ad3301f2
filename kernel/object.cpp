// Objects and handles: creation, finishing, closing, the tree and the registry of live
// handles.
//
// Life of an object:
//   ObjCreate      the allocation is made (bookkeeping, handle, zero-filled data), linked
//                  under its parent and registered; then ObjectNew(obj, 1), the kernel's
//                  system table into the second word, the external table into the first
//                  word if ObjectNew left it empty, and ObjectInit. A failing ObjectNew frees
//                  the object at once; a failing ObjectInit closes it.
//   ObjCreateDone  ObjectInitDone; on success the object is finished. On failure it stays
//                  unfinished and the creator closes it.
//   ObjClose       ObjectPreClose (children still open), the children (last made first),
//                  ObjectClose, children made meanwhile, then the object leaves the tree,
//                  its message registrations go, its blocks and dynamic values are freed.
//                  It returns the first failure of ObjectPreClose and ObjectClose.
//
// Every entry checks its handle against the registry, so a dead or bogus handle gives
// ERR_OBJECT_NOT_FOUND (ERR_INVALID_PARAMETER for null) and is never dereferenced.
//
// Locking: each object guards its own list of children (kids_mu), and the registry its
// shards. A create enters the new object in the registry, then links it under its parent
// while the parent's shard is held (so the parent cannot leave meanwhile); a close seals
// the object once it has no children left (no create may link one any more), takes it out
// of the registry, then unlinks it from its parent. A parent therefore outlives each of its
// children, and the children of different parents are made and closed without waiting for
// each other.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel/kernel_state.h"

namespace hv::kernel {
namespace {

constexpr size_t kDataAlign = alignof(std::max_align_t);

constexpr size_t RoundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Offsets within an object's allocation.
constexpr size_t kDataOffset = RoundUp(sizeof(ObjectHeader) + sizeof(tagOBJECT), kDataAlign);
constexpr size_t kHandleOffset = kDataOffset - sizeof(tagOBJECT);
static_assert(kHandleOffset % alignof(tagOBJECT) == 0, "the handle is word-aligned");
static_assert(kHandleOffset >= sizeof(ObjectHeader), "the header lies in front of the handle");

// Makes an object of iface (not yet linked or registered).
ObjectHeader* Allocate(const InterfaceRec* iface) {
  size_t total = kDataOffset + iface->data_size;
  void* mem = ::operator new(total, std::align_val_t(kDataAlign), std::nothrow);
  if (mem == nullptr) return nullptr;
  std::memset(mem, 0, total);
  auto* h = new (mem) ObjectHeader();
  h->iface = iface;
  hOBJECT obj = h->handle();
  obj->vtbl = nullptr;
  obj->sys = &kSystemTable;
  obj->data = reinterpret_cast<char*>(mem) + kDataOffset;
  return h;
}

void Deallocate(ObjectHeader* h) {
  h->~ObjectHeader();
  ::operator delete(static_cast<void*>(h), std::align_val_t(kDataAlign));
}

// Links h as the last child of parent; false when parent is sealed. parent->kids_mu held.
bool LinkLocked(ObjectHeader* parent, ObjectHeader* h) {
  if (parent->sealed) return false;
  h->parent = parent;
  h->prev = parent->last_child;
  h->next = nullptr;
  if (parent->last_child != nullptr) {
    parent->last_child->next = h;
  } else {
    parent->first_child = h;
  }
  parent->last_child = h;
  return true;
}

// Unlinks h from its parent. parent->kids_mu held.
void UnlinkLocked(ObjectHeader* parent, ObjectHeader* h) {
  if (h->prev != nullptr) {
    h->prev->next = h->next;
  } else {
    parent->first_child = h->next;
  }
  if (h->next != nullptr) {
    h->next->prev = h->prev;
  } else {
    parent->last_child = h->prev;
  }
  h->parent = h->prev = h->next = nullptr;
}

// Calls an internal slot that takes only the object; absent slots succeed.
tERROR CallSlot(ObjectHeader* h, tERROR (*InternalTable::*member)(hOBJECT), size_t n) {
  auto fn = h->iface->Slot(member, n);
  if (fn == nullptr) return errOK;
  return fn(h->handle());
}

// Wakes the closes that wait for children other threads are closing (CloseChildren).
void TreeChanged(CoreState* core) {
  if (core->tree_waiters.load() == 0) return;
  std::lock_guard<std::mutex> lock(core->tree_wait_mu);
  core->tree_changed.notify_all();
}

// Closes the children of h until it has none, then seals it: no child can be linked under
// it any more.
void CloseChildrenAndSeal(CoreState* core, ObjectHeader* h) {
  for (;;) {
    CloseChildren(core, h);
    std::lock_guard<SpinLock> lock(h->kids_mu);
    if (h->first_child != nullptr) continue;  // made by another thread in the meantime
    h->sealed = true;
    return;
  }
}

// Finishes a close whose module steps are done (or skipped): children made meanwhile are
// closed, the object leaves the tree and everything it owns is freed.
void Dispose(CoreState* core, ObjectHeader* h) {
  CloseChildrenAndSeal(core, h);
  core->live.Erase(h->handle());
  if (ObjectHeader* parent = h->parent) {
    std::lock_guard<SpinLock> lock(parent->kids_mu);
    UnlinkLocked(parent, h);
  }
  TreeChanged(core);
  DropRegistrationsOf(core, h->handle());
  FreeAllBlocks(core, h);
  Deallocate(h);
  core->live_objects.Sub(1);
}

// Closes an object that the caller has claimed (phase kClosing). The object goes in any
// case; the result is the first failure of its ObjectPreClose and ObjectClose, so that a
// close that could not do its work (a delete-on-close that left the file) is reported.
tERROR CloseClaimed(CoreState* core, ObjectHeader* h) {
  tERROR pre = CallSlot(h, &InternalTable::ObjectPreClose, 5);
  CloseChildren(core, h);
  tERROR close = CallSlot(h, &InternalTable::ObjectClose, 6);
  Dispose(core, h);
  return HV_FAILED(pre) ? pre : (HV_FAILED(close) ? close : errOK);
}

// The interface that ObjCreate(iid, pid, subtype) makes: pid 0 takes the first registered
// with iid; among several candidates the subtype decides, else the first one.
const InterfaceRec* FindInterface(CoreState* core, tIID iid, tPID pid, tDWORD subtype) {
  std::shared_lock<ShardedSharedMutex> lock(core->iface_mu);
  const InterfaceRec* first = nullptr;
  size_t candidates = 0;
  for (const auto& rec : core->interfaces) {
    if (rec->iid != iid || (pid != 0 && rec->pid != pid)) continue;
    if (first == nullptr) first = rec.get();
    ++candidates;
  }
  if (pid == 0 || candidates < 2) return first;
  for (const auto& rec : core->interfaces) {
    if (rec->iid == iid && rec->pid == pid && rec->subtype == subtype) return rec.get();
  }
  return first;
}

}  // namespace

hOBJECT ObjectHeader::handle() {
  return reinterpret_cast<hOBJECT>(reinterpret_cast<char*>(this) + kHandleOffset);
}

ObjectHeader* ObjectHeader::FromHandle(hOBJECT h) {
  return reinterpret_cast<ObjectHeader*>(reinterpret_cast<char*>(h) - kHandleOffset);
}

ObjectHeader* LookupLocked(CoreState* core, hOBJECT h) {
  if (h == nullptr || core == nullptr) return nullptr;
  if (!core->live.Contains(h)) return nullptr;
  return ObjectHeader::FromHandle(h);
}

ObjectHeader* Lookup(hOBJECT h) {
  // The live set has locks of its own: a lookup keeps no create or close waiting.
  return LookupLocked(Core(), h);
}

ObjectHeader* NewRootObject(CoreState* core) {
  core->root_iface.iid = IID_ROOT;
  core->root_iface.pid = PID_KERNEL;
  core->root_iface.version = 1;
  ObjectHeader* h = Allocate(&core->root_iface);
  if (h == nullptr) return nullptr;
  h->handle()->vtbl = &kRootTable;
  h->phase = Phase::kFinished;
  core->root = h;
  core->live.Insert(h->handle());
  return h;
}

void FreeRootObject(CoreState* core) {
  ObjectHeader* h = core->root;
  if (h == nullptr) return;
  CloseChildrenAndSeal(core, h);
  core->live.Erase(h->handle());
  core->root = nullptr;
  DropRegistrationsOf(core, h->handle());
  FreeAllBlocks(core, h);
  Deallocate(h);
}

void CloseChildren(CoreState* core, ObjectHeader* h) {
  for (;;) {
    ObjectHeader* claimed = nullptr;
    {
      // A child stays linked, and so alive, while kids_mu is held: it is unlinked under it.
      std::lock_guard<SpinLock> lock(h->kids_mu);
      if (h->first_child == nullptr) return;
      for (ObjectHeader* c = h->last_child; c != nullptr && claimed == nullptr; c = c->prev) {
        if (c->phase.exchange(Phase::kClosing) != Phase::kClosing) claimed = c;
      }
    }
    if (claimed != nullptr) {
      CloseClaimed(core, claimed);
      continue;
    }
    // The rest are being closed by other threads: wait until one of them has left. The
    // count of waiters goes up before the children are looked at again, so a child that
    // leaves after that look sees it and wakes this wait.
    std::unique_lock<std::mutex> wait(core->tree_wait_mu);
    core->tree_waiters.fetch_add(1);
    bool all_closing = true;
    {
      std::lock_guard<SpinLock> lock(h->kids_mu);
      for (ObjectHeader* c = h->first_child; c != nullptr && all_closing; c = c->next)
        all_closing = c->phase.load() == Phase::kClosing;
      all_closing = all_closing && h->first_child != nullptr;
    }
    if (all_closing) core->tree_changed.wait(wait);
    core->tree_waiters.fetch_sub(1);
  }
}

tERROR ObjCreateImpl(hOBJECT parent, hOBJECT* out, tIID iid, tPID pid, tDWORD subtype) {
  CoreState* core = Core();
  if (core == nullptr) return ERR_NOT_READY;
  if (out == nullptr || parent == nullptr) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  const InterfaceRec* iface = FindInterface(core, iid, pid, subtype);
  if (iface == nullptr) return ERR_OBJECT_NOT_FOUND;
  ObjectHeader* h = Allocate(iface);
  if (h == nullptr) return ERR_FAILED;
  hOBJECT obj = h->handle();
  try {
    for (tPROPID id : iface->required) h->pending.insert(id);
    core->live.Insert(obj);
  } catch (...) {
    Deallocate(h);
    throw;
  }
  // The parent's shard is held while the new object is linked: the parent cannot leave
  // meanwhile, and one that is being disposed of is sealed.
  bool linked = false;
  core->live.WhileContained(parent, [&] {
    ObjectHeader* p = ObjectHeader::FromHandle(parent);
    std::lock_guard<SpinLock> lock(p->kids_mu);
    linked = LinkLocked(p, h);
  });
  if (!linked) {
    core->live.Erase(obj);
    Deallocate(h);
    return ERR_OBJECT_NOT_FOUND;
  }
  core->live_objects.Add(1);
  auto object_new = iface->Slot(&InternalTable::ObjectNew, 1);
  if (object_new != nullptr) {
    tERROR e = object_new(obj, 1);
    if (HV_FAILED(e)) {
      // Unless the close of its parent claimed it in the meantime (that close frees it).
      if (h->phase.exchange(Phase::kClosing) != Phase::kClosing) Dispose(core, h);
      return e;
    }
  }
  // The module may leave its own default table in the second word: every later system
  // call of the object must reach the kernel.
  obj->sys = &kSystemTable;
  if (obj->vtbl == nullptr) obj->vtbl = iface->external;
  tERROR e = CallSlot(h, &InternalTable::ObjectInit, 2);
  if (HV_FAILED(e)) {
    ObjCloseImpl(obj);
    return e;
  }
  *out = obj;
  return errOK;
}

tERROR ObjCreateDoneImpl(hOBJECT obj) {
  CoreState* core = Core();
  if (core == nullptr) return ERR_NOT_READY;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  ObjectHeader* h = nullptr;
  Phase phase = Phase::kUnfinished;
  if (!core->live.WhileContained(obj, [&] {
        h = ObjectHeader::FromHandle(obj);
        phase = h->phase.load();
      }))
    return ERR_OBJECT_NOT_FOUND;
  if (phase == Phase::kFinished) return ERR_UNEXPECTED;  // finished twice
  if (phase == Phase::kClosing) return ERR_NOT_READY;
  if (core->options.enforce_required) {
    std::lock_guard<std::mutex> lock(h->mu);
    if (!h->pending.empty()) return ERR_NOT_INITIALIZED;
  }
  tERROR e = CallSlot(h, &InternalTable::ObjectInitDone, 3);
  if (HV_FAILED(e)) return e;
  core->live.WhileContained(obj, [&] {
    Phase unfinished = Phase::kUnfinished;
    h->phase.compare_exchange_strong(unfinished, Phase::kFinished);  // a close may have claimed it
  });
  return e;
}

tERROR ObjCloseImpl(hOBJECT obj) {
  CoreState* core = Core();
  if (core == nullptr) return ERR_NOT_READY;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  ObjectHeader* h = nullptr;
  tERROR refused = errOK;
  if (!core->live.WhileContained(obj, [&] {
        h = ObjectHeader::FromHandle(obj);
        if (h == core->root) {
          refused = ERR_ACCESS_DENIED;
        } else if (h->phase.exchange(Phase::kClosing) == Phase::kClosing) {
          refused = ERR_NOT_READY;  // another close is under way
        }
      }))
    return ERR_OBJECT_NOT_FOUND;
  if (refused != errOK) return refused;
  return CloseClaimed(core, h);
}

tERROR ProbeImpl(hOBJECT obj, tIID iid, tPID pid, tDWORD subtype) {
  CoreState* core = Core();
  if (core == nullptr) return ERR_NOT_READY;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  if (Lookup(obj) == nullptr) return ERR_OBJECT_NOT_FOUND;
  const InterfaceRec* iface = FindInterface(core, iid, pid, subtype);
  if (iface == nullptr) return ERR_OBJECT_NOT_FOUND;
  auto probe = iface->Slot(&InternalTable::ObjectProbe, 0);
  return probe == nullptr ? errOK : probe(obj);
}

// ---- System-table slots ----

tERROR SysObjCreate(hOBJECT obj, hOBJECT* out, tIID iid, tPID pid, tDWORD subtype) {
  if (out != nullptr) *out = nullptr;
  if (tERROR e = FaultHit("ObjCreate")) return e;
  return Guarded([&] { return ObjCreateImpl(obj, out, iid, pid, subtype); });
}

tERROR SysObjCreateDone(hOBJECT obj) {
  if (tERROR e = FaultHit("ObjCreateDone")) return e;
  return Guarded([&] { return ObjCreateDoneImpl(obj); });
}

tERROR SysObjCreateQuick(hOBJECT obj, hOBJECT* out, tIID iid, tPID pid, tDWORD subtype) {
  if (out != nullptr) *out = nullptr;
  if (tERROR e = FaultHit("ObjCreateQuick")) return e;
  return Guarded([&] {
    hOBJECT made = nullptr;
    tERROR e = ObjCreateImpl(obj, &made, iid, pid, subtype);
    if (HV_FAILED(e)) return e;
    e = ObjCreateDoneImpl(made);
    if (HV_FAILED(e)) {
      ObjCloseImpl(made);
      return e;
    }
    *out = made;
    return e;
  });
}

tERROR SysObjClose(hOBJECT obj) {
  if (tERROR e = FaultHit("ObjClose")) return e;
  return Guarded([&] { return ObjCloseImpl(obj); });
}

tERROR SysObjCheck(hOBJECT /*obj*/, hOBJECT target, tIID iid, tPID pid, tDWORD /*subtype*/,
                   tDWORD /*flags*/) {
  if (tERROR e = FaultHit("ObjCheck")) return e;
  if (target == nullptr) return ERR_INVALID_PARAMETER;
  ObjectHeader* h = Lookup(target);
  if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
  if (!h->iface->IsOf(iid)) return ERR_UNSUPPORTED_INTERFACE;
  if (pid != 0 && h->iface->pid != pid) return ERR_NOT_MATCHED;
  return errOK;
}

hOBJECT SysObjGetParent(hOBJECT obj, tIID iid) {
  if (FaultHit("ObjGetParent") != errOK) return nullptr;
  CoreState* core = Core();
  if (core == nullptr || obj == nullptr) return nullptr;
  // While obj cannot leave, neither can its parents.
  hOBJECT found = nullptr;
  core->live.WhileContained(obj, [&] {
    for (ObjectHeader* p = ObjectHeader::FromHandle(obj)->parent; p != nullptr; p = p->parent) {
      if (iid == 0 || p->iface->IsOf(iid)) {
        found = p->handle();
        return;
      }
    }
  });
  return found;
}

}  // namespace hv::kernel
