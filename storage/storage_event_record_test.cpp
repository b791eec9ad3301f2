// StorageEventRecord: its method table, assignment between record kinds, the host's
// serialiser and its delivery as a message payload.
#include "storage/storage_event_record.h"

#include <gtest/gtest.h>

#include <optional>

#include "storage/storage_test_fixture.h"

namespace hv {
namespace {

using StorageEventRecordTest = hv::testing::StorageTest;

// A record of the base form only.
SerializableRecord BaseRecord() { return SerializableRecord{BaseRecordMethodTable(), 1}; }

// A client's own record type of another kind (0x777), laid out like a StorageEventRecord.
struct OtherRecord : SerializableRecord {
  tQWORD id;
  tERROR result;
};
// Copies the base table and replaces just the answers that tell kinds apart, so AssignFrom,
// AssignTo and the other slots stay those of the base form. The table is a function-local static
// built on the first call, so the pointer stays valid for every record that carries it.
const RecordMethods* OtherMethods() {
  static const RecordMethods methods = [] {
    RecordMethods m = *BaseRecordMethodTable();
    m.TypeId = [](const SerializableRecord*) -> int32_t { return 0x777; };
    m.IsKindOf = [](const SerializableRecord*, int32_t type) -> tBOOL8 {
      // The kind still answers to RECORD_TYPE_BASE, as a StorageEventRecord does, so sharing the
      // base is not enough to be accepted by AssignFrom: what this record lacks is
      // RECORD_TYPE_STORAGE_EVENT.
      return type == 0x777 || type == RECORD_TYPE_BASE ? 1 : 0;
    };
    m.RecordSize = [](const SerializableRecord*) -> tDWORD { return sizeof(OtherRecord); };
    return m;
  }();
  return &methods;
}

TEST_F(StorageEventRecordTest, MethodTablesAnswerForTheirKinds) {
  ScopedStorageEvent event(42, ERR_FAILED);
  StorageEventRecord* r = event.record();
  const RecordMethods* m = r->methods;
  EXPECT_EQ(m, StorageEventRecordMethods());
  EXPECT_EQ(r->header, 1u);
  EXPECT_EQ(r->id, 42u);
  EXPECT_EQ(r->result, ERR_FAILED);
  EXPECT_EQ(m->TypeId(r), RECORD_TYPE_STORAGE_EVENT);
  EXPECT_EQ(m->RecordSize(r), sizeof(StorageEventRecord));

  SerializableRecord base = BaseRecord();
  const RecordMethods* b = base.methods;
  EXPECT_EQ(b->TypeId(&base), RECORD_TYPE_BASE);
  EXPECT_EQ(b->RecordSize(&base), sizeof(SerializableRecord));
  // Probes both known kinds, then 0 and 0x120201, one above RECORD_TYPE_STORAGE_EVENT, which would
  // expose a test by range or by non-zero value. The event record accepts the first two, the base
  // record only the second.
  for (int32_t type : {RECORD_TYPE_STORAGE_EVENT, RECORD_TYPE_BASE, 0, 0x120201}) {
    EXPECT_EQ(m->IsKindOf(r, type), type == RECORD_TYPE_STORAGE_EVENT || type == RECORD_TYPE_BASE)
        << type;
    EXPECT_EQ(b->IsKindOf(&base, type), type == RECORD_TYPE_BASE) << type;
  }
  // Report mismatch is 1 in both calls, yet the code is ERR_INCOMPATIBLE: only the event table's
  // AssignFrom turns that flag into ERR_NOT_MATCHED.
  EXPECT_EQ(b->AssignFrom(&base, r, 1, 0), ERR_INCOMPATIBLE);
  EXPECT_EQ(b->AssignTo(&base, r, 1), ERR_INCOMPATIBLE);
  // The base table's slots are also run on r and not on base, because only r has an identifier in
  // which an unwanted write could show.
  for (const RecordMethods* t : {m, b}) {
    EXPECT_EQ(t->Slot5(r), 0u);
    EXPECT_EQ(t->Slot10(r), 0u);
    EXPECT_EQ(t->Slot11(r), 0u);
    t->Slot6(r);
    t->Slot8(r);
    t->Slot9(r);
  }
  EXPECT_EQ(r->id, 42u) << "the slots that do nothing leave the record alone";
}

TEST_F(StorageEventRecordTest, AssignFromCopiesOnlyBetweenStorageEventRecords) {
  ScopedStorageEvent source(0x1122334455667788ull, ERR_STORAGE_FULL);
  // The header differs from the target's 1, so a copy that took the header word along would fail
  // the last check of a copying row.
  source.record()->header = 9;
  SerializableRecord base = BaseRecord();
  OtherRecord other{};
  other.methods = OtherMethods();
  other.id = 5;

  // The kind is tested before check only takes effect. A matching source with check only (row 2)
  // gives errOK and leaves the target at 7, while a base source with both flags set (row 5) still
  // gives ERR_NOT_MATCHED.
  const struct {
    const SerializableRecord* from;
    tBOOL8 report_mismatch;
    tBOOL8 check_only;
    tERROR result;
    bool copies;
  } cases[] = {
      {source.record(), 0, 0, errOK, true},          {source.record(), 1, 0, errOK, true},
      {source.record(), 0, 1, errOK, false},         {&base, 1, 0, ERR_NOT_MATCHED, false},
      {&base, 0, 0, ERR_INCOMPATIBLE, false},        {&base, 1, 1, ERR_NOT_MATCHED, false},
      {&other, 0, 1, ERR_INCOMPATIBLE, false},       {&other, 1, 0, ERR_NOT_MATCHED, false},
      {nullptr, 1, 0, ERR_INVALID_PARAMETER, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    // Each row needs a fresh target: row 0 copies the source's identifier, and reusing that record
    // would make row 2, which expects 7, fail.
    ScopedStorageEvent target(7, errOK);
    StorageEventRecord* t = target.record();
    EXPECT_EQ(t->methods->AssignFrom(t, c.from, c.report_mismatch, c.check_only), c.result) << row;
    EXPECT_EQ(t->id, c.copies ? 0x1122334455667788ull : 7u) << row;
    EXPECT_EQ(t->result, c.copies ? ERR_STORAGE_FULL : errOK) << row;
    EXPECT_EQ(t->header, 1u) << row << ": the header word is never copied";
    ++row;
  }
}

TEST_F(StorageEventRecordTest, AssignToGoesThroughTheTargetsAssignFrom) {
  ScopedStorageEvent source(99, ERR_NOT_FOUND);
  ScopedStorageEvent target(1, errOK);
  StorageEventRecord* s = source.record();
  EXPECT_EQ(s->methods->AssignTo(s, target.record(), 1), errOK);
  EXPECT_EQ(target.record()->id, 99u);
  EXPECT_EQ(target.record()->result, ERR_NOT_FOUND);

  // A base record as the target refuses whatever it is given.
  SerializableRecord base = BaseRecord();
  EXPECT_EQ(s->methods->AssignTo(s, &base, 1), ERR_INCOMPATIBLE);
  // A null target has no method table to forward to, so AssignTo must answer by itself here,
  // unlike in the calls above.
  EXPECT_EQ(s->methods->AssignTo(s, nullptr, 1), ERR_INVALID_PARAMETER);
}

TEST_F(StorageEventRecordTest, ReinitializeResetsTheFieldsAndKeepsTheHeader) {
  ScopedStorageEvent event(1234, ERR_FAILED);
  StorageEventRecord* r = event.record();
  // A value other than 0 and 1 shows that the header word is really kept, and not cleared or set
  // back to its starting value.
  r->header = 0x77;
  r->methods->Reinitialize(r);
  EXPECT_EQ(r->id, 0u);
  EXPECT_EQ(r->result, errOK);
  EXPECT_EQ(r->header, 0x77u);
  // Later calls on the record go through this pointer, so the reset must not lose it with the
  // fields.
  EXPECT_EQ(r->methods, StorageEventRecordMethods());

  // A type the host has no descriptor for is left as it is.
  SerializableRecord base = BaseRecord();
  base.header = 3;
  base.methods->Reinitialize(&base);
  EXPECT_EQ(base.header, 3u);
}

TEST_F(StorageEventRecordTest, TheHostsSerialiserRoundTripsTheRecord) {
  ScopedStorageEvent source(0xCAFEBABE12345678ull, ERR_ACCESS_DENIED);
  hOBJECT r = root();
  tDWORD size = 0;
  // The first call passes no buffer and only learns the length, which sizes the vector for the
  // second. The type argument is RECORD_TYPE_BASE in both, yet the identifier and result code must
  // come back below, so more than the base form has to be written.
  ASSERT_EQ(Root(r)->Serialize(r, source.record(), RECORD_TYPE_BASE, nullptr, 0, &size, 3), errOK);
  std::vector<unsigned char> bytes(size);
  ASSERT_EQ(Root(r)->Serialize(r, source.record(), RECORD_TYPE_BASE, bytes.data(), size, &size, 3),
            errOK);

  ScopedStorageEvent target(0, errOK);
  // The pointer already names a record, and the checks below read target rather than into:
  // Deserialize has to fill that record in place.
  SerializableRecord* into = target.record();
  tDWORD used = 0;
  ASSERT_EQ(Root(r)->Deserialize(r, &into, bytes.data(), size, &used), errOK);
  EXPECT_EQ(used, size);
  EXPECT_EQ(target.record()->id, 0xCAFEBABE12345678ull);
  EXPECT_EQ(target.record()->result, ERR_ACCESS_DENIED);
}

TEST_F(StorageEventRecordTest, SentAsAMessageItArrivesAsARecordAClientCanRead) {
  hOBJECT storage = NewStorage();
  std::optional<hv::kernel::Message> seen;
  ScopedStorageEvent copy(0, errOK);  // what the client keeps of the payload
  // Starts as a failure, so errOK at the end can only come from an AssignTo that ran in the
  // handler.
  tERROR assigned = ERR_UNEXPECTED;
  kernel().Subscribe(msgcls_HV_STORAGE, storage, [&](const hv::kernel::Message& m) {
    seen = m;
    auto* record = static_cast<SerializableRecord*>(m.buffer);
    // The order matters: the size tells a record payload from a plain buffer, and the pointer must
    // be non-null before its method table is read. The fields are copied out here because a
    // payload record lives only as long as its holder in the sending operation; after the send,
    // the buffer pointer kept in seen is not followed.
    if (m.size == SIZE_RECORD && record != nullptr &&
        record->methods->IsKindOf(record, RECORD_TYPE_STORAGE_EVENT))
      assigned = record->methods->AssignTo(record, copy.record(), 1);
    return errOK;
  });
  int context = 0;
  EXPECT_EQ(SendStorageEvent(storage, msg_HV_STORED, 0xABCDEF, ERR_STORAGE_FULL, &context), errOK);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->msg_cls, msgcls_HV_STORAGE);
  EXPECT_EQ(seen->msg_id, msg_HV_STORED);
  EXPECT_EQ(seen->sender, storage);
  EXPECT_EQ(seen->ctx, &context);
  EXPECT_EQ(seen->size, SIZE_RECORD);
  EXPECT_EQ(assigned, errOK);
  EXPECT_EQ(copy.record()->id, 0xABCDEFu);
  EXPECT_EQ(copy.record()->result, ERR_STORAGE_FULL);
  ObjClose(storage);
}

}  // namespace
}  // namespace hv
