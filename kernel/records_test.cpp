/*
 * Exercises the record registry and the byte form from outside, through the functions of
 * records.h. Sample record types are described by hand-made descriptors and method tables, and the
 * fixture registers these afresh around each test because the registry is shared by the whole
 * process. Round trips go from a filled record through a size query and a write to bytes, then
 * back into a second record. Forms for refusal tests come from good bytes patched in place or from
 * a small builder that knows the layout independently of the serialiser. Targets of a refused read
 * hold sentinel values, so a partial write shows up.
 */
#include "kernel/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/abi/errors.h"

namespace hv::kernel {
namespace {

// ---- Record types of the tests ----

constexpr int32_t kSampleType = 0x7001;
// Registered with the same field table as the sample type but without an initializer, so a record
// can meet a type that is known to the registry and still not its own.
constexpr int32_t kOtherType = 0x7002;

// A record with a field of every kind.
struct SampleRecord : SerializableRecord {
  // The mixed widths leave padding, for instance one byte between u8 and u16. The byte form
  // carries no padding, so field offsets have to be measured and cannot be summed from the sizes.
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  int32_t i32;
  int64_t i64;
  unsigned char bytes[5];
  // Holds at most 7 characters, since the NUL must lie inside the 8 bytes.
  char text[8];
};

// Offset of a member, taken from an instance (the records derive from SerializableRecord,
// so they are not standard-layout).
template <typename R, typename F>
tDWORD Off(F R::*member) {
  // The instance is static so that its address is real storage; subtracting two addresses inside
  // it gives the member's distance from the start of the record, inherited header included.
  static R sample{};
  return static_cast<tDWORD>(reinterpret_cast<const char*>(&(sample.*member)) -
                             reinterpret_cast<const char*>(&sample));
}

// Both counters are shared by the whole program and set back to 0 in SetUp, so a test may compare
// them with absolute numbers.
int construct_calls = 0;
int destruct_calls = 0;

// Sets the declared fields and leaves methods and header alone. The values 7, -1 and "init" are
// not zero, so a test can tell that this function ran from a mere zero fill. The flags check runs
// on each call and fails the test that caused it if reinitialising passes anything but 0.
void SampleConstruct(const RecordInitializer*, SerializableRecord* r, tDWORD flags) {
  ++construct_calls;
  auto* s = static_cast<SampleRecord*>(r);
  s->u8 = 0;
  s->u16 = 0;
  s->u32 = 7;
  s->u64 = 0;
  s->i32 = -1;
  s->i64 = 0;
  std::memset(s->bytes, 0, sizeof(s->bytes));
  // Clears the bytes behind the NUL as well; strcpy below writes just 5 of the 8.
  std::memset(s->text, 0, sizeof(s->text));
  std::strcpy(s->text, "init");
  EXPECT_EQ(flags, 0u);
}
void SampleDestruct(const RecordInitializer*, SerializableRecord*) { ++destruct_calls; }
// The middle slot is null, so the tests rely on reinitialising a record through the outer two
// slots alone.
const RecordInitializerMethods kSampleInitMethods = {SampleConstruct, nullptr, SampleDestruct};
const RecordInitializer kSampleInit = {&kSampleInitMethods};

// Method tables: TypeId, IsKindOf and RecordSize as the records' own; the rest as the base.
template <int32_t kType, tDWORD kSize>
RecordMethods MethodsOf() {
  // Starting from a copy of the base table fills the remaining slots, among them Reinitialize,
  // with working functions. The lambdas below capture nothing, as kType and kSize are template
  // arguments, and therefore convert to plain function pointers.
  RecordMethods m = *BaseRecordMethods();
  m.TypeId = [](const SerializableRecord*) { return kType; };
  m.IsKindOf = [](const SerializableRecord*, int32_t t) -> tBOOL8 {
    return t == kType || t == RECORD_TYPE_BASE;
  };
  m.RecordSize = [](const SerializableRecord*) { return kSize; };
  return m;
}
const RecordMethods kSampleMethods = MethodsOf<kSampleType, sizeof(SampleRecord)>();
const RecordMethods kOtherMethods = MethodsOf<kOtherType, sizeof(SampleRecord)>();
const RecordMethods kEventMethods =
    MethodsOf<RECORD_TYPE_STORAGE_EVENT, sizeof(StorageEventRecord)>();
// Claims the sample's type but is smaller than it.
const RecordMethods kShortSampleMethods = MethodsOf<kSampleType, sizeof(SerializableRecord)>();

// The order here is the order of the fields in the byte form. SampleFormFields and the computed
// offset of the u32 length depend on it, so a reordering must be carried into both.
std::vector<RecordField> SampleFields() {
  return {
      {"u8", Off(&SampleRecord::u8), 1, RF_U8},
      {"u16", Off(&SampleRecord::u16), 2, RF_U16},
      {"u32", Off(&SampleRecord::u32), 4, RF_U32},
      {"u64", Off(&SampleRecord::u64), 8, RF_U64},
      {"i32", Off(&SampleRecord::i32), 4, RF_I32},
      {"i64", Off(&SampleRecord::i64), 8, RF_I64},
      {"bytes", Off(&SampleRecord::bytes), 5, RF_BYTES},
      {"text", Off(&SampleRecord::text), 8, RF_TEXT},
  };
}
// Must be defined before the descriptors below: they take its data() pointer during start-up, and
// objects within one source file are initialised from top to bottom. It stays constant because a
// reallocation would leave those pointers dangling.
const std::vector<RecordField> kSampleFields = SampleFields();

// Stores the address of the vector's elements, not a copy, so the vector passed in must outlive
// the descriptor and its registration. A temporary vector here would leave a dangling field
// pointer.
RecordDescriptor Descriptor(int32_t type, const std::vector<RecordField>& fields,
                            const RecordInitializer* init = nullptr) {
  return RecordDescriptor{type,     sizeof(SampleRecord),
                          "sample", fields.data(),
                          init,     static_cast<tDWORD>(fields.size())};
}
const RecordDescriptor kSampleDescriptor = Descriptor(kSampleType, kSampleFields, &kSampleInit);
const RecordDescriptor kOtherDescriptor = Descriptor(kOtherType, kSampleFields);

SampleRecord MakeSample() {
  // Zeroing the whole record first gives text a known tail: the 6 bytes of text are followed by
  // two zeros, which SameFields compares too.
  SampleRecord r{};
  r.methods = &kSampleMethods;
  r.header = 1;
  r.u8 = 0xA1;
  r.u16 = 0xB2C3;
  r.u32 = 0xD4E5F607;
  r.u64 = 0x0102030405060708ull;
  // The negative i32 and i64 have their top bits set, so a mistake in sign or width during the
  // round trip changes the value.
  r.i32 = -12345;
  r.i64 = -0x1122334455667788ll;
  // memcpy with an explicit length is needed because the data contains zero bytes, and a string
  // copy would stop at the first one.
  std::memcpy(r.bytes, "\x00\xff\x10\x00\x7f", 5);
  std::strcpy(r.text, "h\xc3\xa9llo");  // 6 bytes of UTF-8
  return r;
}

// Compares the fields and leaves out methods and header, which are not part of the byte form. The
// text is compared over its full 8 bytes, so leftovers behind the NUL count as a difference.
bool SameFields(const SampleRecord& a, const SampleRecord& b) {
  return a.u8 == b.u8 && a.u16 == b.u16 && a.u32 == b.u32 && a.u64 == b.u64 && a.i32 == b.i32 &&
         a.i64 == b.i64 && std::memcmp(a.bytes, b.bytes, 5) == 0 &&
         std::memcmp(a.text, b.text, 8) == 0;
}

// Works in two calls: a size query with a null buffer, then a write into a vector of exactly that
// size, so the reported and the written size must agree. EXPECT is used because the ASSERT macros
// need a function returning void; after a failure the vector is still returned.
std::vector<unsigned char> SerializeOrDie(const SerializableRecord* r) {
  tDWORD n = 0;
  EXPECT_EQ(RecordsSerialize(r, -1, nullptr, 0, &n, 3), errOK);
  std::vector<unsigned char> out(n);
  tDWORD written = 0;
  EXPECT_EQ(RecordsSerialize(r, -1, out.data(), n, &written, 3), errOK);
  EXPECT_EQ(written, n);
  return out;
}

// Overwrites four bytes in place, lowest first, and never grows the vector: at + 4 must not exceed
// its size. Writing 0x43455254 at 0 gives 54 52 45 43.
void PutU32(std::vector<unsigned char>* v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) (*v)[at + i] = static_cast<unsigned char>(x >> (8 * i));
}

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting comes first because registering an id twice gives ERR_ALREADY_EXISTS, which would
    // end SetUp through the ASSERT and skip the test body.
    RecordsReset();
    ASSERT_EQ(RecordsRegister(&kSampleDescriptor), errOK);
    ASSERT_EQ(RecordsRegister(&kOtherDescriptor), errOK);
    construct_calls = destruct_calls = 0;
  }
  void TearDown() override { RecordsReset(); }
};

// ---- Round trips and the byte form ----

TEST_F(RecordsTest, SampleRecordComesBackEqual) {
  SampleRecord in = MakeSample();
  std::vector<unsigned char> bytes = SerializeOrDie(&in);
  // Header + 8 fields: 12 + 8 * 4 + (1 + 2 + 4 + 8 + 4 + 8 + 5 + 6).
  EXPECT_EQ(bytes.size(), 12u + 32u + 38u);

  SampleRecord out{};
  out.methods = &kSampleMethods;
  // Differs from the 1 in the source record, so a header copied by the deserialiser would be
  // noticed.
  out.header = 9;
  SerializableRecord* p = &out;
  tDWORD used = 0;
  ASSERT_EQ(RecordsDeserialize(&p, bytes.data(), static_cast<tDWORD>(bytes.size()), &used), errOK);
  EXPECT_EQ(used, bytes.size());
  EXPECT_TRUE(SameFields(in, out));
  EXPECT_EQ(out.header, 9u) << "the header word is not a field";
  EXPECT_EQ(out.methods, &kSampleMethods);
}

// Pins the exact bytes, which a round trip alone cannot do, since a matching mistake in writing
// and reading would cancel out. The size is 12 for the header, 4 + 8 for id and 4 + 4 for result,
// 32 in total.
TEST_F(RecordsTest, StorageEventRecordHasTheFixedLittleEndianForm) {
  StorageEventRecord ev{};
  ev.methods = &kEventMethods;
  ev.header = 1;
  ev.id = 0x0123456789ABCDEFull;
  ev.result = ERR_STORAGE_FULL;
  std::vector<unsigned char> bytes = SerializeOrDie(&ev);
  const unsigned char expected[] = {
      0x53, 0x52, 0x45, 0x43,                          // "SREC"
      0x00, 0x02, 0x12, 0x00,                          // type 0x120200
      0x02, 0x00, 0x00, 0x00,                          // two fields
      0x08, 0x00, 0x00, 0x00,                          // id: 8 bytes
      0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,  //
      0x04, 0x00, 0x00, 0x00,                          // result: 4 bytes
      0x5C, 0x00, 0x00, 0x80,                          // 0x8000005C
  };
  ASSERT_EQ(bytes.size(), sizeof(expected));
  EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof(expected)), 0);

  StorageEventRecord back{};
  back.methods = &kEventMethods;
  SerializableRecord* p = &back;
  ASSERT_EQ(RecordsDeserialize(&p, bytes.data(), static_cast<tDWORD>(bytes.size()), nullptr),
            errOK);
  EXPECT_EQ(back.id, ev.id);
  EXPECT_EQ(back.result, ev.result);
}

TEST_F(RecordsTest, SizeQueryShortBufferAndTrailingBytes) {
  SampleRecord in = MakeSample();
  tDWORD needed = 0;
  ASSERT_EQ(RecordsSerialize(&in, -1, nullptr, 0, &needed, 3), errOK);
  ASSERT_GT(needed, 12u);

  // Eight spare bytes with a recognisable fill: they show whether the refused call wrote anything,
  // and after the successful write they serve as the trailing bytes for the read.
  std::vector<unsigned char> buf(needed + 8, 0xEE);
  tDWORD reported = 0;
  EXPECT_EQ(RecordsSerialize(&in, -1, buf.data(), needed - 1, &reported, 3), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(reported, needed);
  for (unsigned char b : buf) ASSERT_EQ(b, 0xEE) << "a short buffer receives nothing";

  // Any flags give the same form.
  ASSERT_EQ(RecordsSerialize(&in, -1, buf.data(), needed + 8, &reported, 0), errOK);
  EXPECT_EQ(reported, needed);
  std::vector<unsigned char> with3 = SerializeOrDie(&in);
  EXPECT_EQ(std::memcmp(buf.data(), with3.data(), needed), 0);

  // Bytes after the record are not consumed.
  SampleRecord out{};
  out.methods = &kSampleMethods;
  SerializableRecord* p = &out;
  tDWORD used = 0;
  ASSERT_EQ(RecordsDeserialize(&p, buf.data(), needed + 8, &used), errOK);
  EXPECT_EQ(used, needed);
  EXPECT_TRUE(SameFields(in, out));
}

TEST_F(RecordsTest, TextEdgesRoundTrip) {
  // Empty text and the longest text that fits with its NUL.
  for (const char* text : {"", "1234567"}) {
    SampleRecord in = MakeSample();
    std::memset(in.text, 0, sizeof(in.text));
    std::strcpy(in.text, text);
    std::vector<unsigned char> bytes = SerializeOrDie(&in);
    SampleRecord out = MakeSample();
    // Fills the target with non-zero bytes so that stale ones would survive behind a short text.
    // For the empty text, seven of them would remain after the NUL if the reader did not clear the
    // field.
    std::memset(out.text, 'x', sizeof(out.text));
    SerializableRecord* p = &out;
    ASSERT_EQ(RecordsDeserialize(&p, bytes.data(), static_cast<tDWORD>(bytes.size()), nullptr),
              errOK);
    EXPECT_STREQ(out.text, text);
    EXPECT_TRUE(SameFields(in, out)) << "bytes behind the text are zeroed";
  }
}

// ---- Serialize refusals ----

TEST_F(RecordsTest, SerializeRefusesWhatCannotComeBack) {
  SampleRecord r = MakeSample();
  tDWORD n = 0;
  EXPECT_EQ(RecordsSerialize(nullptr, -1, nullptr, 0, &n, 3), ERR_INVALID_PARAMETER);
  EXPECT_EQ(RecordsSerialize(&r, -1, nullptr, 0, nullptr, 3), ERR_INVALID_PARAMETER);
  // A null buffer counts as a size query only when size is 0; with size 4 it is a bad argument.
  EXPECT_EQ(RecordsSerialize(&r, -1, nullptr, 4, &n, 3), ERR_INVALID_PARAMETER);
  // A type the record is not a kind of.
  EXPECT_EQ(RecordsSerialize(&r, kOtherType, nullptr, 0, &n, 3), ERR_INCOMPATIBLE);
  // Its own type named explicitly is fine.
  EXPECT_EQ(RecordsSerialize(&r, kSampleType, nullptr, 0, &n, 3), errOK);
  // A text without a NUL within its field.
  std::memset(r.text, 'a', sizeof(r.text));
  // Even a size query fails here, because the length of the text cannot be determined without a
  // NUL in its 8 bytes.
  EXPECT_EQ(RecordsSerialize(&r, -1, nullptr, 0, &n, 3), ERR_INVALID_PARAMETER);
  // A base record: its type is not registered.
  SerializableRecord base{BaseRecordMethods(), 1};
  EXPECT_EQ(RecordsSerialize(&base, -1, nullptr, 0, &n, 3), ERR_NOT_FOUND);
  // A record smaller than its type would be read past its end.
  SampleRecord small = MakeSample();
  // The object is still a full SampleRecord; just the size reported by its method table is too
  // small, so that is what the refusal rests on.
  small.methods = &kShortSampleMethods;
  EXPECT_EQ(RecordsSerialize(&small, -1, nullptr, 0, &n, 3), ERR_INVALID_PARAMETER);
}

// ---- Deserialize of bad bytes ----

TEST_F(RecordsTest, EveryTruncationIsRefusedAndLeavesTheRecord) {
  SampleRecord in = MakeSample();
  std::vector<unsigned char> bytes = SerializeOrDie(&in);
  // Runs through the lengths 0 to 81. From 31 bytes on the u32 field is complete in the input, yet
  // the target must keep its 42, which shows that decoded fields are held back until the whole
  // form has been accepted.
  for (size_t n = 0; n < bytes.size(); ++n) {
    // A copy of exactly n bytes, so that a sanitizer sees any read past them.
    std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + n);
    SampleRecord out{};
    out.methods = &kSampleMethods;
    out.u32 = 42;
    SerializableRecord* p = &out;
    tDWORD used = 777;
    // At length 0 the buffer is null with size 0. That passes the argument check and is reported
    // as a truncated form, whereas null with a non-zero size gives ERR_INVALID_PARAMETER.
    EXPECT_EQ(
        RecordsDeserialize(&p, cut.empty() ? nullptr : cut.data(), static_cast<tDWORD>(n), &used),
        ERR_CORRUPTED)
        << "length " << n;
    EXPECT_EQ(out.u32, 42u) << "length " << n;
    EXPECT_EQ(out.u64, 0u) << "length " << n;
    EXPECT_EQ(used, 777u) << "length " << n;
  }
}

// Builds a byte form field by field, so that a test can make forms whose lengths agree with
// their bytes but not with the record type.
class Form {
 public:
  // The count is written as given and is not tied to the number of Field calls, so a form can
  // announce a different number of fields than it holds.
  Form(int32_t type, uint32_t count) {
    U32(0x43455253);
    U32(static_cast<uint32_t>(type));
    U32(count);
  }
  Form& Field(const std::string& bytes) {
    U32(static_cast<uint32_t>(bytes.size()));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const std::vector<unsigned char>& bytes() const { return out_; }

 private:
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  std::vector<unsigned char> out_;
};

// Gives the lowest width bytes of v, lowest first: LE(0xB2C3, 2) is C3 B2. A width above 8 would
// shift a 64-bit value by 64 or more, which is undefined.
std::string LE(uint64_t v, size_t width) {
  std::string s;
  for (size_t i = 0; i < width; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// The fields of MakeSample() as the form holds them.
std::vector<std::string> SampleFormFields() {
  SampleRecord r = MakeSample();
  // Bytes are taken with an explicit length of 5 because they contain zeros, while the text is
  // taken up to its NUL, leaving the 6 bytes that the form stores. The i32 of -12345 becomes C7 CF
  // FF FF.
  return {LE(r.u8, 1),
          LE(r.u16, 2),
          LE(r.u32, 4),
          LE(r.u64, 8),
          LE(static_cast<uint32_t>(r.i32), 4),
          LE(static_cast<uint64_t>(r.i64), 8),
          std::string(reinterpret_cast<const char*>(r.bytes), 5),
          std::string(r.text)};
}

std::vector<unsigned char> BuildForm(int32_t type, uint32_t count,
                                     const std::vector<std::string>& fields) {
  Form f(type, count);
  for (const std::string& field : fields) f.Field(field);
  return f.bytes();
}

// Deserialises bytes into a fresh sample record and checks that a refusal wrote nothing.
tERROR DeserializeIntoSentinel(const std::vector<unsigned char>& bytes, const char* what) {
  SampleRecord out{};
  out.methods = &kSampleMethods;
  // The sentinels differ from what the sample form carries: u32 and text are set here, u8 and u64
  // stay zero from the initialisation. They are checked after a refusal; on success the caller
  // just gets errOK.
  out.u32 = 42;
  std::strcpy(out.text, "keep");
  SerializableRecord* p = &out;
  tDWORD used = 777;
  tERROR e = RecordsDeserialize(&p, bytes.data(), static_cast<tDWORD>(bytes.size()), &used);
  if (e != errOK) {
    EXPECT_EQ(out.u32, 42u) << what;
    EXPECT_EQ(out.u8, 0u) << what;
    EXPECT_EQ(out.u64, 0u) << what;
    EXPECT_STREQ(out.text, "keep") << what;
    EXPECT_EQ(used, 777u) << what;
  }
  return e;
}

TEST_F(RecordsTest, AlteredHeaderBytesAreRefused) {
  SampleRecord in = MakeSample();
  const std::vector<unsigned char> good = SerializeOrDie(&in);
  ASSERT_EQ(good, BuildForm(kSampleType, 8, SampleFormFields())) << "the form as documented";
  // Offset 0 is the magic, 4 the type id and 8 the field count. Later offsets are field lengths,
  // and they depend on the sizes of the fields before them.
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;  // a u32 written at `at`
    tERROR expected;
  };
  // Gives 23: the 12-byte header, then 4 + 1 bytes for u8 and 4 + 2 for u16.
  const size_t kU32Length = 12 + 5 + 6;  // behind the u8 and u16 fields
  // An id that is not registered still gives ERR_INCOMPATIBLE, because it already differs from the
  // target record's own type. In the last case the form has 82 bytes, so 82 - 23 - 3 = 56 is
  // announced where 55 bytes follow the length word.
  const Case cases[] = {
      {"magic", 0, 0x43455254, ERR_CORRUPTED},
      {"magic zero", 0, 0, ERR_CORRUPTED},
      {"other registered type", 4, kOtherType, ERR_INCOMPATIBLE},
      {"storage event type", 4, RECORD_TYPE_STORAGE_EVENT, ERR_INCOMPATIBLE},
      {"unknown type", 4, 0x7999, ERR_INCOMPATIBLE},
      {"field count too small", 8, 7, ERR_CORRUPTED},
      {"field count too large", 8, 9, ERR_CORRUPTED},
      {"huge field count", 8, 0xFFFFFFFF, ERR_CORRUPTED},
      {"field length past the end", kU32Length, 0xFFFFFFFF, ERR_CORRUPTED},
      {"field length one past the end", kU32Length,
       static_cast<uint32_t>(good.size() - kU32Length - 3), ERR_CORRUPTED},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bad = good;
    PutU32(&bad, c.at, c.value);
    EXPECT_EQ(DeserializeIntoSentinel(bad, c.what), c.expected) << c.what;
  }
}

TEST_F(RecordsTest, FieldsThatDisagreeWithTheTypeAreRefused) {
  // Each case is a well-formed sequence of fields (every length matches its bytes) that the
  // sample type must still refuse.
  struct Case {
    const char* what;
    size_t field;       // which field to replace
    std::string bytes;  // its new bytes
  };
  // The text of 8 characters is the boundary case: it fits the field but leaves no room for the
  // NUL. The text with a NUL inside is given an explicit length of 5, as it would otherwise end
  // after "ab".
  const Case cases[] = {
      {"u8 in two bytes", 0, LE(1, 2)},
      {"u16 in one byte", 1, LE(1, 1)},
      {"u32 in eight bytes", 2, LE(1, 8)},
      {"u64 in four bytes", 3, LE(1, 4)},
      {"i64 empty", 5, ""},
      {"bytes field short", 6, "abcd"},
      {"bytes field long", 6, "abcdef"},
      {"text that fills its field", 7, "abcdefgh"},
      {"text longer than its field", 7, "abcdefghij"},
      {"text with a NUL inside", 7, std::string("ab\0cd", 5)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fields = SampleFormFields();
    fields[c.field] = c.bytes;
    EXPECT_EQ(DeserializeIntoSentinel(BuildForm(kSampleType, 8, fields), c.what), ERR_CORRUPTED)
        << c.what;
  }
  // Field counts that agree with the fields present but not with the type.
  std::vector<std::string> fewer = SampleFormFields();
  // Drops the text field and announces 7, so the form is consistent in itself and the refusal can
  // come from nothing but the comparison with the type's 8 fields.
  fewer.pop_back();
  EXPECT_EQ(DeserializeIntoSentinel(BuildForm(kSampleType, 7, fewer), "seven fields"),
            ERR_CORRUPTED);
  std::vector<std::string> more = SampleFormFields();
  more.push_back("x");
  EXPECT_EQ(DeserializeIntoSentinel(BuildForm(kSampleType, 9, more), "nine fields"), ERR_CORRUPTED);
  // And the unaltered fields are taken (the builder makes valid forms).
  EXPECT_EQ(DeserializeIntoSentinel(BuildForm(kSampleType, 8, SampleFormFields()), "good"), errOK);
}

TEST_F(RecordsTest, DeserializeRefusesBadArguments) {
  SampleRecord in = MakeSample();
  std::vector<unsigned char> bytes = SerializeOrDie(&in);
  const tDWORD n = static_cast<tDWORD>(bytes.size());
  EXPECT_EQ(RecordsDeserialize(nullptr, bytes.data(), n, nullptr), ERR_INVALID_PARAMETER);
  // The outer pointer is valid here and the record pointer it leads to is null, a separate case
  // from the null argument above.
  SerializableRecord* none = nullptr;
  EXPECT_EQ(RecordsDeserialize(&none, bytes.data(), n, nullptr), ERR_INVALID_PARAMETER);
  SampleRecord out{};
  out.methods = &kSampleMethods;
  SerializableRecord* p = &out;
  EXPECT_EQ(RecordsDeserialize(&p, nullptr, n, nullptr), ERR_INVALID_PARAMETER);

  // The bytes of one type into a record of another.
  StorageEventRecord ev{};
  ev.methods = &kEventMethods;
  p = &ev;
  EXPECT_EQ(RecordsDeserialize(&p, bytes.data(), n, nullptr), ERR_INCOMPATIBLE);
  EXPECT_EQ(ev.id, 0u);

  // A record too small for the type it claims is not written past its end.
  SampleRecord small{};
  // Type id and registration both match, so the size reported by the record is the remaining
  // ground for refusal.
  small.methods = &kShortSampleMethods;
  p = &small;
  EXPECT_EQ(RecordsDeserialize(&p, bytes.data(), n, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(small.u8, 0u);

  // A type no longer registered.
  RecordsReset();
  // The bytes and the record still agree on the type, so this gets past the type comparison and
  // fails at the registry lookup.
  p = &out;
  EXPECT_EQ(RecordsDeserialize(&p, bytes.data(), n, nullptr), ERR_NOT_FOUND);
}

// ---- Registry ----

TEST_F(RecordsTest, RegistryLooksUpByTypeAndRefusesDuplicates) {
  const RecordDescriptor* d = nullptr;
  SampleRecord r = MakeSample();
  EXPECT_EQ(RecordsGetDescriptor(&d, -1, &r), errOK);
  EXPECT_EQ(d, &kSampleDescriptor);
  EXPECT_EQ(RecordsGetDescriptor(&d, kOtherType, nullptr), errOK);
  EXPECT_EQ(d, &kOtherDescriptor);
  EXPECT_EQ(RecordsGetDescriptor(&d, RECORD_TYPE_STORAGE_EVENT, nullptr), errOK);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->field_count, 2u);
  EXPECT_EQ(d->record_size, sizeof(StorageEventRecord));

  EXPECT_EQ(RecordsGetDescriptor(&d, 0x7999, nullptr), ERR_NOT_FOUND);
  // d still pointed to the storage event descriptor before the failed lookup, so null here proves
  // that the call cleared it.
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(RecordsGetDescriptor(&d, -1, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(RecordsGetDescriptor(nullptr, kSampleType, nullptr), ERR_INVALID_PARAMETER);

  // A copy at another address with the same id: duplicates are recognised by type id and not by
  // descriptor address.
  RecordDescriptor again = kSampleDescriptor;
  EXPECT_EQ(RecordsRegister(&again), ERR_ALREADY_EXISTS);
  EXPECT_EQ(RecordsGetDescriptor(&d, kSampleType, nullptr), errOK);
  EXPECT_EQ(d, &kSampleDescriptor) << "the first registration stays";

  RecordsReset();
  EXPECT_EQ(RecordsGetDescriptor(&d, kSampleType, nullptr), ERR_NOT_FOUND);
  EXPECT_EQ(RecordsGetDescriptor(&d, RECORD_TYPE_STORAGE_EVENT, nullptr), errOK)
      << "the kernel's own type survives a reset";
}

TEST_F(RecordsTest, MalformedDescriptorsAreRefused) {
  // The lowest offset at which a field may begin, since the method table pointer and the header
  // word lie before it.
  const tDWORD header = sizeof(SerializableRecord);
  struct Case {
    const char* what;
    RecordField field;
    int32_t type;
    tDWORD record_size;
  };
  // The wrapping case adds up to 0x10 in 32 bits, which looks like an end inside the record, so a
  // bounds check must not rely on a 32-bit sum. Each case has its own type id, so the lookup that
  // follows cannot find an entry from another case.
  const Case cases[] = {
      {"base type id", {"a", header, 4, RF_U32}, RECORD_TYPE_BASE, sizeof(SampleRecord)},
      {"record smaller than a header", {"a", 0, 0, RF_BYTES}, 0x7100, header - 1},
      {"field over the method table", {"a", 0, 4, RF_U32}, 0x7101, sizeof(SampleRecord)},
      {"field over the header word", {"a", header - 4, 4, RF_U32}, 0x7102, sizeof(SampleRecord)},
      {"field past the record",
       {"a", sizeof(SampleRecord) - 2, 4, RF_U32},
       0x7103,
       sizeof(SampleRecord)},
      {"offset wraps", {"a", 0xFFFFFFF0, 0x20, RF_BYTES}, 0x7104, sizeof(SampleRecord)},
      {"integer not its width", {"a", header, 2, RF_U32}, 0x7105, sizeof(SampleRecord)},
      {"empty text field", {"a", header, 0, RF_TEXT}, 0x7106, sizeof(SampleRecord)},
      {"unknown kind",
       {"a", header, 4, static_cast<RecordFieldKind>(9)},
       0x7107,
       sizeof(SampleRecord)},
  };
  for (const Case& c : cases) {
    // The single field stands in for an array of one. The descriptor lives just for this pass of
    // the loop, so its address must not stay in the registry.
    RecordDescriptor d{c.type, c.record_size, "bad", &c.field, nullptr, 1};
    EXPECT_EQ(RecordsRegister(&d), ERR_INVALID_PARAMETER) << c.what;
    const RecordDescriptor* found = nullptr;
    // Tests for any error rather than ERR_NOT_FOUND, because the base type id of -1 without a
    // record gives ERR_INVALID_PARAMETER.
    EXPECT_NE(RecordsGetDescriptor(&found, c.type, nullptr), errOK) << c.what;
  }
  RecordDescriptor no_fields{0x7110, sizeof(SampleRecord), "bad", nullptr, nullptr, 3};
  EXPECT_EQ(RecordsRegister(&no_fields), ERR_INVALID_PARAMETER);
  EXPECT_EQ(RecordsRegister(nullptr), ERR_INVALID_PARAMETER);
}

// ---- Record methods ----

TEST_F(RecordsTest, ReinitializeRestoresInitialFieldsAndKeepsHeader) {
  SampleRecord r = MakeSample();
  r.header = 5;
  // Goes through the slot that MethodsOf copied from the base table, so the lookup has to start
  // from the record's own TypeId to reach the sample initializer.
  r.methods->Reinitialize(&r);
  EXPECT_EQ(destruct_calls, 1);
  EXPECT_EQ(construct_calls, 1);
  EXPECT_EQ(r.header, 5u);
  EXPECT_EQ(r.u32, 7u);
  EXPECT_EQ(r.i32, -1);
  EXPECT_EQ(r.u64, 0u);
  EXPECT_STREQ(r.text, "init");

  // The kernel's own StorageEventRecord type goes back to zeros.
  StorageEventRecord ev{};
  ev.methods = &kEventMethods;
  ev.header = 1;
  ev.id = 99;
  // Both fields are made non-zero first, so the zeros expected below can only come from the
  // reinitialisation.
  ev.result = ERR_FAILED;
  RecordReinitialize(&ev);
  EXPECT_EQ(ev.id, 0u);
  EXPECT_EQ(ev.result, 0);
  EXPECT_EQ(ev.header, 1u);

  // Types without an initializer, or not registered, are left alone.
  SampleRecord other = MakeSample();
  other.methods = &kOtherMethods;
  RecordReinitialize(&other);
  EXPECT_EQ(other.u32, 0xD4E5F607u);
  RecordsReset();
  // This type does have an initializer, but the reset removed its descriptor. The construct count
  // therefore stays at the 1 from the start of the test.
  SampleRecord gone = MakeSample();
  RecordReinitialize(&gone);
  EXPECT_EQ(gone.u32, 0xD4E5F607u);
  EXPECT_EQ(construct_calls, 1);
  RecordReinitialize(nullptr);
}

TEST_F(RecordsTest, BaseMethods) {
  const RecordMethods* m = BaseRecordMethods();
  SerializableRecord base{m, 3};
  SampleRecord other = MakeSample();
  EXPECT_EQ(m->TypeId(&base), -1);
  EXPECT_TRUE(m->IsKindOf(&base, -1));
  EXPECT_FALSE(m->IsKindOf(&base, RECORD_TYPE_STORAGE_EVENT));
  EXPECT_FALSE(m->IsKindOf(&base, 0));
  EXPECT_EQ(m->AssignFrom(&base, &other, 1, 0), ERR_INCOMPATIBLE);
  // Assigning a base record to itself is refused as well, so the refusal does not depend on the
  // two records having different types.
  EXPECT_EQ(m->AssignFrom(&base, &base, 0, 1), ERR_INCOMPATIBLE);
  EXPECT_EQ(m->AssignTo(&base, &other, 0), ERR_INCOMPATIBLE);
  EXPECT_EQ(m->RecordSize(&base), sizeof(SerializableRecord));
  EXPECT_EQ(m->Slot5(&base), 0u);
  EXPECT_EQ(m->Slot10(&base), 0u);
  EXPECT_EQ(m->Slot11(&base), 0u);
  m->Slot6(&base);
  m->Slot8(&base);
  m->Slot9(&base);
  m->Reinitialize(&base);  // base type is not registered: nothing happens
  // Checked after the calls above, so it also covers the slots without a result: neither they nor
  // the refused assignments may alter the record.
  EXPECT_EQ(base.methods, m);
  EXPECT_EQ(base.header, 3u);
  EXPECT_EQ(other.u32, 0xD4E5F607u) << "a refused assignment copies nothing";
}

}  // namespace
}  // namespace hv::kernel
