// The Kernel class: the process's one kernel, its system table and its client API.

#include "kernel/kernel.h"

#include <cstdio>
#include <cstring>

#include "kernel/kernel_state.h"
#include "kernel/native/native_batch.h"
#include "kernel/native/results.h"
#include "kernel/records.h"

namespace hv::kernel {

namespace {

// Two views of one kernel with different lifetimes. Create publishes g_core before it registers
// the built-in interfaces, since operations reached through the root handle find their state
// there; g_kernel follows only once registration has succeeded. In between, Core() answers while
// Kernel::Current() is still null.
std::atomic<CoreState*> g_core{nullptr};
std::atomic<Kernel*> g_kernel{nullptr};
// Makes Create and ~Kernel one at a time; recursive because a Create that fails destroys
// its half-made kernel while holding it.
std::recursive_mutex g_create_mu;

// Taking the array by reference lets N come from the table's own declaration, so the loop covers
// exactly the member's slots.
template <size_t N>
void FillReserved(tRESERVED (&slots)[N]) {
  for (auto& s : slots) s = Reserved<tRESERVED>();
}

// The numbers in the reserved names are slot positions counted from 0: PropGet is 0, PropGetBool
// 1, and ObjCreateQuick, between reserved30_44 and reserved46_51, is 45. A slot added to
// SystemTable must be filled here too: the memset would leave it null, and a call through it would
// not get the ERR_NOT_IMPLEMENTED of a reserved one.
SystemTable MakeSystemTable() {
  SystemTable t;
  std::memset(&t, 0, sizeof(t));
  t.PropGet = SysPropGet;
  t.PropGetBool = SysPropGetBool;
  t.reserved2 = t.reserved3 = Reserved<tRESERVED>();
  t.PropGetDword = SysPropGetDword;
  t.PropGetQword = SysPropGetQword;
  t.PropSet = SysPropSet;
  t.PropSetBool = SysPropSetBool;
  t.reserved8 = t.reserved9 = Reserved<tRESERVED>();
  t.PropSetDword = SysPropSetDword;
  t.reserved11 = Reserved<tRESERVED>();
  t.PropDelete = SysPropDelete;
  t.reserved13 = t.reserved14 = Reserved<tRESERVED>();
  t.ObjGetParent = SysObjGetParent;
  t.reserved16 = t.reserved17 = t.reserved18 = Reserved<tRESERVED>();
  t.ObjCreate = SysObjCreate;
  t.ObjCreateDone = SysObjCreateDone;
  t.ObjCheck = SysObjCheck;
  t.reserved22 = Reserved<tRESERVED>();
  t.ObjClose = SysObjClose;
  t.reserved24 = t.reserved25 = t.reserved26 = t.reserved27 = Reserved<tRESERVED>();
  t.MsgSend = SysMsgSend;
  t.MsgHandlerRegister = SysMsgHandlerRegister;
  FillReserved(t.reserved30_44);
  t.ObjCreateQuick = SysObjCreateQuick;
  FillReserved(t.reserved46_51);
  t.MemAlloc = SysMemAlloc;
  t.MemRealloc = SysMemRealloc;
  t.MemFree = SysMemFree;
  t.reserved55 = t.reserved56 = Reserved<tRESERVED>();
  t.PropGetStr = SysPropGetStr;
  t.PropSetStr = SysPropSetStr;
  t.reserved59 = Reserved<tRESERVED>();
  t.PropIsPresent = SysPropIsPresent;
  FillReserved(t.reserved61_138);
  t.PropRequired = SysPropRequired;
  return t;
}

}  // namespace

// Filled by running code at program start, so an initializer in another source file may see it
// before it is filled.
const SystemTable kSystemTable = MakeSystemTable();

tERROR ReservedSlot() { return ERR_NOT_IMPLEMENTED; }

// Pairs with the release store in SetCore: a thread that sees the pointer also sees the options,
// trace settings and root that Create wrote before publishing it.
CoreState* Core() { return g_core.load(std::memory_order_acquire); }
void SetCore(CoreState* core) { g_core.store(core, std::memory_order_release); }

Kernel::Kernel() : state_(std::make_unique<State>()) {}

std::unique_ptr<Kernel> Kernel::Create(const Options& options) {
  std::lock_guard<std::recursive_mutex> lock(g_create_mu);
  // The recursive lock does not stop a second Create on the same thread; this test does.
  if (Core() != nullptr) return nullptr;
  std::unique_ptr<Kernel> kernel(new Kernel());
  State* s = kernel->state_.get();
  s->options = options;
  // Copied out of the options because SetTraceWindow may change the window later; options() keeps
  // answering with the values given here.
  s->trace.min_level = options.trace_min;
  s->trace.max_level = options.trace_max;
  s->trace.to_stderr = options.trace_to_stderr;
  RecordsReset();
  if (NewRootObject(s) == nullptr) return nullptr;
  SetCore(s);
  // The kernel's own interfaces; no fault can be armed yet, so none is counted.
  tERROR e = RegisterBuiltins(s->root->handle());
  if (HV_FAILED(e)) {
    // The caller gets only null, the same answer as when another kernel exists, so the reason goes
    // to standard error.
    std::fprintf(stderr, "kernel: the built-in interfaces cannot be registered (0x%08x)\n",
                 static_cast<unsigned>(e));
    FreeRootObject(s);
    SetCore(nullptr);
    return nullptr;
  }
  g_kernel.store(kernel.get());
  return kernel;
}

Kernel* Kernel::Current() { return g_kernel.load(); }

// Closing objects can run module code that calls back through the tables, so Core() must answer
// and the libraries must stay loaded until the closes are over. state_ itself is freed after this
// body, when neither global points to it any more.
Kernel::~Kernel() {
  std::lock_guard<std::recursive_mutex> lock(g_create_mu);
  State* s = state_.get();
  FreeRootObject(s);  // closes every object, last made first
  native::AbandonBatch();
  UnloadModules(s);
  RecordsReset();
  g_kernel.store(nullptr);
  SetCore(nullptr);
}

hOBJECT Kernel::root() const { return state_->root->handle(); }

uint64_t Kernel::BeginDurabilityBatch() { return native::BeginBatch(); }

tERROR Kernel::CommitDurabilityBatch(uint64_t batch) {
  return native::FromWin32(native::CommitBatch(batch));
}

const Options& Kernel::options() const { return state_->options; }

// Returns a copy made under the shared lock, so later registrations do not change it; the external
// pointers in it still lead to the registrants' own tables.
std::vector<InterfaceInfo> Kernel::Interfaces() const {
  std::shared_lock<ShardedSharedMutex> lock(state_->iface_mu);
  std::vector<InterfaceInfo> out;
  out.reserve(state_->interfaces.size());
  for (const auto& r : state_->interfaces) {
    // Filled by position: the order must follow the fields of InterfaceInfo. Many neighbours are
    // tDWORD, so a swapped pair would still compile.
    out.push_back(InterfaceInfo{r->iid, r->pid, r->subtype, r->version, r->vendor,
                                r->internal_count, r->external_count, r->row_count, r->data_size,
                                r->flags, r->external});
  }
  return out;
}

// Null means either a handle that is not live or an interface registered without an external
// table. Lookup's plain pointer does not keep the object alive, so the caller must keep obj open
// during the call.
const void* Kernel::ExternalTable(hOBJECT obj) const {
  ObjectHeader* h = Lookup(obj);
  return h == nullptr ? nullptr : h->iface->external;
}

tERROR Kernel::Probe(hOBJECT obj, tIID iid, tPID pid, tDWORD subtype) {
  return Guarded([&] { return ProbeImpl(obj, iid, pid, subtype); });
}

// The lookup comes before h->mu is taken, because it locks a shard of the live set and h->mu may
// not be held while taking another lock. False also covers a handle that is not live.
bool Kernel::PropertyPending(hOBJECT obj, tPROPID prop) const {
  ObjectHeader* h = Lookup(obj);
  if (h == nullptr) return false;
  std::lock_guard<std::mutex> lock(h->mu);
  return h->pending.count(prop) != 0;
}

// The bounds are two separate atomics: moving from 1..300 to 400..500, another thread may briefly
// see 400..300, which admits no level.
void Kernel::SetTraceWindow(tDWORD min_level, tDWORD max_level) {
  state_->trace.min_level = min_level;
  state_->trace.max_level = max_level;
}

void Kernel::CaptureTrace(bool on) {
  std::lock_guard<std::mutex> lock(state_->trace.mu);
  state_->trace.capture = on;
}

// The swap empties the kernel's list, so each line is handed out once. Lines captured before
// CaptureTrace(false) can still be taken.
std::vector<TraceLine> Kernel::TakeTrace() {
  std::lock_guard<std::mutex> lock(state_->trace.mu);
  std::vector<TraceLine> out;
  out.swap(state_->trace.lines);
  return out;
}

// A null handler marks the registration as a client's. Ids start at 1, which leaves 0 free to mean
// failure.
uint64_t Kernel::Subscribe(tDWORD msg_cls, hOBJECT interest, MessageCallback cb) {
  if (interest != nullptr && Lookup(interest) == nullptr) return 0;
  auto reg = std::make_shared<Registration>();
  reg->cls = msg_cls;
  reg->interest = interest;
  reg->callback = std::move(cb);
  return AddRegistration(state_.get(), std::move(reg));
}

void Kernel::Unsubscribe(uint64_t subscription) { RemoveRegistration(state_.get(), subscription); }

size_t Kernel::LiveObjects() const { return state_->live_objects.Load(); }
size_t Kernel::LiveBlocks() const { return state_->live_blocks.Load(); }

// The mode is reduced to a Boolean here and in ArmFaultSweep, so a new FaultMode value would act
// as kOnce until both are extended.
void Kernel::InjectFault(const std::string& op, uint64_t nth, tERROR code, FaultMode mode) {
  state_->faults.Inject(op, nth, code, mode == FaultMode::kPersistent);
}

void Kernel::ClearFaults() { state_->faults.Clear(); }

uint64_t Kernel::CallCount(const std::string& op) const { return state_->faults.Count(op); }

uint64_t Kernel::FailedCallCount(const std::string& op) const {
  return state_->faults.FailedCount(op);
}

void Kernel::ArmFaultSweep(uint64_t k, FaultMode mode) {
  state_->faults.ArmSweep(k, mode == FaultMode::kPersistent);
}

uint64_t Kernel::FaultSweepCount() const { return state_->faults.SweepCount(); }

std::string Kernel::FaultSweepFailedCall() const { return state_->faults.SweepFailedCall(); }

}  // namespace hv::kernel
