// Fuzz target: the record deserialiser over bytes of any content, into a record type with a
// field of every kind and into the storage's event record. The first input byte chooses the
// type. A refused input must leave the record as it was; an accepted one must report no
// more bytes used than it was given, and a text field must end with a NUL within its size.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_env.h"
#include "kernel/records.h"
#include "storage/storage_event_record.h"

using namespace hv;
using namespace hv::fuzz;

namespace {

constexpr int32_t kAllKindsType = 0x7F01;

// A record with a field of every kind the serialiser knows.
struct AllKindsRecord : SerializableRecord {
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  int32_t i32;
  int64_t i64;
  unsigned char bytes[7];
  char text[12];
};

template <typename F>
tDWORD Off(F AllKindsRecord::*member) {
  static AllKindsRecord sample{};
  return static_cast<tDWORD>(reinterpret_cast<const char*>(&(sample.*member)) -
                             reinterpret_cast<const char*>(&sample));
}

const RecordField* Fields() {
  static const RecordField fields[] = {
      {"u8", Off(&AllKindsRecord::u8), 1, RF_U8},
      {"u16", Off(&AllKindsRecord::u16), 2, RF_U16},
      {"u32", Off(&AllKindsRecord::u32), 4, RF_U32},
      {"u64", Off(&AllKindsRecord::u64), 8, RF_U64},
      {"i32", Off(&AllKindsRecord::i32), 4, RF_I32},
      {"i64", Off(&AllKindsRecord::i64), 8, RF_I64},
      {"bytes", Off(&AllKindsRecord::bytes), 7, RF_BYTES},
      {"text", Off(&AllKindsRecord::text), 12, RF_TEXT},
  };
  return fields;
}

const RecordMethods* AllKindsMethods() {
  static const RecordMethods methods = [] {
    RecordMethods m = *hv::kernel::BaseRecordMethods();
    m.TypeId = [](const SerializableRecord*) { return kAllKindsType; };
    m.IsKindOf = [](const SerializableRecord*, int32_t t) -> tBOOL8 {
      return t == kAllKindsType || t == RECORD_TYPE_BASE;
    };
    m.RecordSize = [](const SerializableRecord*) { return tDWORD{sizeof(AllKindsRecord)}; };
    return m;
  }();
  return &methods;
}

void RegisterOnce() {
  static const RecordDescriptor descriptor = {
      kAllKindsType, sizeof(AllKindsRecord), "all kinds", Fields(), nullptr, 8};
  // The kernel forgets foreign types when it is made: register after it exists.
  Root();
  static bool done = false;
  if (!done) {
    tERROR e = hv::kernel::RecordsRegister(&descriptor);
    Require(e == errOK || e == ERR_ALREADY_EXISTS, "the test record type does not register");
    done = true;
  }
}

template <typename R>
void Deserialize(R* record, const uint8_t* data, size_t size) {
  R before;
  std::memcpy(static_cast<void*>(&before), static_cast<const void*>(record), sizeof(R));
  SerializableRecord* p = record;
  tDWORD used = 0xFFFFFFFF;
  tERROR e = hv::kernel::RecordsDeserialize(&p, size == 0 ? nullptr : data,
                                            static_cast<tDWORD>(size), &used);
  Require(p == record, "the record pointer was changed");
  Require(record->methods == before.methods && record->header == before.header,
          "the method table or header word was written");
  if (HV_FAILED(e)) {
    Require(std::memcmp(static_cast<const void*>(&before), static_cast<const void*>(record),
                        sizeof(R)) == 0,
            "a refused input changed the record");
  } else {
    Require(used <= size, "more bytes used than given");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterOnce();
  if (size == 0) return 0;
  const bool event = (data[0] & 1) != 0;
  ++data;
  --size;
  if (event) {
    alignas(8) StorageEventRecord r{};
    r.methods = StorageEventRecordMethods();
    r.header = 1;
    r.id = 0x1122334455667788ull;
    r.result = ERR_FAILED;
    Deserialize(&r, data, size);
  } else {
    AllKindsRecord r{};
    r.methods = AllKindsMethods();
    r.header = 1;
    std::memcpy(r.text, "initial", 8);
    Deserialize(&r, data, size);
    Require(std::memchr(r.text, '\0', sizeof(r.text)) != nullptr, "a text field without its NUL");
  }
  CheckNothingAlive("records");
  return 0;
}
