// Messages: module handlers (MsgHandlerRegister, received through the handler's MsgReceive
// slot) and client subscriptions (Kernel::Subscribe), one list per message class.
//
// A registration with an object of interest matches messages sent by that object or any of
// its descendants; one without (null) matches every sender. MsgSend delivers synchronously
// on the sender's thread: registrations whose interest is nearest to the sender first (the
// sender itself, its parent, ... the root, then those without interest), in registration
// order among equals. The first failing answer stops the delivery and is MsgSend's result;
// otherwise the result is errOK (warnings are not passed on).
//
// The matching registrations are copied before any is called, so handlers may send
// messages, register, create and close objects. A registration dropped meanwhile (its
// handler or interest closed, or unsubscribed) is skipped; dropping one waits until
// deliveries to it on other threads have ended, so a handler's memory outlives every call
// into it.

#include <algorithm>
#include <memory>
#include <vector>

#include "kernel/kernel_state.h"

namespace hv::kernel {
namespace {

// Registrations the current thread is delivering to: dropping one of them from inside its
// own delivery must not wait for itself.
thread_local std::vector<const Registration*> t_delivering;

bool DeliveringHere(const Registration* r) {
  return std::find(t_delivering.begin(), t_delivering.end(), r) != t_delivering.end();
}

// Marks r dropped and waits (bus.mu held by lock) until no other thread delivers to it.
void Retire(MessageBus& bus, std::unique_lock<ShardedSharedMutex>& lock,
            const std::shared_ptr<Registration>& r) {
  r->active.store(false);
  if (DeliveringHere(r.get())) return;
  bus.idle.wait(lock, [&] { return r->inflight.load() == 0; });
}

// The lists one MsgSend works with, kept per thread and per nesting depth (a handler may
// send messages itself), so that a send allocates nothing once they have grown: a write
// sends a notification per piece.
struct SendLists {
  std::vector<hOBJECT> chain;
  std::vector<std::pair<size_t, std::shared_ptr<Registration>>> targets;
};
thread_local std::vector<std::unique_ptr<SendLists>> t_send_lists;
thread_local size_t t_send_depth = 0;

// The lists of the current send, empty; given back (and the registrations let go) at the end.
class SendListsLease {
 public:
  SendListsLease() {
    if (t_send_lists.size() <= t_send_depth) t_send_lists.push_back(std::make_unique<SendLists>());
    lists_ = t_send_lists[t_send_depth].get();
    ++t_send_depth;
    lists_->chain.clear();
    lists_->targets.clear();
  }
  ~SendListsLease() {
    lists_->targets.clear();
    --t_send_depth;
  }
  SendListsLease(const SendListsLease&) = delete;
  SendListsLease& operator=(const SendListsLease&) = delete;
  SendLists* operator->() const { return lists_; }

 private:
  SendLists* lists_;
};

void MarkInBus(hOBJECT obj) {
  if (obj == nullptr) return;
  if (ObjectHeader* h = Lookup(obj)) h->in_bus.store(true);
}

tERROR Deliver(CoreState* core, Registration* r, hOBJECT sender, tDWORD msg_cls, tDWORD msg_id,
               void* ctx, void* buffer, tDWORD size) {
  r->inflight.fetch_add(1);
  if (!r->active.load()) {
    if (r->inflight.fetch_sub(1) == 1) {
      std::lock_guard<ShardedSharedMutex> lock(core->bus.mu);
      core->bus.idle.notify_all();
    }
    return errOK;
  }
  t_delivering.push_back(r);
  tERROR e = errOK;
  if (r->handler != nullptr) {
    auto receive =
        ObjectHeader::FromHandle(r->handler)->iface->Slot(&InternalTable::MsgReceive, 10);
    if (receive != nullptr)
      e = receive(r->handler, msg_cls, msg_id, sender, ctx, nullptr, buffer, size);
  } else if (r->callback) {
    try {
      e = r->callback(Message{msg_cls, msg_id, sender, ctx, buffer, size});
    } catch (...) {
      e = ERR_UNEXPECTED;
    }
  }
  t_delivering.pop_back();
  if (r->inflight.fetch_sub(1) == 1 && !r->active.load()) {
    std::lock_guard<ShardedSharedMutex> lock(core->bus.mu);
    core->bus.idle.notify_all();
  }
  return e;
}

}  // namespace

uint64_t AddRegistration(CoreState* core, std::shared_ptr<Registration> reg) {
  MarkInBus(reg->handler);
  MarkInBus(reg->interest);
  std::lock_guard<ShardedSharedMutex> lock(core->bus.mu);
  reg->id = core->bus.next_id++;
  MessageBus::ClassRegistrations& regs = core->bus.by_class[reg->cls];
  if (reg->interest == nullptr) {
    regs.anyone.push_back(std::move(reg));
  } else {
    hOBJECT interest = reg->interest;
    regs.by_interest[interest].push_back(std::move(reg));
  }
  return core->bus.next_id - 1;
}

void RemoveRegistration(CoreState* core, uint64_t id) {
  MessageBus& bus = core->bus;
  std::unique_lock<ShardedSharedMutex> lock(bus.mu);
  // Takes the registration out of list; true when it was there.
  auto take = [&](std::vector<std::shared_ptr<Registration>>& list) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->id != id) continue;
      std::shared_ptr<Registration> r = *it;
      list.erase(it);
      Retire(bus, lock, r);
      return true;
    }
    return false;
  };
  for (auto& [cls, regs] : bus.by_class) {
    if (take(regs.anyone)) return;
    for (auto b = regs.by_interest.begin(); b != regs.by_interest.end(); ++b) {
      if (!take(b->second)) continue;
      if (b->second.empty()) regs.by_interest.erase(b);
      return;
    }
  }
}

void DropRegistrationsOf(CoreState* core, hOBJECT h) {
  if (!ObjectHeader::FromHandle(h)->in_bus.load()) return;
  MessageBus& bus = core->bus;
  std::unique_lock<ShardedSharedMutex> lock(bus.mu);
  std::vector<std::shared_ptr<Registration>> dropped;
  // Moves the registrations of list that h handles to dropped, keeping the others in order.
  auto drop_handled = [&](std::vector<std::shared_ptr<Registration>>& list) {
    auto keep = std::stable_partition(
        list.begin(), list.end(),
        [&](const std::shared_ptr<Registration>& r) { return r->handler != h; });
    dropped.insert(dropped.end(), keep, list.end());
    list.erase(keep, list.end());
  };
  for (auto& [cls, regs] : bus.by_class) {
    drop_handled(regs.anyone);
    for (auto b = regs.by_interest.begin(); b != regs.by_interest.end();) {
      if (b->first == h) {  // every registration with h as its interest
        dropped.insert(dropped.end(), b->second.begin(), b->second.end());
        b->second.clear();
      } else {
        drop_handled(b->second);
      }
      b = b->second.empty() ? regs.by_interest.erase(b) : std::next(b);
    }
  }
  for (const auto& r : dropped) Retire(bus, lock, r);
}

tERROR SysMsgHandlerRegister(hOBJECT obj, tDWORD msg_cls, tDWORD /*flags*/, hOBJECT interest,
                             tDWORD /*r0*/, tDWORD /*r1*/, tDWORD /*r2*/, tDWORD /*r3*/) {
  if (tERROR e = FaultHit("MsgHandlerRegister")) return e;
  CoreState* core = Core();
  if (core == nullptr) return ERR_NOT_READY;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  return Guarded([&]() -> tERROR {
    ObjectHeader* h = Lookup(obj);
    if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
    if (interest != nullptr && Lookup(interest) == nullptr) return ERR_OBJECT_NOT_FOUND;
    if (h->iface->Slot(&InternalTable::MsgReceive, 10) == nullptr) return ERR_NOT_SUPPORTED;
    {
      std::shared_lock<ShardedSharedMutex> lock(core->bus.mu);
      auto it = core->bus.by_class.find(msg_cls);
      if (it != core->bus.by_class.end()) {
        const MessageBus::ClassRegistrations& regs = it->second;
        const std::vector<std::shared_ptr<Registration>>* list = &regs.anyone;
        if (interest != nullptr) {
          auto b = regs.by_interest.find(interest);
          list = b == regs.by_interest.end() ? nullptr : &b->second;
        }
        for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
          if ((*list)[i]->handler == obj) return errOK;  // registered already
        }
      }
    }
    auto reg = std::make_shared<Registration>();
    reg->cls = msg_cls;
    reg->handler = obj;
    reg->interest = interest;
    AddRegistration(core, std::move(reg));
    return errOK;
  });
}

tERROR SysMsgSend(hOBJECT obj, tDWORD msg_cls, tDWORD msg_id, void* ctx, void* buffer,
                  tDWORD size) {
  if (tERROR e = FaultHit("MsgSend")) return e;
  CoreState* core = Core();
  if (core == nullptr) return ERR_NOT_READY;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  return Guarded([&]() -> tERROR {
    SendListsLease lists;
    // The sender and its ancestors, nearest first.
    std::vector<hOBJECT>& chain = lists->chain;
    {
      // Without a lock: the sender is live while it sends, so its chain of parents stands
      // still (ObjectHeader::parent).
      ObjectHeader* h = LookupLocked(core, obj);
      if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
      for (; h != nullptr; h = h->parent) chain.push_back(h->handle());
    }
    auto& targets = lists->targets;
    {
      std::shared_lock<ShardedSharedMutex> lock(core->bus.mu);
      auto it = core->bus.by_class.find(msg_cls);
      if (it == core->bus.by_class.end()) return errOK;
      // Nearest interest first, each in registration order; those without interest last.
      const MessageBus::ClassRegistrations& regs = it->second;
      for (size_t depth = 0; !regs.by_interest.empty() && depth < chain.size(); ++depth) {
        auto b = regs.by_interest.find(chain[depth]);
        if (b == regs.by_interest.end()) continue;
        for (const auto& r : b->second) targets.emplace_back(depth, r);
      }
      for (const auto& r : regs.anyone) targets.emplace_back(chain.size(), r);
    }
    for (const auto& [depth, r] : targets) {
      tERROR e = Deliver(core, r.get(), obj, msg_cls, msg_id, ctx, buffer, size);
      if (HV_FAILED(e)) return e;
    }
    return errOK;
  });
}

}  // namespace hv::kernel
