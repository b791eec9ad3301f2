// Serializable records: the host's record form, used for callers' information records and the
// payload of the storage's messages. A record starts with a pointer to its method table and a
// header word; the kernel's serialiser turns registered record types into bytes and back.
#pragma once

#include "types.h"

struct SerializableRecord;

// The method table of a record (12 slots), called with the record first.
struct RecordMethods {
  int32_t (*TypeId)(const SerializableRecord* self);                 // 0
  tBOOL8 (*IsKindOf)(const SerializableRecord* self, int32_t type);  // 1
  tERROR (*AssignFrom)(SerializableRecord* self, const SerializableRecord* source,
                       tBOOL8 report_mismatch, tBOOL8 check_only);  // 2
  tERROR (*AssignTo)(const SerializableRecord* self, SerializableRecord* target,
                     tBOOL8 report_mismatch);            // 3
  tDWORD (*RecordSize)(const SerializableRecord* self);  // 4
  tDWORD (*Slot5)(const SerializableRecord* self);       // 5: returns 0
  void (*Slot6)(SerializableRecord* self);               // 6: does nothing
  void (*Reinitialize)(SerializableRecord* self);        // 7
  void (*Slot8)(SerializableRecord* self);               // 8: does nothing
  void (*Slot9)(SerializableRecord* self);               // 9: does nothing
  tDWORD (*Slot10)(const SerializableRecord* self);      // 10: returns 0
  tDWORD (*Slot11)(const SerializableRecord* self);      // 11: returns 0
};
static_assert(sizeof(RecordMethods) == 12 * sizeof(void*), "a record method table has 12 slots");

struct SerializableRecord {
  const RecordMethods* methods;
  tDWORD header;  // 1 when the record is built
};

constexpr int32_t RECORD_TYPE_BASE = -1;
constexpr int32_t RECORD_TYPE_STORAGE_EVENT = 0x120200;

// Payload of every msgcls_HV_STORAGE message the storage builds.
struct alignas(8) StorageEventRecord : SerializableRecord {
  tQWORD id;      // object identifier
  tERROR result;  // result code of the operation
};

// Kinds of the fields the serialiser knows.
enum RecordFieldKind : tDWORD {
  RF_U8 = 1,
  RF_U16 = 2,
  RF_U32 = 3,
  RF_U64 = 4,
  RF_I32 = 5,
  RF_I64 = 6,
  RF_BYTES = 7,  // a fixed array of size bytes, all of them
  RF_TEXT = 8,   // a fixed char array of size bytes holding a NUL-terminated UTF-8 text
};

struct RecordField {
  const char* name;
  tDWORD offset;  // from the start of the record
  tDWORD size;    // bytes of the field
  RecordFieldKind kind;
};

// Puts a record's fields into their type's initial state: Destruct (slot 2) and then
// Construct (slot 0, flags 0).
struct RecordInitializer;
struct RecordInitializerMethods {
  void (*Construct)(const RecordInitializer* self, SerializableRecord* record, tDWORD flags);
  void (*Reserved1)();
  void (*Destruct)(const RecordInitializer* self, SerializableRecord* record);
};
struct RecordInitializer {
  const RecordInitializerMethods* methods;
};

// A registered record type. The initializer is the fifth word (offset 16 in a 32-bit build).
struct RecordDescriptor {
  int32_t type_id;
  tDWORD record_size;
  const char* name;
  const RecordField* fields;
  const RecordInitializer* initializer;
  tDWORD field_count;
};
