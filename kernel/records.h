// The kernel's record serialiser: a registry of record types (RecordDescriptor) and the byte
// form of their records. The root operations GetRecordDescriptor (29), RegisterRecordType
// (30), Serialize (33) and Deserialize (34) forward here.
//
// Byte form of a record (little-endian, fixed-width, the same on every pointer size):
//   u32 magic 0x43455253 ("SREC") | i32 type id | u32 field count |
//   per field, in descriptor order: u32 byte length, then the bytes:
//     integer kinds: the value at its width (1, 2, 4 or 8 bytes);
//     RF_BYTES:      all size bytes of the field;
//     RF_TEXT:       the text up to its NUL, without the NUL (length < field size).
// Only the form above exists; the flags argument of RecordsSerialize is accepted whatever
// its value (callers pass 3) and every value produces this same form.
//
// The registry is process-wide and thread-safe. It holds descriptors by address: a
// descriptor, its fields and its initializer must outlive their registration (until
// RecordsReset). The StorageEventRecord type (RECORD_TYPE_STORAGE_EVENT) is always
// registered.
#pragma once

#include <cstdint>

#include "host/abi/records.h"
#include "host/abi/types.h"

namespace hv::kernel {

// Magic word at the start of a serialised record.
constexpr tDWORD kRecordMagic = 0x43455253;

// The descriptor of a registered type into *out. type_id -1 means the type of record
// (record->methods->TypeId), and then record must be set. Null out, or -1 without a record:
// ERR_INVALID_PARAMETER. A type that is not registered: ERR_NOT_FOUND, *out null.
tERROR RecordsGetDescriptor(const RecordDescriptor** out, int32_t type_id,
                            const SerializableRecord* record);

// Registers a record type. The descriptor is checked before it is taken: type id not -1,
// record_size at least sizeof(SerializableRecord), fields present when field_count is not
// 0, each field of a known kind lying behind the record header and within record_size,
// integer fields exactly their width, text fields at least 1 byte; otherwise
// ERR_INVALID_PARAMETER. A type id already registered: ERR_ALREADY_EXISTS.
tERROR RecordsRegister(const RecordDescriptor* d);

// Writes the byte form of rec as type type_id (-1: the record's own type) into buffer;
// *out_size gets the bytes written, or needed. A null buffer with size 0 is a size query
// (out_size must then be set); a buffer shorter than the form receives nothing and gives
// ERR_BUFFER_TOO_SMALL with the size needed. Refused: null rec or rec without methods,
// ERR_INVALID_PARAMETER; a type_id of which rec is not a kind (IsKindOf), ERR_INCOMPATIBLE;
// an unregistered type, ERR_NOT_FOUND; a record smaller (RecordSize) than its type, or a
// text field without a NUL within its size, ERR_INVALID_PARAMETER. Any flags: see above.
tERROR RecordsSerialize(const SerializableRecord* rec, int32_t type_id, void* buffer, tDWORD size,
                        tDWORD* out_size, tDWORD flags);

// Fills the fields of **rec from size bytes of buffer, which are outside input: nothing is
// read past size, and the record is written only when every check has passed (the fields
// are decoded into a scratch copy first). The header word and the method table are never
// written. *out_used (if set) gets the bytes consumed; bytes after the record are ignored.
// Refused: rec or *rec null, *rec without methods, or a null buffer with size not 0,
// ERR_INVALID_PARAMETER; a bad magic, a truncated form, a field count other than the
// type's, an integer length other than its width, a RF_BYTES length other than its size,
// a text that would not fit with its NUL or that holds a NUL, ERR_CORRUPTED; a type other
// than (*rec)'s own TypeId, ERR_INCOMPATIBLE; an unregistered type, ERR_NOT_FOUND; a
// record smaller (RecordSize) than its type, ERR_INVALID_PARAMETER.
tERROR RecordsDeserialize(SerializableRecord** rec, const void* buffer, tDWORD size,
                          tDWORD* out_used);

// Forgets every registered type but the kernel's own (StorageEventRecord). Called when a
// kernel is made or destroyed, so descriptors of unloaded modules are never used.
void RecordsReset();

// The method table of the base SerializableRecord: TypeId -1; IsKindOf true only for -1;
// AssignFrom and AssignTo ERR_INCOMPATIBLE; RecordSize sizeof(SerializableRecord); slots
// 5, 10, 11 return 0; 6, 8, 9 do nothing; 7 is Reinitialize.
const RecordMethods* BaseRecordMethods();

// Reinitialize of every record (method slot 7): puts the record's fields back into their
// type's initial state through the registered initializer (Destruct, then Construct with
// flags 0), keeping the header word. A record of an unregistered type, or of a type
// without an initializer, is left as it is. A null record is ignored.
void RecordReinitialize(SerializableRecord* self);

}  // namespace hv::kernel
