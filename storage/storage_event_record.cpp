/*
 * Builds the record that accompanies a storage message and supplies the two method tables it can
 * carry. The base table refuses copies, while the event table copies id and result between event
 * records. SendStorageEvent makes such a record on its stack, passes it to MsgSend and drops it on
 * return. Re-initializing works for either table, through the descriptor the root object gives for
 * the record's type.
 */
#include "storage/storage_event_record.h"

#include "host/module_state.h"

namespace hv {
namespace {

constexpr tDWORD kBuiltHeader = 1;

tDWORD ReturnsZero(const SerializableRecord*) { return 0; }
void DoesNothing(SerializableRecord*) {}

// ---- Base form ----

int32_t BaseTypeId(const SerializableRecord*) { return RECORD_TYPE_BASE; }
tBOOL8 BaseIsKindOf(const SerializableRecord*, int32_t type) {
  return type == RECORD_TYPE_BASE ? 1 : 0;
}
tERROR BaseAssignFrom(SerializableRecord*, const SerializableRecord*, tBOOL8, tBOOL8) {
  return ERR_INCOMPATIBLE;
}
tERROR BaseAssignTo(const SerializableRecord*, SerializableRecord*, tBOOL8) {
  return ERR_INCOMPATIBLE;
}
tDWORD BaseRecordSize(const SerializableRecord*) { return sizeof(SerializableRecord); }

// The entries are positional and must follow the field order of RecordMethods.
const RecordMethods kBaseMethods = {
    BaseTypeId,  BaseIsKindOf,       BaseAssignFrom, BaseAssignTo, BaseRecordSize, ReturnsZero,
    DoesNothing, ReinitializeRecord, DoesNothing,    DoesNothing,  ReturnsZero,    ReturnsZero,
};

// ---- StorageEventRecord ----

bool IsStorageEvent(const SerializableRecord* r) {
  return r->methods->IsKindOf != nullptr && r->methods->IsKindOf(r, RECORD_TYPE_STORAGE_EVENT) != 0;
}

int32_t EventTypeId(const SerializableRecord*) { return RECORD_TYPE_STORAGE_EVENT; }

// An event record also passes for the base type, but not the reverse: BaseIsKindOf gives 0 for the
// event type, so EventAssignFrom refuses a base record as its source.
tBOOL8 EventIsKindOf(const SerializableRecord*, int32_t type) {
  return type == RECORD_TYPE_STORAGE_EVENT || type == RECORD_TYPE_BASE ? 1 : 0;
}

tERROR EventAssignFrom(SerializableRecord* self, const SerializableRecord* source,
                       tBOOL8 report_mismatch, tBOOL8 check_only) {
  if (self == nullptr || source == nullptr || source->methods == nullptr)
    return ERR_INVALID_PARAMETER;
  // This test is what makes the downcast of source below valid; report_mismatch changes only which
  // error a wrong type gives.
  if (!IsStorageEvent(source)) return report_mismatch ? ERR_NOT_MATCHED : ERR_INCOMPATIBLE;
  // A check ends here, with the types found to match and the target untouched.
  if (check_only) return errOK;
  auto* target = static_cast<StorageEventRecord*>(self);
  const auto* from = static_cast<const StorageEventRecord*>(source);
  // Only the payload is copied: the target keeps its own methods and header.
  target->id = from->id;
  target->result = from->result;
  return errOK;
}

tERROR EventAssignTo(const SerializableRecord* self, SerializableRecord* target,
                     tBOOL8 report_mismatch) {
  if (target == nullptr || target->methods == nullptr || target->methods->AssignFrom == nullptr)
    return ERR_INVALID_PARAMETER;
  // The target's own table decides, and the final 0 asks for a real copy. A base target therefore
  // answers ERR_INCOMPATIBLE through BaseAssignFrom, whatever report_mismatch says.
  return target->methods->AssignFrom(target, self, report_mismatch, 0);
}

tDWORD EventRecordSize(const SerializableRecord*) { return sizeof(StorageEventRecord); }

const RecordMethods kEventMethods = {
    EventTypeId, EventIsKindOf,      EventAssignFrom, EventAssignTo, EventRecordSize, ReturnsZero,
    DoesNothing, ReinitializeRecord, DoesNothing,     DoesNothing,   ReturnsZero,     ReturnsZero,
};

}  // namespace

const RecordMethods* BaseRecordMethodTable() { return &kBaseMethods; }
const RecordMethods* StorageEventRecordMethods() { return &kEventMethods; }

// Destroys and rebuilds the record in place with its type's initializer. The function returns
// nothing, so when the root, the type or the initializer can't be had, the record simply stays as
// it was.
void ReinitializeRecord(SerializableRecord* self) {
  hOBJECT root = RootObject();
  if (self == nullptr || self->methods == nullptr || self->methods->TypeId == nullptr ||
      root == nullptr)
    return;
  const RecordDescriptor* descriptor = nullptr;
  tERROR found =
      Root(root)->GetRecordDescriptor(root, &descriptor, self->methods->TypeId(self), self);
  if (HV_FAILED(found) || descriptor == nullptr) return;
  const RecordInitializer* init = descriptor->initializer;
  if (init == nullptr || init->methods == nullptr) return;
  // Saved because the two calls below may overwrite the whole record; the header must survive
  // them.
  const tDWORD header = self->header;
  if (init->methods->Destruct != nullptr) init->methods->Destruct(init, self);
  if (init->methods->Construct != nullptr) init->methods->Construct(init, self, 0);
  self->header = header;
}

ScopedStorageEvent::ScopedStorageEvent(tQWORD id, tERROR result) : m_Record{} {
  m_Record.methods = &kEventMethods;
  m_Record.header = kBuiltHeader;
  m_Record.id = id;
  m_Record.result = result;
}

// From here on the record answers as the base type, much as a C++ object does once its derived
// destructor has run.
ScopedStorageEvent::~ScopedStorageEvent() { m_Record.methods = &kBaseMethods; }

tERROR SendStorageEvent(hOBJECT storage, tDWORD msg_id, tQWORD id, tERROR result, void* ctx) {
  if (storage == nullptr) return ERR_INVALID_PARAMETER;
  // The record lives only until this function returns, so a receiver that needs id or result later
  // must copy them.
  ScopedStorageEvent event(id, result);
  return MsgSend(storage, msgcls_HV_STORAGE, msg_id, ctx, event.record(), SIZE_RECORD);
}

}  // namespace hv
