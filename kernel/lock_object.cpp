// The host lock (IID_LOCK): shared or exclusive, re-entrant for its holders.
//
// Rules, per thread:
// - The thread that holds the lock exclusively may enter it again in either mode; its
//   entries nest and the lock is free again when it has left all of them.
// - A thread that holds it shared may enter it shared again at once, even while a writer
//   waits (it would otherwise wait for itself).
// - A thread that holds it shared and asks for it exclusively is refused with
//   ERR_NOT_SUPPORTED: an upgrade would wait for its own shared entry, and two upgraders
//   would wait for each other, forever.
// - LockLeave by a thread that holds nothing: ERR_UNEXPECTED.
// Writers are preferred: once a writer waits, threads that do not hold the lock yet wait
// behind it, so a stream of readers cannot starve it.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "host/abi/abi.h"
#include "kernel/builtin_interfaces.h"
#include "kernel/builtin_object_impl.h"

namespace hv::kernel {
namespace {

constexpr uint32_t kLockMark = 0x4C4F434B;  // "LOCK"

struct LockState {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;                                  // the exclusive holder, or none
  uint32_t owner_depth = 0;                               // its entries, of either mode
  std::unordered_map<std::thread::id, uint32_t> readers;  // shared holders and their entries
  uint32_t writers_waiting = 0;
};

// Counts a writer as waiting for as long as it is in scope, whatever way it leaves.
class WaitingWriter {
 public:
  explicit WaitingWriter(uint32_t* count) : count_(count) { ++*count_; }
  ~WaitingWriter() { --*count_; }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;

 private:
  uint32_t* count_;
};

extern const LockTable kLockTable;

tERROR Enter(const char* op, hOBJECT lock, LockState** out) {
  return builtin::Enter(op, lock, &kLockTable, kLockMark, out);
}

// 0: enters exclusively (exclusive not 0) or shared, waiting while another thread holds the
// lock against this request.
tERROR LockEnter(hOBJECT lock, tBOOL exclusive) {
  return builtin::Guard([&]() -> tERROR {
    LockState* s;
    tERROR e = Enter("LockEnter", lock, &s);
    if (HV_FAILED(e)) return e;
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> g(s->m);
    if (s->owner == me) {
      ++s->owner_depth;
      return errOK;
    }
    auto mine = s->readers.find(me);
    if (mine != s->readers.end()) {
      if (exclusive) return ERR_NOT_SUPPORTED;
      ++mine->second;
      return errOK;
    }
    if (exclusive) {
      {
        WaitingWriter waiting(&s->writers_waiting);
        s->cv.wait(g, [&] { return s->owner == std::thread::id() && s->readers.empty(); });
      }
      s->owner = me;
      s->owner_depth = 1;
      return errOK;
    }
    s->cv.wait(g, [&] { return s->owner == std::thread::id() && s->writers_waiting == 0; });
    s->readers.emplace(me, 1);
    return errOK;
  });
}

// 1: leaves this thread's last entry.
tERROR LockLeave(hOBJECT lock) {
  return builtin::Guard([&]() -> tERROR {
    LockState* s;
    tERROR e = Enter("LockLeave", lock, &s);
    if (HV_FAILED(e)) return e;
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> g(s->m);
    if (s->owner == me) {
      if (--s->owner_depth == 0) {
        s->owner = std::thread::id();
        g.unlock();
        s->cv.notify_all();
      }
      return errOK;
    }
    auto mine = s->readers.find(me);
    if (mine == s->readers.end()) return ERR_UNEXPECTED;
    if (--mine->second == 0) {
      s->readers.erase(mine);
      if (s->readers.empty()) {
        g.unlock();
        s->cv.notify_all();
      }
    }
    return errOK;
  });
}

tERROR ObjectInit(hOBJECT obj) { return builtin::InitState<LockState>(obj, kLockMark); }
tERROR ObjectClose(hOBJECT obj) { return builtin::CloseState<LockState>(obj, kLockMark); }

const LockTable kLockTable = {
    .LockEnter = LockEnter,
    .LockLeave = LockLeave,
};

// Slots not named stay empty.
const InternalTable kLockInternal = {.ObjectInit = ObjectInit, .ObjectClose = ObjectClose};

const PropertyRow kLockRows[] = {
    builtin::ConstRow(PROP_INTERFACE_VERSION, 1),
};

}  // namespace

tERROR RegisterLockInterface(hOBJECT root) {
  return builtin::RegisterBuiltin(
      root, IID_LOCK, PID_KERNEL, &kLockInternal, &kLockTable, sizeof(LockTable) / sizeof(void*),
      kLockRows, sizeof(kLockRows) / sizeof(kLockRows[0]), sizeof(builtin::StateBlock<LockState>));
}

}  // namespace hv::kernel
