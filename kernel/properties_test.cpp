// Properties: every row kind, the kernel's own properties, dynamic and custom properties,
// text conversion and required-property bookkeeping.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/testing/kernel_test.h"
#include "kernel/testing/test_interface.h"

namespace hv::kernel {
namespace {

// The fixture registers one interface under these two ids, with rows that cover constants, object
// fields and routines. The tests then go through the Prop calls on one side and look at, or plant,
// the object's own bytes through Data on the other, so that a value is checked where it is stored
// as well as where it is read.
constexpr tIID IID_PROPS = 0x7101;
constexpr tPID PID_PROPS = 0x7102;
constexpr tDWORD kVersion = 3;

// Data block of each object of the interface. Field rows find their member by offsetof, so members
// may move, but the dword rows give their size as a literal 4. Neither set_only_calls nor
// routine_text has a field row; properties reach them through SetOnly, RoutineGet and RoutineSet.
struct PropsData {
  tDWORD ro;
  tDWORD rw;
  tDWORD required;
  tDWORD set_only_calls;
  char16_t name[8];
  char16_t routine_text[8];
};

// The digit after 0x30 goes with the value's type: 4 in the dword ids, 2 in kConstByte, 9 in the
// text ids. The text accessors refuse an id of another type, so a new text property needs an id
// made like kRoutine.
constexpr tPROPID kConstDword = 0x30400001;
constexpr tPROPID kConstByte = 0x30200007;
constexpr tPROPID kFieldRo = 0x30400002;
constexpr tPROPID kRequired = 0x30400003;
constexpr tPROPID kRoutine = 0x30900004;
constexpr tPROPID kGetOnly = 0x30400005;
constexpr tPROPID kSetOnly = 0x30400006;
// These two have no entry in kRows, which is what makes a value written under them a dynamic one.
constexpr tPROPID kDynamic = 0x30400099;
constexpr tPROPID kDynamicText = 0x30900050;

PropsData* Data(hOBJECT obj) { return ObjData<PropsData>(obj); }

// Size in bytes of a UTF-16 text with its terminator: u"hi" gives 2 * (2 + 1) = 6. The text must
// be terminated, since nothing else bounds the loop.
size_t TextBytes(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return 2 * (n + 1);
}

// The size goes to *out before either early return, so a size query with a null buffer and a call
// with a short buffer both learn how much is needed.
tERROR RoutineGet(hOBJECT obj, tDWORD* out, tPROPID, void* buffer, tDWORD size) {
  size_t needed = TextBytes(Data(obj)->routine_text);
  *out = static_cast<tDWORD>(needed);
  if (buffer == nullptr) return errOK;
  if (size < needed) return ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, Data(obj)->routine_text, needed);
  return errOK;
}

// The size is checked before the old text is touched, so a refused write leaves it in place. The
// limit is 16 bytes: "wide" arrives as 10 and is taken, while "far too long for it" arrives as 40
// and is refused.
tERROR RoutineSet(hOBJECT obj, tDWORD* out, tPROPID, const void* buffer, tDWORD size) {
  if (size > sizeof(Data(obj)->routine_text)) return ERR_BUFFER_TOO_SMALL;
  // Clearing the whole array first keeps the tail of a longer earlier text from showing behind a
  // shorter new one.
  std::memset(Data(obj)->routine_text, 0, sizeof(Data(obj)->routine_text));
  std::memcpy(Data(obj)->routine_text, buffer, size);
  *out = size;
  return errOK;
}

// Gives the fixed value 77 by the same size protocol as RoutineGet. Its row has no write routine,
// and a write is expected to fail with ERR_READ_ONLY.
tERROR GetOnly(hOBJECT, tDWORD* out, tPROPID, void* buffer, tDWORD size) {
  *out = 4;
  if (buffer == nullptr) return errOK;
  if (size < 4) return ERR_BUFFER_TOO_SMALL;
  tDWORD v = 77;
  std::memcpy(buffer, &v, 4);
  return errOK;
}

// Ignores the value and counts the calls, so a test can tell that a write reached the routine. The
// count starts from the object's initial data, which the test takes to be zero.
tERROR SetOnly(hOBJECT obj, tDWORD* out, tPROPID, const void*, tDWORD size) {
  ++Data(obj)->set_only_calls;
  *out = size;
  return errOK;
}

// The array takes 12 bytes and its row declares all of them, yet a read must give 6: 'a', 'b' and
// the terminator.
const char16_t kComment[] = u"ab\0zz";  // the value ends at its first terminator

// Texts of this interface are UTF-16 at the raw level.
const PropertyRow kRows[] = {
    {PROP_CODEPAGE, CP_UNICODE, 4, pfCONST, nullptr, nullptr},
    {kConstDword, 0x12345678, 4, pfCONST, nullptr, nullptr},
    {kConstByte, 0xAB, 1, pfCONST, nullptr, nullptr},
    {PROP_INTERFACE_COMMENT, reinterpret_cast<uintptr_t>(kComment), sizeof(kComment),
     pfCONST | pfCONST_PTR, nullptr, nullptr},
    {kFieldRo, offsetof(PropsData, ro), 4, pfFIELD, nullptr, nullptr},
    {PROP_OBJECT_TAG, offsetof(PropsData, rw), 4, pfFIELD | pfFIELD_WRITE, nullptr, nullptr},
    {kRequired, offsetof(PropsData, required), 4, pfFIELD | pfFIELD_WRITE | pfREQUIRED, nullptr,
     nullptr},
    {PROP_NAME, offsetof(PropsData, name), sizeof(PropsData::name), pfFIELD | pfFIELD_WRITE,
     nullptr, nullptr},
    {kRoutine, 0, 0, pfREQUIRED | pfAT_CREATION, RoutineGet, RoutineSet},
    {kGetOnly, 0, 0, 0, GetOnly, nullptr},
    {kSetOnly, 0, 0, 0, nullptr, SetOnly},
};

// Gives each test a fresh registration and one open object, obj_.
class PropertiesTest : public hv::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(Root(root())->RegisterInterface(
                  root(), IID_PROPS, PID_PROPS, 0, kVersion, 0, nullptr, 0, nullptr, 0, kRows,
                  sizeof(kRows) / sizeof(kRows[0]), sizeof(PropsData), 0),
              errOK);
    // Plain ObjCreate leaves the required properties pending instead of failing on them.
    // EnforcedRequiredTest depends on this, because ObjCreateQuick would be refused there.
    ASSERT_EQ(ObjCreate(root(), &obj_, IID_PROPS, PID_PROPS), errOK);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, and then there may be no object to
    // close.
    if (obj_ != nullptr) {
      EXPECT_EQ(ObjClose(obj_), errOK);
    }
    // The object has to be closed before the base class takes down the kernel it belongs to.
    KernelTest::TearDown();
  }

  // The raw bytes of a property, read with a buffer of exactly the size asked for.
  std::string Raw(tPROPID prop, tERROR* result = nullptr) {
    tDWORD needed = 0;
    tERROR e = PropGet(obj_, &needed, prop, nullptr, 0);
    if (result != nullptr) *result = e;
    // A failed size query comes back as its code in angle brackets, so a comparison with expected
    // bytes fails and shows the code. An empty result therefore means a value that is present and
    // empty.
    if (HV_FAILED(e)) return "<" + std::to_string(static_cast<unsigned>(e)) + ">";
    std::string bytes(needed, '\0');
    tDWORD got = 0;
    e = PropGet(obj_, &got, prop, bytes.data(), needed);
    if (result != nullptr) *result = e;
    // An ASSERT would not compile here, because it returns without a value and this method returns
    // a string.
    EXPECT_EQ(got, needed);
    return bytes;
  }

  hOBJECT obj_ = nullptr;
};

// Takes ints so that zero bytes stay part of the string and values above 127 need no casts in the
// tables.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST_F(PropertiesTest, EveryRowKindAndKernelPropertyReadsWithSizeQueryAndShortBuffer) {
  Data(obj_)->ro = 0x01020304;
  Data(obj_)->rw = 5;
  // Plants the text behind the routine's back, terminator included, so the read does not depend on
  // RoutineSet.
  std::memcpy(Data(obj_)->routine_text, u"hi", 6);
  struct Case {
    tPROPID id;
    std::string bytes;
  };
  // Integers are expected low byte first: 0x12345678 as 78 56 34 12, and the interface id 0x7101
  // as 01 71 00 00. The table spells out two bytes of each id and one of the version, so larger
  // values would need more entries.
  const Case cases[] = {
      {kConstDword, Bytes({0x78, 0x56, 0x34, 0x12})},
      {kConstByte, Bytes({0xAB})},
      {PROP_INTERFACE_COMMENT, Bytes({'a', 0, 'b', 0, 0, 0})},
      {kFieldRo, Bytes({4, 3, 2, 1})},
      {PROP_OBJECT_TAG, Bytes({5, 0, 0, 0})},
      {kRoutine, Bytes({'h', 0, 'i', 0, 0, 0})},
      {kGetOnly, Bytes({77, 0, 0, 0})},
      {PROP_INTERFACE_ID, Bytes({IID_PROPS & 0xFF, IID_PROPS >> 8, 0, 0})},
      {PROP_PLUGIN_ID, Bytes({PID_PROPS & 0xFF, PID_PROPS >> 8, 0, 0})},
      {PROP_INTERFACE_VERSION, Bytes({kVersion, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id);
    tDWORD needed = 0;
    ASSERT_EQ(PropGet(obj_, &needed, c.id, nullptr, 0), errOK) << "size query";
    EXPECT_EQ(needed, c.bytes.size());
    // The buffer is 4 bytes too long, which shows that the reported size is the value's and not
    // the buffer's.
    std::string buf(c.bytes.size() + 4, '\x55');
    tDWORD got = 0;
    ASSERT_EQ(PropGet(obj_, &got, c.id, buf.data(), static_cast<tDWORD>(buf.size())), errOK);
    EXPECT_EQ(got, c.bytes.size());
    EXPECT_EQ(buf.substr(0, got), c.bytes);
    // Cleared so that the size checked below must come from the failing call and not from the one
    // before.
    got = 0;
    // For kConstByte this passes size 0 with a real buffer. That is a short buffer and not a size
    // query, since the null pointer is what marks a query.
    EXPECT_EQ(PropGet(obj_, &got, c.id, buf.data(), static_cast<tDWORD>(c.bytes.size() - 1)),
              ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(got, c.bytes.size()) << "a short buffer reports the size needed";
    EXPECT_EQ(PropIsPresent(obj_, c.id), errOK);
  }
}

TEST_F(PropertiesTest, WritesReachFieldsAndRoutinesAndReadOnlyKindsRefuse) {
  EXPECT_EQ(PropSetDword(obj_, PROP_OBJECT_TAG, 0xCAFE), errOK);
  EXPECT_EQ(Data(obj_)->rw, 0xCAFEu);
  EXPECT_EQ(PropGetDword(obj_, PROP_OBJECT_TAG), 0xCAFEu);

  // Fewer bytes than the field zero-fill the rest; more are refused.
  Data(obj_)->rw = 0xFFFFFFFF;
  const unsigned char two[] = {1, 2};
  tDWORD out = 0;
  EXPECT_EQ(PropSet(obj_, &out, PROP_OBJECT_TAG, two, 2), errOK);
  EXPECT_EQ(out, 2u);
  // Bytes 01 02 become 0x00000201. Without the zero fill the ones planted before would remain and
  // give 0xFFFF0201.
  EXPECT_EQ(Data(obj_)->rw, 0x0201u);
  const unsigned char eight[8] = {};
  EXPECT_EQ(PropSet(obj_, &out, PROP_OBJECT_TAG, eight, 8), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Data(obj_)->rw, 0x0201u);

  // One id for each way of being read-only: constants, a field without pfFIELD_WRITE, a routine
  // row without a write, and the kernel's own properties. The dword written does not match the
  // size of kConstByte or the comment, and the answer must still be ERR_READ_ONLY.
  for (tPROPID id : {kConstDword, kConstByte, PROP_INTERFACE_COMMENT, kFieldRo, kGetOnly,
                     PROP_INTERFACE_ID, PROP_PLUGIN_ID, PROP_INTERFACE_VERSION}) {
    EXPECT_EQ(PropSetDword(obj_, id, 1), ERR_READ_ONLY) << std::hex << id;
  }
  EXPECT_EQ(PropGetDword(obj_, PROP_INTERFACE_ID), IID_PROPS) << "a refused write changes nothing";

  EXPECT_EQ(PropSetDword(obj_, kSetOnly, 9), errOK);
  EXPECT_EQ(Data(obj_)->set_only_calls, 1u);
  EXPECT_EQ(PropGet(obj_, &out, kSetOnly, nullptr, 0), ERR_PROPERTY_NOT_FOUND)
      << "a row without a read";
}

TEST_F(PropertiesTest, TypedGettersWidenAndGiveZeroWhenUnreadable) {
  EXPECT_EQ(PropGetDword(obj_, kConstDword), 0x12345678u);
  EXPECT_EQ(PropGetQword(obj_, kConstDword), 0x12345678u);
  EXPECT_EQ(PropGetDword(obj_, kConstByte), 0xABu);
  // Any nonzero value counts as true and comes back as exactly 1.
  EXPECT_EQ(PropGetBool(obj_, kConstDword), 1);
  // The typed getters have no way to return an error, so a missing property looks the same as one
  // holding 0. PropIsPresent tells them apart.
  EXPECT_EQ(PropGetDword(obj_, 0x30400777), 0u);
  EXPECT_EQ(PropGetBool(obj_, 0x30600777), 0);
  // The last byte is the highest, so as a qword this is 0x0200000000000001. A dword getter that
  // cut it off would give 1 instead of the 0 expected below.
  const unsigned char eight[8] = {1, 0, 0, 0, 0, 0, 0, 2};
  ASSERT_EQ(PropSet(obj_, nullptr, kDynamic, eight, 8), errOK);
  EXPECT_EQ(PropGetDword(obj_, kDynamic), 0u) << "8 bytes do not fit";
  EXPECT_EQ(PropGetQword(obj_, kDynamic), 0x0200000000000001u);
  EXPECT_EQ(PropSetBool(obj_, PROP_OBJECT_TAG, 1), errOK);
  EXPECT_EQ(PropGetBool(obj_, PROP_OBJECT_TAG), 1);
}

TEST_F(PropertiesTest, DynamicValuesAreKeptPerObjectUntilDeleted) {
  EXPECT_EQ(PropIsPresent(obj_, kDynamic), ERR_PROPERTY_NOT_FOUND);
  tDWORD out = 0;
  EXPECT_EQ(PropGet(obj_, &out, kDynamic, nullptr, 0), ERR_PROPERTY_NOT_FOUND);
  ASSERT_EQ(PropSet(obj_, &out, kDynamic, "xyz", 3), errOK);
  EXPECT_EQ(out, 3u);
  // The three bytes come back as written, although the id is made like a dword's: a dynamic value
  // keeps the size it was given.
  EXPECT_EQ(Raw(kDynamic), "xyz");
  EXPECT_EQ(PropIsPresent(obj_, kDynamic), errOK);
  // Writing zero bytes does not remove the value; that takes PropDelete.
  ASSERT_EQ(PropSet(obj_, &out, kDynamic, "", 0), errOK);
  EXPECT_EQ(Raw(kDynamic), "") << "an empty value is a value";

  hOBJECT other = nullptr;
  // This succeeds with required properties still pending, because the default options do not
  // enforce them.
  ASSERT_EQ(ObjCreateQuick(root(), &other, IID_PROPS, PID_PROPS), errOK);
  EXPECT_EQ(PropIsPresent(other, kDynamic), ERR_PROPERTY_NOT_FOUND) << "values are per object";
  EXPECT_EQ(PropSetDword(other, kDynamic, 4), errOK);  // freed with its object
  EXPECT_EQ(ObjClose(other), errOK);

  EXPECT_EQ(PropDelete(obj_, kDynamic), errOK);
  EXPECT_EQ(PropIsPresent(obj_, kDynamic), ERR_PROPERTY_NOT_FOUND);
  // Failure codes are negative, and the test asks for a failure here without fixing which one.
  EXPECT_LT(PropDelete(obj_, kDynamic), 0);
  EXPECT_LT(PropDelete(obj_, kConstDword), 0) << "a row is not a dynamic value";
  EXPECT_EQ(PropIsPresent(obj_, kConstDword), errOK);
}

TEST_F(PropertiesTest, CustomPropertiesKeepOneIdPerNameWithItsTypeBits) {
  // Registers a name and returns its id. The check is an EXPECT because the lambda returns a
  // value.
  auto reg = [&](const char* name, tDWORD type) {
    tPROPID id = 0;
    EXPECT_EQ(Root(root())->RegisterCustomProperty(root(), &id, name, type), errOK);
    return id;
  };
  tPROPID is_stream = reg(PROP_IS_STREAM_NAME, PROP_IS_STREAM_TYPE);
  tPROPID list = reg(PROP_STREAM_LIST_NAME, PROP_STREAM_LIST_TYPE);
  tPROPID virt = reg(npENGINE_VIRTUAL_OBJECT_NAME, npENGINE_VIRTUAL_OBJECT_NAME_TYPE);
  EXPECT_EQ(reg(PROP_IS_STREAM_NAME, PROP_IS_STREAM_TYPE), is_stream);
  // The type asked for here differs from the first registration's, but the old id comes back, and
  // the PropType check below still finds pTYPE_BINARY.
  EXPECT_EQ(reg(PROP_STREAM_LIST_NAME, 0x400000), list) << "the first registration's id stays";
  EXPECT_NE(is_stream, list);
  EXPECT_NE(list, virt);
  // PropType gets nothing but the id, so the type given at registration must be carried in the id
  // itself.
  EXPECT_EQ(PropType(is_stream), pTYPE_BOOL);
  EXPECT_EQ(PropType(list), pTYPE_BINARY);
  EXPECT_EQ(PropType(virt), pTYPE_STRING);
  tPROPID id = 0;
  EXPECT_EQ(Root(root())->RegisterCustomProperty(root(), &id, "", 0), ERR_INVALID_PARAMETER);

  // Custom ids are served as dynamic values, text ones through the text accessors too.
  EXPECT_EQ(PropSetBool(obj_, is_stream, 1), errOK);
  EXPECT_EQ(PropGetBool(obj_, is_stream), 1);
  ASSERT_EQ(PropSetStr(obj_, nullptr, virt, "virtual", 0, CP_NARROW), errOK);
  char buf[16] = {};
  tDWORD got = 0;
  EXPECT_EQ(PropGetStr(obj_, &got, virt, buf, sizeof(buf), CP_NARROW), errOK);
  EXPECT_STREQ(buf, "virtual");
  EXPECT_EQ(got, 8u);
}

TEST_F(PropertiesTest, TextsAreUtf16AtTheRawLevelAndConvertedByCodePage) {
  tDWORD out = 0;
  ASSERT_EQ(PropSetStr(obj_, &out, PROP_NAME, "Hello", 0, CP_NARROW), errOK);
  EXPECT_EQ(out, 6u) << "the bytes taken, terminator included";
  // The field is 16 bytes long but the read gives 12, so a text field is also read up to its
  // terminator.
  EXPECT_EQ(Raw(PROP_NAME), std::string("H\0e\0l\0l\0o\0\0\0", 12));

  struct Case {
    tCODEPAGE cp;
    std::string bytes;
  };
  for (const Case& c : {Case{CP_NARROW, std::string("Hello\0", 6)},
                        Case{CP_UNICODE, std::string("H\0e\0l\0l\0o\0\0\0", 12)}}) {
    tDWORD needed = 0;
    ASSERT_EQ(PropGetStr(obj_, &needed, PROP_NAME, nullptr, 0, c.cp), errOK);
    EXPECT_EQ(needed, c.bytes.size());
    std::string buf(needed, 'x');
    // One byte short must fail without cutting the text, and must still report the full size.
    EXPECT_EQ(PropGetStr(obj_, &out, PROP_NAME, buf.data(), needed - 1, c.cp),
              ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, needed);
    ASSERT_EQ(PropGetStr(obj_, &out, PROP_NAME, buf.data(), needed, c.cp), errOK);
    EXPECT_EQ(buf, c.bytes);
  }

  // A text longer than the first read's buffer is sized and read whole.
  const std::string long_name(700, 'n');
  ASSERT_EQ(PropSetStr(obj_, &out, kDynamicText, long_name.c_str(), 0, CP_NARROW), errOK);
  std::string long_back(long_name.size() + 1, 'x');
  ASSERT_EQ(PropGetStr(obj_, &out, kDynamicText, long_back.data(),
                       static_cast<tDWORD>(long_back.size()), CP_NARROW),
            errOK);
  EXPECT_EQ(out, long_name.size() + 1);
  EXPECT_EQ(long_back, long_name + '\0');

  // A size stops the text where no terminator comes first.
  ASSERT_EQ(PropSetStr(obj_, &out, PROP_NAME, "abcdef", 3, CP_NARROW), errOK);
  EXPECT_EQ(out, 3u);
  // No terminator was supplied, so the zero fill has to provide it. It must also clear the 'l' and
  // 'o' left from "Hello".
  EXPECT_EQ(Raw(PROP_NAME), std::string("a\0b\0c\0\0\0", 8));
  ASSERT_EQ(PropSetStr(obj_, &out, kRoutine, u"wide", 0, CP_UNICODE), errOK);
  // Five UTF-16 units with the terminator, counted in bytes of the caller's text.
  EXPECT_EQ(out, 10u);
  EXPECT_EQ(Raw(kRoutine), std::string("w\0i\0d\0e\0\0\0", 10));
  EXPECT_EQ(PropSetStr(obj_, &out, kRoutine, "far too long for it", 0, CP_NARROW),
            ERR_BUFFER_TOO_SMALL)
      << "the row's own refusal comes back";
}

TEST_F(PropertiesTest, NonUtf8NamesRoundTripThroughTheNarrowCodePage) {
  // The length is given as 12 so that the string's size does not rest on how the literal is
  // scanned.
  const std::string name("caf\xe9-\xff\xfe.txt\x80", 12);  // Latin-1 bytes, not UTF-8
  ASSERT_EQ(PropSetStr(obj_, nullptr, kDynamicText, name.c_str(), 0, CP_NARROW), errOK);
  tDWORD needed = 0;
  ASSERT_EQ(PropGetStr(obj_, &needed, kDynamicText, nullptr, 0, CP_NARROW), errOK);
  // 12 bytes and a terminator. Replacing the bytes that are not UTF-8 would change this size or
  // the text compared below.
  ASSERT_EQ(needed, name.size() + 1);
  std::string back(needed, '\0');
  ASSERT_EQ(PropGetStr(obj_, &needed, kDynamicText, back.data(), needed, CP_NARROW), errOK);
  EXPECT_EQ(back, name + '\0');
  // At the raw level every byte is one UTF-16 unit.
  EXPECT_EQ(Raw(kDynamicText).size(), 2 * (name.size() + 1));
}

// An interface that declares no code page deals in 8-bit texts, as the storage's folder
// routines and the 8-bit comment constants do.
struct NarrowData {
  char folder[32];
};
tERROR FolderGet(hOBJECT obj, tDWORD* out, tPROPID, void* buffer, tDWORD size) {
  size_t needed = std::strlen(ObjData<NarrowData>(obj)->folder) + 1;
  *out = static_cast<tDWORD>(needed);
  if (buffer == nullptr) return errOK;
  if (size < needed) return ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, ObjData<NarrowData>(obj)->folder, needed);
  return errOK;
}
tERROR FolderSet(hOBJECT obj, tDWORD* out, tPROPID, const void* buffer, tDWORD size) {
  // Refusing 32 as well as more keeps at least one zero byte at the end of the field, so the
  // strlen in FolderGet cannot run past it. The longest text taken is 31 bytes.
  if (size >= sizeof(NarrowData::folder)) return ERR_BUFFER_TOO_SMALL;
  // This also supplies the terminator when the caller's size stops short of one, as with the 4
  // bytes of "/abc".
  std::memset(ObjData<NarrowData>(obj)->folder, 0, sizeof(NarrowData::folder));
  std::memcpy(ObjData<NarrowData>(obj)->folder, buffer, size);
  *out = size;
  return errOK;
}
const char kNarrowComment[] = "HV";
// Unlike kRows this table has no PROP_CODEPAGE row, and adding one would defeat the test that uses
// it.
const PropertyRow kNarrowRows[] = {
    {PROP_INTERFACE_COMMENT, reinterpret_cast<uintptr_t>(kNarrowComment), sizeof(kNarrowComment),
     pfCONST | pfCONST_PTR, nullptr, nullptr},
    {PROP_HV_FOLDER, 0, 0, pfREQUIRED | pfAT_CREATION, FolderGet, FolderSet},
};

TEST_F(PropertiesTest, ObjectsWithoutACodePageKeepEightBitTexts) {
  // The 2 is the number of rows in kNarrowRows and has to change with it.
  ASSERT_EQ(hv::testing::RegisterTestInterface(root(), 0x7103, 1, nullptr, kNarrowRows, 2,
                                               sizeof(NarrowData)),
            errOK);
  hOBJECT narrow = nullptr;
  ASSERT_EQ(ObjCreate(root(), &narrow, 0x7103, 1), errOK);
  char16_t wide[8] = {};
  tDWORD out = 0;
  ASSERT_EQ(PropGetStr(narrow, &out, PROP_INTERFACE_COMMENT, wide, sizeof(wide), CP_UNICODE),
            errOK);
  EXPECT_EQ(std::u16string(wide), u"HV");
  EXPECT_EQ(out, 6u);

  ASSERT_EQ(PropSetStr(narrow, &out, PROP_HV_FOLDER, u"/q/été", 0, CP_UNICODE), errOK);
  // Seven UTF-16 units make 14 bytes. The count is of the caller's text, not of the 8 bytes and
  // terminator that it becomes in UTF-8.
  EXPECT_EQ(out, 14u);
  EXPECT_STREQ(ObjData<NarrowData>(narrow)->folder, "/q/\xc3\xa9t\xc3\xa9")
      << "the routine gets UTF-8 bytes";
  EXPECT_FALSE(kernel().PropertyPending(narrow, PROP_HV_FOLDER));
  char16_t back[16] = {};
  ASSERT_EQ(PropGetStr(narrow, &out, PROP_HV_FOLDER, back, sizeof(back), CP_UNICODE), errOK);
  EXPECT_EQ(std::u16string(back), u"/q/été");

  // 8-bit texts to and from an 8-bit object: the bytes as they are, UTF-8 or not, up to the
  // first NUL or the size given.
  const std::string latin("/q/caf\xe9\xff", 8);
  ASSERT_EQ(PropSetStr(narrow, &out, PROP_HV_FOLDER, latin.c_str(), 0, CP_NARROW), errOK);
  EXPECT_EQ(out, latin.size() + 1);
  EXPECT_EQ(std::string(ObjData<NarrowData>(narrow)->folder), latin);
  char bytes[16];
  // Filling with 'x' makes sure that the terminator compared below was written by the call.
  std::memset(bytes, 'x', sizeof(bytes));
  ASSERT_EQ(PropGetStr(narrow, &out, PROP_HV_FOLDER, bytes, sizeof(bytes), CP_NARROW), errOK);
  EXPECT_EQ(out, latin.size() + 1);
  EXPECT_EQ(std::string(bytes, out), latin + '\0');
  EXPECT_EQ(
      PropGetStr(narrow, &out, PROP_HV_FOLDER, bytes, static_cast<tDWORD>(latin.size()), CP_NARROW),
      ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out, latin.size() + 1);
  // The size ends the text just before its NUL, so 4 bytes are counted and not 5.
  ASSERT_EQ(PropSetStr(narrow, &out, PROP_HV_FOLDER, "/abc\0def", 4, CP_NARROW), errOK);
  EXPECT_EQ(out, 4u);
  EXPECT_STREQ(ObjData<NarrowData>(narrow)->folder, "/abc");
  ASSERT_EQ(PropGetStr(narrow, &out, PROP_HV_FOLDER, back, sizeof(back), CP_UNICODE), errOK);
  EXPECT_EQ(std::u16string(back), u"/abc");
  // The fixture closes obj_ alone, so the test has to close this object itself.
  EXPECT_EQ(ObjClose(narrow), errOK);
}

TEST_F(PropertiesTest, TextAccessorsRefuseOtherTypesAndCodePages) {
  char buf[8];
  tDWORD out = 0;
  EXPECT_EQ(PropGetStr(obj_, &out, kConstDword, buf, sizeof(buf), CP_NARROW),
            ERR_INVALID_PARAMETER);
  EXPECT_EQ(PropSetStr(obj_, &out, PROP_OBJECT_TAG, "1", 0, CP_NARROW), ERR_INVALID_PARAMETER);
  // PROP_NAME is a proper text property, so the refusal here is about the code page and not the
  // type.
  EXPECT_EQ(PropSetStr(obj_, &out, PROP_NAME, "x", 0, 1252), ERR_NOT_SUPPORTED);
  EXPECT_EQ(PropGetStr(obj_, &out, PROP_NAME, buf, sizeof(buf), 1252), ERR_NOT_SUPPORTED);
}

TEST_F(PropertiesTest, RequiredPropertiesArePendingUntilSupplied) {
  EXPECT_TRUE(kernel().PropertyPending(obj_, kRequired));
  EXPECT_TRUE(kernel().PropertyPending(obj_, kRoutine));
  EXPECT_FALSE(kernel().PropertyPending(obj_, PROP_OBJECT_TAG));

  EXPECT_EQ(PropSetDword(obj_, kRequired, 1), errOK);
  EXPECT_FALSE(kernel().PropertyPending(obj_, kRequired));
  // The value written above is still there, so pending is a mark of its own and not a test for a
  // missing value.
  EXPECT_EQ(PropRequired(obj_, kRequired, 1), errOK);
  EXPECT_TRUE(kernel().PropertyPending(obj_, kRequired)) << "1: must still be supplied";
  EXPECT_EQ(PropRequired(obj_, kRequired, 0), errOK);
  EXPECT_FALSE(kernel().PropertyPending(obj_, kRequired)) << "0: no longer needed";

  EXPECT_NE(PropSetStr(obj_, nullptr, kRoutine, "far too long for it", 0, CP_NARROW), errOK);
  EXPECT_TRUE(kernel().PropertyPending(obj_, kRoutine)) << "a failed write supplies nothing";
  EXPECT_EQ(PropSetStr(obj_, nullptr, kRoutine, "ok", 0, CP_NARROW), errOK);
  EXPECT_FALSE(kernel().PropertyPending(obj_, kRoutine));

  // Not enforced by default.
  EXPECT_EQ(PropRequired(obj_, kRequired, 1), errOK);
  // kRequired has just been marked again, and creation completes all the same.
  EXPECT_EQ(ObjCreateDone(obj_), errOK);
}

// Runs the same rows and object with enforcement switched on, changing one option of the parent's
// set.
class EnforcedRequiredTest : public PropertiesTest {
 protected:
  Options KernelOptions() override {
    Options o = PropertiesTest::KernelOptions();
    o.enforce_required = true;
    return o;
  }
};

TEST_F(EnforcedRequiredTest, CreateDoneWaitsForEveryRequiredProperty) {
  // Both kRequired and kRoutine are pending here. A refused call leaves the object open, so the
  // missing values can be supplied and the call repeated.
  EXPECT_EQ(ObjCreateDone(obj_), ERR_NOT_INITIALIZED);
  EXPECT_EQ(PropSetDword(obj_, kRequired, 1), errOK);
  EXPECT_EQ(ObjCreateDone(obj_), ERR_NOT_INITIALIZED) << "the routine's property is still pending";
  EXPECT_EQ(PropRequired(obj_, kRoutine, 0), errOK);
  EXPECT_EQ(ObjCreateDone(obj_), errOK);

  // Starts as a non-null value to show that a failed creation clears the handle, which leaves the
  // caller nothing to close.
  hOBJECT quick = reinterpret_cast<hOBJECT>(1);
  EXPECT_EQ(ObjCreateQuick(root(), &quick, IID_PROPS, PID_PROPS), ERR_NOT_INITIALIZED);
  EXPECT_EQ(quick, nullptr);
}

}  // namespace
}  // namespace hv::kernel
