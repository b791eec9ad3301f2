/*
 * Keeps the root object and what the module has obtained through it. Import slots, stream property
 * ids and the ntdll binding are stored by setters, while three routines and one property id are
 * fetched through the root when first asked for and then cached. SetRootObject empties these
 * caches for a new host, and CurrentBindings with RestoreBindings lets a failed load go back to
 * the earlier state.
 */
#include "host/module_state.h"

#include <atomic>

#include "host/import_table.h"

namespace hv {
namespace {

// Set once by ModuleEntry; relaxed is enough, since every object of the module is made
// after ModuleEntry returned and the host's object creation orders the threads.
std::atomic<hOBJECT> g_root{nullptr};

// Bound on first use, possibly by two threads at once (both store the same value).
std::atomic<void*> g_trace_v{nullptr};
std::atomic<void*> g_normalize_name{nullptr};
std::atomic<void*> g_current_time{nullptr};
std::atomic<tPROPID> g_virtual_object_name{0};

// Set by ModuleEntry before any object exists; read-only afterwards.
tPROPID g_prop_is_stream = 0;
tPROPID g_prop_stream_list = 0;
void* g_ntdll = nullptr;
void* g_nt_query_information_file = nullptr;

// The routine in slot, binding it with ResolveImport on the root object if the slot is empty.
void* BindOnFirstUse(std::atomic<void*>& slot, tDWORD exporter, tDWORD function_id,
                     tDWORD last_argument) {
  void* routine = slot.load(std::memory_order_relaxed);
  if (routine != nullptr) return routine;
  hOBJECT root = RootObject();
  if (root == nullptr) return nullptr;
  // Starts null because the result code of ResolveImport is not looked at: a non-null word
  // afterwards is the sign of success. A null is not cached, so a later call asks again.
  void* bound = nullptr;
  Root(root)->ResolveImport(root, &bound, exporter, function_id, last_argument);
  if (bound != nullptr) slot.store(bound, std::memory_order_relaxed);
  return bound;
}

}  // namespace

hOBJECT RootObject() { return g_root.load(std::memory_order_relaxed); }

void SetRootObject(hOBJECT root) {
  // A filled slot is returned without asking the root, so a routine left here would go on being
  // used under the new root.
  g_trace_v.store(nullptr, std::memory_order_relaxed);
  g_normalize_name.store(nullptr, std::memory_order_relaxed);
  g_current_time.store(nullptr, std::memory_order_relaxed);
  g_virtual_object_name.store(0, std::memory_order_relaxed);
  g_prop_is_stream = 0;
  g_prop_stream_list = 0;
  g_ntdll = nullptr;
  g_nt_query_information_file = nullptr;
  g_root.store(root, std::memory_order_relaxed);
}

void SetImportSlots(void* const slots[kImportRows]) {
  // Null words are copied as well, so a row that did not resolve this time does not keep its
  // former routine.
  for (int row = 1; row <= kImportRows; ++row) *ImportSlot(row) = slots[row - 1];
}

// Reads the slots directly instead of through the routine getters, which would bind an empty slot.
// An empty slot is thus saved as empty.
ModuleBindings CurrentBindings() {
  ModuleBindings b{};
  b.root = g_root.load(std::memory_order_relaxed);
  b.trace_v = g_trace_v.load(std::memory_order_relaxed);
  b.normalize_name = g_normalize_name.load(std::memory_order_relaxed);
  b.current_time = g_current_time.load(std::memory_order_relaxed);
  b.virtual_object_name = g_virtual_object_name.load(std::memory_order_relaxed);
  for (int row = 1; row <= kImportRows; ++row) b.import_slots[row - 1] = *ImportSlot(row);
  b.is_stream = g_prop_is_stream;
  b.stream_list = g_prop_stream_list;
  b.ntdll = g_ntdll;
  b.nt_query_information_file = g_nt_query_information_file;
  return b;
}

// Overwrites every field, nulls included, so a routine bound since the snapshot is dropped if its
// slot was empty then.
void RestoreBindings(const ModuleBindings& saved) {
  g_trace_v.store(saved.trace_v, std::memory_order_relaxed);
  g_normalize_name.store(saved.normalize_name, std::memory_order_relaxed);
  g_current_time.store(saved.current_time, std::memory_order_relaxed);
  g_virtual_object_name.store(saved.virtual_object_name, std::memory_order_relaxed);
  SetImportSlots(saved.import_slots);
  g_prop_is_stream = saved.is_stream;
  g_prop_stream_list = saved.stream_list;
  g_ntdll = saved.ntdll;
  g_nt_query_information_file = saved.nt_query_information_file;
  g_root.store(saved.root, std::memory_order_relaxed);
}

// The numbers 3 and 11 are positions in kImportTable, so moving rows there means changing them
// here.
tFormatString FormatStringRoutine() { return reinterpret_cast<tFormatString>(*ImportSlot(3)); }
tPrepareFolder PrepareFolderRoutine() { return reinterpret_cast<tPrepareFolder>(*ImportSlot(11)); }

// Needs the root object but not the import slots, so it can bind before SetImportSlots has run.
tTraceV TraceVRoutine() {
  return reinterpret_cast<tTraceV>(BindOnFirstUse(g_trace_v, EXP_KERNEL, FID_TRACE_V, 2));
}

tNormalizeName NormalizeNameRoutine() {
  return reinterpret_cast<tNormalizeName>(
      BindOnFirstUse(g_normalize_name, EXP_NAMES, FID_NORMALIZE_NAME, 0));
}

tCurrentTime CurrentTimeRoutine() {
  return reinterpret_cast<tCurrentTime>(
      BindOnFirstUse(g_current_time, EXP_TIME, FID_CURRENT_TIME, 0));
}

tPROPID VirtualObjectNameProp() {
  tPROPID id = g_virtual_object_name.load(std::memory_order_relaxed);
  if (id != 0) return id;
  hOBJECT root = RootObject();
  if (root == nullptr) return 0;
  // As in BindOnFirstUse, the value left in the variable decides: 0 means not registered and is
  // not cached.
  tPROPID registered = 0;
  Root(root)->RegisterCustomProperty(root, &registered, npENGINE_VIRTUAL_OBJECT_NAME,
                                     npENGINE_VIRTUAL_OBJECT_NAME_TYPE);
  if (registered != 0) g_virtual_object_name.store(registered, std::memory_order_relaxed);
  return registered;
}

tPROPID PropIsStream() { return g_prop_is_stream; }
tPROPID PropStreamList() { return g_prop_stream_list; }

void SetStreamProps(tPROPID is_stream, tPROPID stream_list) {
  g_prop_is_stream = is_stream;
  g_prop_stream_list = stream_list;
}

void* NtdllHandle() { return g_ntdll; }
void* NtQueryInformationFileAddress() { return g_nt_query_information_file; }

void SetNtdllBinding(void* ntdll, void* nt_query_information_file) {
  g_ntdll = ntdll;
  g_nt_query_information_file = nt_query_information_file;
}

}  // namespace hv
