// StorageEventRecord: the payload of every message of class msgcls_HV_STORAGE that the
// storage builds. It is a SerializableRecord (method table, header word) followed by the
// object identifier and the operation's result code; its record type is
// RECORD_TYPE_STORAGE_EVENT (0x120200), which the host's serialiser knows.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// The method table of the base SerializableRecord form: TypeId -1, IsKindOf true only for
// -1, AssignFrom and AssignTo ERR_INCOMPATIBLE, RecordSize of the base form, Reinitialize
// as below; the unnamed slots return 0 or do nothing. A record dropped by the storage gets
// this table back.
const RecordMethods* BaseRecordMethodTable();

// The method table of StorageEventRecord:
//   TypeId        RECORD_TYPE_STORAGE_EVENT
//   IsKindOf      true for RECORD_TYPE_STORAGE_EVENT and for RECORD_TYPE_BASE
//   AssignFrom    (source, report mismatch, check only): a source that is not a kind of
//                 StorageEventRecord gives ERR_NOT_MATCHED with report mismatch set, else
//                 ERR_INCOMPATIBLE; check only then returns 0 and copies nothing; otherwise
//                 the source's identifier and result code (not its header word) are copied.
//                 A null source (or one without a method table) is ERR_INVALID_PARAMETER.
//   AssignTo      (target, report mismatch): the target's AssignFrom (this record, report
//                 mismatch, false); a null target is ERR_INVALID_PARAMETER.
//   RecordSize    sizeof(StorageEventRecord)
//   Reinitialize  puts the fields back into their type's initial state through the
//                 descriptor the root object gives for the record's type (its initializer's
//                 Destruct, then Construct with 0), keeping the header word; nothing when
//                 there is no root object or no such descriptor.
const RecordMethods* StorageEventRecordMethods();

// Reinitialize of both method tables (slot 7).
void ReinitializeRecord(SerializableRecord* self);

// A StorageEventRecord built by a sending operation: its method table, header word 1, the
// identifier and the result code. It lives as long as the holder; when dropped its method
// table is set back to the base table and nothing else happens.
class ScopedStorageEvent {
 public:
  ScopedStorageEvent(tQWORD id, tERROR result);
  ~ScopedStorageEvent();
  ScopedStorageEvent(const ScopedStorageEvent&) = delete;
  ScopedStorageEvent& operator=(const ScopedStorageEvent&) = delete;

  StorageEventRecord* record() { return &m_Record; }

 private:
  alignas(8) StorageEventRecord m_Record;
};

// Sends message msg_id of class msgcls_HV_STORAGE on storage with a StorageEventRecord of
// (id, result) as its payload (size SIZE_RECORD) and context ctx; returns MsgSend's result.
tERROR SendStorageEvent(hOBJECT storage, tDWORD msg_id, tQWORD id, tERROR result,
                        void* ctx = nullptr);

}  // namespace hv
