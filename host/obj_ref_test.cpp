// ObjRef, StringObjRef and PositionObjPtrOn over a real kernel.
#include "host/obj_ref.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/registration.h"
#include "kernel/testing/kernel_test.h"
#include "module/module_entry.h"

namespace hv {
namespace {

// Runs ModuleEntry before each test, because StringObjRef::Create and WideString::Reserve answer
// ERR_NOT_READY while there is no root object.
class ObjRefTest : public hv::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Starts as an error so that a result left unset cannot pass for success.
    tERROR result = ERR_UNEXPECTED;
    bool ok = false;
    kernel().CallModuleEntry(&ModuleEntry, &result, &ok);
    ASSERT_TRUE(ok);
  }

  // Returns a string object that the caller must close. The size passed is in bytes, so u"kept"
  // goes in as 8.
  hOBJECT NewString(const std::u16string& text) {
    hOBJECT s = nullptr;
    EXPECT_EQ(ObjCreateQuick(root(), &s, IID_STRING, PID_ANY), errOK);
    if (s != nullptr)
      Str(s)->ImportFromBuffer(s, nullptr, text.c_str(), static_cast<tDWORD>(2 * text.size()),
                               CP_UNICODE, 0);
    return s;
  }

  // Holds up to 127 units and a terminator. The array starts zeroed, so an export that writes
  // nothing gives an empty string.
  std::u16string TextOf(hOBJECT s) {
    char16_t text[128] = {};
    tDWORD size = 0;
    Str(s)->ExportToBuffer(s, &size, STR_RANGE_ALL, text, sizeof(text), CP_UNICODE,
                           STR_FLAG_WITH_TERMINATOR);
    return text;
  }
};

TEST_F(ObjRefTest, ReleaseClosesOnlyWhatItOwns) {
  const size_t objects = kernel().LiveObjects();
  hOBJECT kept = NewString(u"kept");
  {
    ObjRef borrowed(kept, false);
    ObjRef owned(NewString(u"owned"), true);
    // Both kept and owned are alive here. Releasing owned leaves one more than at the start, and
    // scoped adds one that goes away with the block.
    EXPECT_EQ(kernel().LiveObjects(), objects + 2);
    owned.Release();
    EXPECT_EQ(owned.m_hObj, nullptr);
    EXPECT_EQ(kernel().LiveObjects(), objects + 1);
    ObjRef scoped(NewString(u"scoped"), true);
  }
  EXPECT_EQ(kernel().LiveObjects(), objects + 1)
      << "the scoped one is closed, the borrowed one not";
  EXPECT_EQ(TextOf(kept), u"kept");
  // The borrowed reference left this object open, so the test has to close it.
  ObjClose(kept);
}

TEST_F(ObjRefTest, BoundStringReferenceCarriesTheTextBothWays) {
  WideString text{};
  ASSERT_EQ(text.Reserve(5), errOK);
  std::u16string initial = u"first";
  std::copy(initial.begin(), initial.end(), text.m_pData);
  text.m_nLength = 5;
  // Index 5 lies just past the five units of "first" and holds the terminator.
  text.m_pData[5] = 0;
  const size_t objects = kernel().LiveObjects();
  {
    StringObjRef ref(true, &text);
    ASSERT_EQ(ref.Create(), errOK);
    EXPECT_EQ(TextOf(ref.m_hObj), u"first");
    hOBJECT held = ref.m_hObj;
    // The refused second Create must not replace the handle, or the first object would be lost
    // without being closed.
    EXPECT_EQ(ref.Create(), ERR_ALREADY_EXISTS);
    EXPECT_EQ(ref.m_hObj, held);

    // These 14 units are more than the 5 reserved above, so loading them back also tests that the
    // buffer can grow.
    const std::u16string changed = u"second, longer";
    Str(held)->ImportFromBuffer(held, nullptr, changed.c_str(),
                                static_cast<tDWORD>(2 * changed.size()), CP_UNICODE, 0);
    ref.Release();
    EXPECT_EQ(std::u16string(text.Text(), text.m_nLength), changed);
    EXPECT_EQ(kernel().LiveObjects(), objects);
  }
  // The reference's end released it again: the text it loaded must survive that.
  EXPECT_EQ(std::u16string(text.Text(), text.m_nLength), u"second, longer");
  text.Free();
}

// The bound buffer holds "a" before the failed Create and must still hold it after the destructor.
// Release loads text back only when an object is held, and here the handle is null.
TEST_F(ObjRefTest, FailedCreateLeavesTheReferenceAndItsBufferAlone) {
  WideString text{};
  ASSERT_EQ(text.Reserve(3), errOK);
  text.m_pData[0] = u'a';
  text.m_pData[1] = 0;
  text.m_nLength = 1;
  {
    StringObjRef ref(true, &text);
    kernel().InjectFault("ObjCreateQuick", 1, ERR_FAILED);
    EXPECT_EQ(ref.Create(), ERR_FAILED);
    EXPECT_EQ(ref.m_hObj, nullptr);
  }
  EXPECT_EQ(text.m_nLength, 1u);
  EXPECT_EQ(text.m_pData[0], u'a');
  text.Free();
}

// A stand-in ObjPtr that records what PositionObjPtrOn does to it.
struct PtrRecord {
  std::vector<std::pair<hOBJECT, hOBJECT>> change_to;  // (enumerator, target)
  std::u16string mask;
  bool mask_set = false;
  // A refusal makes SetMask return before it records anything, so mask_set stays false.
  tERROR refuse_mask = errOK;  // the set routine's answer when not 0
  tERROR change_to_result = errOK;
};
// Global because the table's plain functions have no context argument to reach a fixture through;
// SetUp resets it for each test.
PtrRecord g_ptr;

tERROR RecordingChangeTo(hOBJECT ptr, hOBJECT target) {
  g_ptr.change_to.emplace_back(ptr, target);
  return g_ptr.change_to_result;
}

tERROR SetMask(hOBJECT, tDWORD* out_size, tPROPID, const void* buffer, tDWORD size) {
  if (g_ptr.refuse_mask != errOK) return g_ptr.refuse_mask;
  std::u16string text(static_cast<const char16_t*>(buffer), size / 2);
  // Cuts at the first terminator if the size counted one: 10 bytes are five units, and with a null
  // at index 4 the mask is "name". Without a null, find returns npos and the whole text is kept.
  g_ptr.mask = text.substr(0, text.find(u'\0'));
  g_ptr.mask_set = true;
  if (out_size != nullptr) *out_size = size;
  return errOK;
}

// PositionObjPtrOn calls just ChangeTo from this table, so the other methods are filled with
// stubs.
ObjPtrTable RecordingPtrTable() {
  ObjPtrTable t{};
  t.CreateIO = NotImplementedYet<decltype(t.CreateIO)>::Run;
  t.Copy = NotImplementedYet<decltype(t.Copy)>::Run;
  t.Rename = NotImplementedYet<decltype(t.Rename)>::Run;
  t.Delete = NotImplementedYet<decltype(t.Delete)>::Run;
  t.Reset = NotImplementedYet<decltype(t.Reset)>::Run;
  t.Clone = NotImplementedYet<decltype(t.Clone)>::Run;
  t.Next = NotImplementedYet<decltype(t.Next)>::Run;
  t.StepUp = NotImplementedYet<decltype(t.StepUp)>::Run;
  t.StepDown = NotImplementedYet<decltype(t.StepDown)>::Run;
  t.ChangeTo = RecordingChangeTo;
  return t;
}

constexpr tIID kTestPtrIid = 0x7E570001;
constexpr tPID kTestPtrPid = 0x7E570002;

// Registers a recording enumerator and creates two objects of it: one to be positioned, the other
// to serve as the named target.
class PositionObjPtrOnTest : public ObjRefTest {
 protected:
  void SetUp() override {
    ObjRefTest::SetUp();
    g_ptr = PtrRecord{};
    // Static storage keeps these tables alive after SetUp returns, while objects of the interface
    // are still in use.
    static const ObjPtrTable table = RecordingPtrTable();
    static const InternalTable internal{};
    // Texts of this stand-in are UTF-16, as its PROP_CODEPAGE row tells the host.
    static const PropertyRow rows[] = {RoutineRow(PROP_MASK, 0, nullptr, SetMask),
                                       ConstRow(PROP_CODEPAGE, CP_UNICODE, 4)};
    // The counts must match the tables: 12 internal slots, 10 methods and 2 property rows. The
    // last two zeros are the data size and the flags.
    ASSERT_EQ(Root(root())->RegisterInterface(root(), kTestPtrIid, kTestPtrPid, 0, 1, 0, &internal,
                                              12, &table, 10, rows, 2, 0, 0),
              errOK);
    ASSERT_EQ(ObjCreateQuick(root(), &ptr_, kTestPtrIid, kTestPtrPid), errOK);
    ASSERT_EQ(ObjCreateQuick(root(), &file_, kTestPtrIid, kTestPtrPid), errOK);
    // Counted after both objects exist, so any surplus in TearDown is an object the call left
    // open.
    objects_ = kernel().LiveObjects();
  }
  void TearDown() override {
    // Has to come before the closes below, which lower the count.
    EXPECT_EQ(kernel().LiveObjects(), objects_) << "the temporary string object was closed";
    ObjClose(file_);
    ObjClose(ptr_);
    ObjRefTest::TearDown();
  }

  void NameFile(const std::u16string& name) {
    ASSERT_EQ(PropSetStr(file_, nullptr, PROP_NAME, name.c_str(), 0, CP_UNICODE), errOK);
  }

  hOBJECT ptr_ = nullptr;
  hOBJECT file_ = nullptr;  // the object whose file the enumerator must reach
  size_t objects_ = 0;
};

TEST_F(PositionObjPtrOnTest, PassesTheNameAsMaskThenChangesToTheObject) {
  NameFile(u"0123456789abcdef.zrq");
  // A code other than errOK shows that the last step's result is passed on unchanged.
  g_ptr.change_to_result = WARN_EOF;
  EXPECT_EQ(PositionObjPtrOn(ptr_, file_), WARN_EOF) << "the result of ChangeTo is returned";
  EXPECT_TRUE(g_ptr.mask_set);
  EXPECT_EQ(g_ptr.mask, u"0123456789abcdef.zrq");
  ASSERT_EQ(g_ptr.change_to.size(), 1u);
  EXPECT_EQ(g_ptr.change_to[0].first, ptr_);
  EXPECT_EQ(g_ptr.change_to[0].second, file_);
}

// No name is set on file_, so the import of PROP_NAME fails and neither the mask nor ChangeTo is
// reached. The test asks for a negative code, not a particular one.
TEST_F(PositionObjPtrOnTest, AnObjectWithoutANameNeverReachesChangeTo) {
  tERROR result = PositionObjPtrOn(ptr_, file_);
  EXPECT_LT(result, 0);
  EXPECT_FALSE(g_ptr.mask_set);
  EXPECT_TRUE(g_ptr.change_to.empty());
}

// Here the name is read successfully and the export into PROP_MASK fails, so the setter's own code
// must come back.
TEST_F(PositionObjPtrOnTest, ARefusedMaskStopsBeforeChangeTo) {
  NameFile(u"name");
  g_ptr.refuse_mask = ERR_READ_ONLY;
  EXPECT_EQ(PositionObjPtrOn(ptr_, file_), ERR_READ_ONLY);
  EXPECT_TRUE(g_ptr.change_to.empty());
}

TEST_F(PositionObjPtrOnTest, AFailingChangeToIsTheResult) {
  NameFile(u"name");
  g_ptr.change_to_result = ERR_OBJECT_NOT_FOUND;
  EXPECT_EQ(PositionObjPtrOn(ptr_, file_), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(g_ptr.change_to.size(), 1u);
}

TEST_F(PositionObjPtrOnTest, NoStringObjectMeansNothingElseRuns) {
  NameFile(u"name");
  // Armed after the objects and the name are set up, so it hits the creation of the temporary
  // string.
  kernel().InjectFault("ObjCreateQuick", 1, ERR_FAILED);
  EXPECT_EQ(PositionObjPtrOn(ptr_, file_), ERR_FAILED);
  EXPECT_FALSE(g_ptr.mask_set);
  EXPECT_TRUE(g_ptr.change_to.empty());
  // Null handles are rejected before the temporary string is created.
  EXPECT_EQ(PositionObjPtrOn(nullptr, file_), ERR_INVALID_PARAMETER);
  EXPECT_EQ(PositionObjPtrOn(ptr_, nullptr), ERR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace hv
