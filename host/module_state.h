// Module-wide state: what the module keeps between host calls.
//
// One instance per loaded module, all zero until set. ModuleEntry keeps the root object and
// fills the import slots, the ntdll bindings and the stream property ids before any object
// of the module exists; after that they are only read. The routines and the property id that
// are bound on first use are filled without a lock from whichever thread gets there first:
// two threads that meet there bind the same value twice, which is harmless. Those slots are
// relaxed atomics so that the race is a defined one.
#pragma once

#include "host/abi/abi.h"
#include "host/import_table.h"

namespace hv {

// The host's root object, or null before ModuleEntry kept it. Every module-wide host call
// (root operations, Trace, the heap of WideString) goes through it.
hOBJECT RootObject();

// Keeps root as the module's root object (ModuleEntry's first step). What an earlier host
// bound (routines and ids bound on first use, the ntdll binding, the stream property ids) is
// dropped first: a module entered again, by a new host, binds all of it afresh from that one.
// The import slots stay until SetImportSlots replaces them as a whole.
void SetRootObject(hOBJECT root);

// Fills every import slot from slots (row n from slots[n - 1]): ModuleEntry's last step, once
// the new host's table resolved and every interface registered.
void SetImportSlots(void* const slots[kImportRows]);

// Everything module-wide that ModuleEntry binds, as one value. ModuleEntry takes it before it
// binds anew and puts it back when its load fails, so that the interfaces an earlier entry
// registered keep the routines and ids they work with.
struct ModuleBindings {
  hOBJECT root;
  void* trace_v;
  void* normalize_name;
  void* current_time;
  tPROPID virtual_object_name;
  void* import_slots[kImportRows];
  tPROPID is_stream;
  tPROPID stream_list;
  void* ntdll;
  void* nt_query_information_file;
};
ModuleBindings CurrentBindings();
void RestoreBindings(const ModuleBindings& saved);

// Routines of the host import table (filled by ResolveImportTable in ModuleEntry).
// FormatString is called through its slot without a check; PrepareFolder may be null.
tFormatString FormatStringRoutine();
tPrepareFolder PrepareFolderRoutine();

// Routines bound on first use with ResolveImport on the root object; each returns the
// routine, binding it now if its slot is empty, or null when there is no root object or the
// host does not export it (the slot then stays empty and the next call tries again).
tTraceV TraceVRoutine();                // exporter 1, function id 0x5EC5256C, last argument 2
tNormalizeName NormalizeNameRoutine();  // exporter 38, function id 0xBA2D0C6F, last argument 0
tCurrentTime CurrentTimeRoutine();      // exporter 5, function id 0x3A5A2BBE, last argument 0

// The id of the custom text property "npENGINE_VIRTUAL_OBJECT_NAME". On first use it is
// registered by name on the root object; a failed registration leaves the slot 0 (and the
// next call tries again). Returns the slot's value, 0 when there is none.
tPROPID VirtualObjectNameProp();

// The custom properties that ModuleEntry registers for the stream enumerator: the Boolean
// that marks an IO opened on a stream, and the compact stream list kept on a native IO.
// 0 until registered (or when their registration failed).
tPROPID PropIsStream();
tPROPID PropStreamList();
void SetStreamProps(tPROPID is_stream, tPROPID stream_list);

// The handle of the system library "ntdll.dll" and the address of its NtQueryInformationFile,
// as ModuleEntry found them (cast the address to PFN_NtQueryInformationFile of
// platform/win32.h to call it); null when they were not found.
void* NtdllHandle();
void* NtQueryInformationFileAddress();
void SetNtdllBinding(void* ntdll, void* nt_query_information_file);

}  // namespace hv
