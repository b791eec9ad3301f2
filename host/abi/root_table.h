// The root object's operations, in the host's slot order (the root handle's first word).
#pragma once

#include "records.h"
#include "registration.h"
#include "types.h"

typedef void (*tROOT_RESERVED)();

struct RootTable {
  // 0: register an interface. Tables are the module's and must outlive the registration.
  tERROR (*RegisterInterface)(hOBJECT root, tIID iid, tPID pid, tDWORD subtype, tDWORD version,
                              tDWORD vendor, const InternalTable* internal, tDWORD internal_count,
                              const void* external, tDWORD external_count, const PropertyRow* rows,
                              tDWORD row_count, tDWORD data_size, tDWORD flags);
  tROOT_RESERVED reserved1, reserved2;
  // 3: the id of a property registered by name (the same name gives the same id), with type
  // bits (for example 0x900000 for a text) in bits 20..27.
  tERROR (*RegisterCustomProperty)(hOBJECT root, tPROPID* out, const char* name, tDWORD type_bits);
  tROOT_RESERVED reserved4_12[9];
  // 13: fill every slot of an all-zero-terminated import table that the kernel exports.
  tERROR (*ResolveImportTable)(hOBJECT root, tDWORD flags, const ImportEntry* table, tPID pid);
  // 14: one routine into *out; flags 2 for the trace routine, 0 for the others.
  tERROR (*ResolveImport)(hOBJECT root, void** out, tDWORD exporter, tDWORD function_id,
                          tDWORD flags);
  tROOT_RESERVED reserved15_28[14];
  // 29: the descriptor of a registered record type (type_id -1: the record's own type).
  tERROR (*GetRecordDescriptor)(hOBJECT root, const RecordDescriptor** out, int32_t type_id,
                                const SerializableRecord* record);
  // 30: register a record type with the serialiser (the kernel's own extension).
  tERROR (*RegisterRecordType)(hOBJECT root, const RecordDescriptor* descriptor);
  tROOT_RESERVED reserved31, reserved32;
  // 33: a record's bytes (type -1: its own type; flags 3). A null buffer with size 0 asks
  // for the size.
  tERROR (*Serialize)(hOBJECT root, const SerializableRecord* record, int32_t type_id, void* buffer,
                      tDWORD size, tDWORD* out_size, tDWORD flags);
  // 34: fill *record (which must be set, of the type the bytes name) from bytes of outside
  // origin; bad or truncated bytes are refused with a result code.
  tERROR (*Deserialize)(hOBJECT root, SerializableRecord** record, const void* buffer, tDWORD size,
                        tDWORD* out_used);
};

#define HV_ROOT_SLOT(field, n) \
  static_assert(offsetof(RootTable, field) == (n) * sizeof(void*), #field " is root slot " #n)
HV_ROOT_SLOT(RegisterInterface, 0);
HV_ROOT_SLOT(RegisterCustomProperty, 3);
HV_ROOT_SLOT(ResolveImportTable, 13);
HV_ROOT_SLOT(ResolveImport, 14);
HV_ROOT_SLOT(GetRecordDescriptor, 29);
HV_ROOT_SLOT(RegisterRecordType, 30);
HV_ROOT_SLOT(Serialize, 33);
HV_ROOT_SLOT(Deserialize, 34);
#undef HV_ROOT_SLOT

inline const RootTable* Root(hOBJECT root) { return static_cast<const RootTable*>(root->vtbl); }
