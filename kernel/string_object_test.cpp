/*
 * These tests drive the string object through its method table, reached with Str(), against the
 * live kernel that the base fixture makes for each test. Text goes in through the import and
 * append calls and is read back through ExportToBuffer, mostly by the Set and Get helpers, as
 * bytes in CP_NARROW or as UTF-16 in CP_UNICODE. Ranges count UTF-16 units, while buffer sizes and
 * the reported counts are in bytes, so expected numbers differ between the two forms. Refused
 * calls are followed by a read that shows the old text is still held. Objects made by the helpers
 * must be closed before the base tear-down counts what is alive.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/testing/kernel_test.h"

namespace hv::kernel {
namespace {

// Adds string and list creation, conversion shortcuts and automatic closing to the kernel fixture.
// The conversion helpers are static and take the handle, so they work on whichever string a test
// passes.
class StringObjectTest : public hv::testing::KernelTest {
 protected:
  // A new string object, closed at the end of the test.
  hOBJECT NewString() {
    // The check below is EXPECT, not ASSERT, because an ASSERT cannot be used in a function that
    // returns a value. After a failed creation the caller gets whatever handle was left, and only
    // a non-null one is queued for closing.
    hOBJECT s = nullptr;
    EXPECT_EQ(ObjCreateQuick(root(), &s, IID_STRING, PID_ANY, 0), errOK);
    if (s != nullptr) owned_.push_back(s);
    return s;
  }
  // An object of another kind that keeps dynamic properties.
  hOBJECT NewList() {
    hOBJECT l = nullptr;
    EXPECT_EQ(ObjCreateQuick(root(), &l, IID_DATA_LIST, PID_ANY, 0), errOK);
    if (l != nullptr) owned_.push_back(l);
    return l;
  }
  void TearDown() override {
    // Closes in reverse order of creation, so a later object goes before the ones it may have been
    // built on.
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) ObjClose(*it);
    owned_.clear();
    // This must come last: the base tear-down reports objects still alive as leaks and then
    // destroys the kernel, after which the handles could not be closed.
    hv::testing::KernelTest::TearDown();
  }

  static tERROR Set(hOBJECT s, const std::string& bytes, tCODEPAGE cp = CP_NARROW) {
    tDWORD used = 0;
    // An empty string passes size 0, which makes the import read up to a terminator. That still
    // gives an empty text, because data() of an empty std::string points at a NUL.
    return Str(s)->ImportFromBuffer(s, &used, bytes.data(), static_cast<tDWORD>(bytes.size()), cp,
                                    0);
  }
  static tERROR SetWide(hOBJECT s, const std::u16string& text) {
    tDWORD used = 0;
    // The size is in bytes, so three units are passed as 6.
    return Str(s)->ImportFromBuffer(s, &used, text.data(), static_cast<tDWORD>(text.size() * 2),
                                    CP_UNICODE, 0);
  }
  // The text of a range in cp, read with a size query first.
  static std::string Get(hOBJECT s, tCODEPAGE cp = CP_NARROW, tSTR_RANGE range = STR_RANGE_ALL) {
    // The first call has a null buffer and size 0 and only reports the bytes needed. The second
    // call gets a buffer of exactly that size and must report the same count. Without the
    // terminator flag the count covers the text alone, so out needs no trimming.
    tDWORD n = 0;
    EXPECT_EQ(Str(s)->ExportToBuffer(s, &n, range, nullptr, 0, cp, 0), errOK);
    std::string out(n, '\0');
    tDWORD written = 0;
    EXPECT_EQ(Str(s)->ExportToBuffer(s, &written, range, out.data(), n, cp, 0), errOK);
    EXPECT_EQ(written, n);
    return out;
  }
  static std::u16string GetWide(hOBJECT s) {
    std::string bytes = Get(s, CP_UNICODE);
    // Get returns bytes, two for each unit, so the length is halved.
    return std::u16string(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
  }
  static std::string Bytes(const std::u16string& t) {
    return std::string(reinterpret_cast<const char*>(t.data()), t.size() * 2);
  }

  // Handles that TearDown closes. A test must not close one of them itself, or it would be closed
  // twice.
  std::vector<hOBJECT> owned_;
};

TEST_F(StringObjectTest, FoundWithPluginZeroAndDescribesItself) {
  hOBJECT s = NewString();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ObjCheck(root(), s, IID_STRING, PID_ANY), errOK);
  // The object reports UTF-16 as its code page although it also takes and gives CP_NARROW.
  EXPECT_EQ(PropGetDword(s, PROP_CODEPAGE), CP_UNICODE);
  EXPECT_EQ(PropGetDword(s, PROP_INTERFACE_VERSION), 1u);
  EXPECT_EQ(Get(s), "") << "a new string is empty";
}

// Each case is imported in one form and read in both, then imported in the other form and read in
// both again. A single object serves all cases, so each import must also replace the text of the
// case before.
TEST_F(StringObjectTest, RoundTripsInBothCodePages) {
  hOBJECT s = NewString();
  struct Case {
    const char* what;
    std::string narrow;   // the bytes in CP_NARROW
    std::u16string wide;  // the same text in UTF-16
  };
  // The narrow literal with the two-byte forms is split before its "e", because a hex escape would
  // otherwise take that letter as one more digit. In the truncated case each of the two stray
  // bytes becomes a unit of its own: E2 gives U+DCE2 and 82 gives U+DC82.
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "abc.zrq", u"abc.zrq"},
      {"two- and three-byte forms",
       "gr\xc3\xbc\xc3\x9f"
       "e/\xe2\x82\xac",
       u"gr\u00fc\u00dfe/\u20ac"},
      {"outside the BMP", "\xf0\x9f\x98\x80", u"\U0001F600"},
      // A file name byte that is not UTF-8 travels as an escaped unit and comes back.
      {"a byte that does not decode", "bad\xff-name", u"bad\xdcff-name"},
      {"a truncated sequence", "x\xe2\x82", u"x\xdce2\xdc82"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Set(s, c.narrow), errOK) << c.what;
    EXPECT_EQ(Get(s), c.narrow) << c.what;
    EXPECT_EQ(GetWide(s), c.wide) << c.what;
    ASSERT_EQ(SetWide(s, c.wide), errOK) << c.what;
    EXPECT_EQ(Get(s), c.narrow) << c.what;
    EXPECT_EQ(GetWide(s), c.wide) << c.what;
  }
}

// Length and a size query must agree on the bytes needed, and an export must respect the buffer
// size to the byte.
TEST_F(StringObjectTest, SizesShortBuffersAndTheTerminatorFlag) {
  hOBJECT s = NewString();
  ASSERT_EQ(Set(s, "ab\xc3\xa9"), errOK);  // "abé": 3 units, 4 bytes of UTF-8
  struct Case {
    tCODEPAGE cp;
    tDWORD flags;
    tDWORD size;
  };
  // The three units take 1 + 1 + 2 = 4 bytes in CP_NARROW and 3 * 2 = 6 in CP_UNICODE. The
  // terminator adds one byte to the first and a whole unit, two bytes, to the second.
  const Case cases[] = {
      {CP_NARROW, 0, 4},
      {CP_NARROW, STR_FLAG_WITH_TERMINATOR, 5},
      {CP_UNICODE, 0, 6},
      {CP_UNICODE, STR_FLAG_WITH_TERMINATOR, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cp " << c.cp << " flags " << c.flags);
    tDWORD n = 0;
    EXPECT_EQ(Str(s)->Length(s, &n, STR_RANGE_ALL, c.cp, c.flags), errOK);
    EXPECT_EQ(n, c.size);
    // Reset before each call so that a count left from the previous call cannot satisfy the check.
    n = 0;
    EXPECT_EQ(Str(s)->ExportToBuffer(s, &n, STR_RANGE_ALL, nullptr, 0, c.cp, c.flags), errOK);
    EXPECT_EQ(n, c.size);

    // One byte short: nothing written, the size needed reported.
    std::string buf(c.size + 2, '#');
    n = 0;
    EXPECT_EQ(Str(s)->ExportToBuffer(s, &n, STR_RANGE_ALL, buf.data(), c.size - 1, c.cp, c.flags),
              ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, c.size);
    // The buffer has two bytes more than needed, all filled with '#', so even a partial write
    // would show here.
    EXPECT_EQ(buf, std::string(c.size + 2, '#'));

    // Exactly enough: the terminator only under the flag, nothing past the size.
    EXPECT_EQ(Str(s)->ExportToBuffer(s, &n, STR_RANGE_ALL, buf.data(), c.size, c.cp, c.flags),
              errOK);
    EXPECT_EQ(n, c.size);
    std::string text = c.cp == CP_NARROW ? std::string("ab\xc3\xa9") : Bytes(u"ab\u00e9");
    // The expected terminator is one zero byte or two, by code page.
    if (c.flags) text.append(c.cp == CP_NARROW ? 1 : 2, '\0');
    EXPECT_EQ(buf.substr(0, c.size), text);
    // The two spare bytes must still hold the filler.
    EXPECT_EQ(buf.substr(c.size), "##");
  }
  tDWORD n = 0;
  char one = 0;
  // A null buffer is a size query only together with size 0; with a size of 4 it is refused.
  EXPECT_EQ(Str(s)->ExportToBuffer(s, &n, STR_RANGE_ALL, nullptr, 4, CP_NARROW, 0),
            ERR_INVALID_PARAMETER);
  EXPECT_EQ(Str(s)->Length(s, nullptr, STR_RANGE_ALL, CP_NARROW, 0), ERR_INVALID_PARAMETER);
  // Other code pages are not offered.
  EXPECT_EQ(Str(s)->Length(s, &n, STR_RANGE_ALL, 1252, 0), ERR_NOT_SUPPORTED);
  EXPECT_EQ(Str(s)->ExportToBuffer(s, &n, STR_RANGE_ALL, &one, 1, 1252, 0), ERR_NOT_SUPPORTED);
  EXPECT_EQ(Str(s)->ImportFromBuffer(s, &n, "x", 1, 1252, 0), ERR_NOT_SUPPORTED);
  EXPECT_EQ(Get(s), "ab\xc3\xa9") << "a refused import leaves the text";
}

// Covers how much of the buffer an import takes and what it reports as used. A terminator that
// ends the text is counted in used, but it does not become part of the text.
TEST_F(StringObjectTest, ImportEndsAtTheFirstNulOrTheSize) {
  hOBJECT s = NewString();
  struct Case {
    const char* what;
    std::string bytes;  // the buffer
    tDWORD size;        // the size passed
    tCODEPAGE cp;
    std::string text;  // the text then held, in CP_NARROW
    tDWORD used;       // bytes reported taken
  };
  // The length 9 is given explicitly because the literal has a NUL inside, which would otherwise
  // end the string after "wide".
  const std::u16string wide(u"wide\0tail", 9);
  // For "name" the import reports 4 + 1 = 5 bytes, and for "wide" (4 + 1) * 2 = 10. Where the size
  // ends the text first, the whole size is reported: 5 bytes of UTF-16 give two units, and the odd
  // last byte counts as used without adding text.
  const Case cases[] = {
      {"size 0 reads to the terminator", std::string("name\0rest", 9), 0, CP_NARROW, "name", 5},
      {"NUL within the size", std::string("ab\0cd", 5), 5, CP_NARROW, "ab", 3},
      {"size before the NUL", "abcdef", 3, CP_NARROW, "abc", 3},
      {"UTF-16, size 0", Bytes(wide), 0, CP_UNICODE, "wide", 10},
      {"UTF-16, NUL within the size", Bytes(wide), 18, CP_UNICODE, "wide", 10},
      {"UTF-16, odd size", Bytes(u"abc"), 5, CP_UNICODE, "ab", 5},
  };
  for (const Case& c : cases) {
    tDWORD used = 0;
    ASSERT_EQ(
        Str(s)->ImportFromBuffer(s, &used, c.bytes.data(), c.size, c.cp, STR_FLAG_WITH_TERMINATOR),
        errOK)
        << c.what;
    EXPECT_EQ(Get(s), c.text) << c.what;
    EXPECT_EQ(used, c.used) << c.what;
  }
  tDWORD used = 0;
  EXPECT_EQ(Str(s)->ImportFromBuffer(s, &used, nullptr, 4, CP_NARROW, 0), ERR_INVALID_PARAMETER);
  // "ab" is what the last case of the table left behind, so reordering the cases changes this
  // expectation.
  EXPECT_EQ(Get(s), "ab") << "a refused import leaves the text";
  // A null buffer with size 0 is accepted and empties the text.
  EXPECT_EQ(Str(s)->ImportFromBuffer(s, &used, nullptr, 0, CP_NARROW, 0), errOK);
  EXPECT_EQ(Get(s), "");
}

// A range is a start unit and a count of units, with 0xFFFF as the count for everything from the
// start on.
TEST_F(StringObjectTest, RangesSelectUnitsAndRefuseWhatLiesOutside) {
  hOBJECT s = NewString();
  ASSERT_EQ(Set(s, "hello w\xc3\xb6rld"), errOK);  // 11 units
  struct Case {
    tSTR_RANGE range;
    tERROR result;
    std::string text;
  };
  // A start equal to the length, 11, is valid and selects nothing, but 12 is refused even with a
  // count of 0. An explicit count is not shortened to fit: 6 + 5 = 11 passes, while 6 + 6 = 12 is
  // an error.
  const Case cases[] = {
      {STR_RANGE_ALL, errOK, "hello w\xc3\xb6rld"},
      {STR_RANGE(6, 5), errOK, "w\xc3\xb6rld"},
      {STR_RANGE(6, 0xFFFF), errOK, "w\xc3\xb6rld"},
      {STR_RANGE(0, 5), errOK, "hello"},
      {STR_RANGE(3, 0), errOK, ""},
      {STR_RANGE(11, 0xFFFF), errOK, ""},
      {STR_RANGE(11, 0), errOK, ""},
      {STR_RANGE(12, 0), ERR_STRING_RANGE, ""},
      {STR_RANGE(12, 0xFFFF), ERR_STRING_RANGE, ""},
      {STR_RANGE(6, 6), ERR_STRING_RANGE, ""},
      {STR_RANGE(0, 12), ERR_STRING_RANGE, ""},
  };
  // Clear is tried only with the refused ranges, so the text stays the same for all cases of the
  // loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "range " << std::hex << c.range);
    tDWORD n = 0;
    EXPECT_EQ(Str(s)->Length(s, &n, c.range, CP_NARROW, 0), c.result);
    if (c.result == errOK) {
      // n is in bytes: the range (6, 5) selects five units but needs 6 bytes, because its second
      // letter takes two.
      EXPECT_EQ(n, c.text.size());
      EXPECT_EQ(Get(s, CP_NARROW, c.range), c.text);
    } else {
      EXPECT_EQ(Str(s)->ExportToBuffer(s, &n, c.range, nullptr, 0, CP_NARROW, 0), c.result);
      EXPECT_EQ(Str(s)->Clear(s, c.range, 0), c.result);
    }
  }
  EXPECT_EQ(Get(s), "hello w\xc3\xb6rld") << "refused clears change nothing";

  // Removes units 5 to 7, the space, the "w" and the two-byte letter, and joins what is left on
  // both sides.
  EXPECT_EQ(Str(s)->Clear(s, STR_RANGE(5, 3), 0), errOK);
  EXPECT_EQ(Get(s), "hellorld");
  EXPECT_EQ(Str(s)->Clear(s, STR_RANGE(2, 0xFFFF), 0), errOK);
  EXPECT_EQ(Get(s), "he");
  EXPECT_EQ(Str(s)->Clear(s, STR_RANGE_ALL, 0), errOK);
  EXPECT_EQ(Get(s), "");
  EXPECT_EQ(Str(s)->Clear(s, STR_RANGE_ALL, 0), errOK) << "an empty text clears too";
}

// The steps build on each other, each one starting from the text that the step before left in a
// and b.
TEST_F(StringObjectTest, AppendsAndStringToStringImports) {
  hOBJECT a = NewString();
  hOBJECT b = NewString();
  tDWORD used = 0;
  ASSERT_EQ(Set(a, "/srv/store"), errOK);
  // Units 1 to 3 of "/srv/store" are "srv"; the slash at unit 0 is left out.
  ASSERT_EQ(Str(b)->ImportFromString(b, &used, a, STR_RANGE(1, 3)), errOK);
  EXPECT_EQ(Get(b), "srv");
  // Size 0 reads the literal up to its terminator, as it does for an import.
  ASSERT_EQ(Str(b)->AppendFromBuffer(b, &used, "/x.zrq", 0, CP_NARROW, 0), errOK);
  EXPECT_EQ(Get(b), "srv/x.zrq");
  const std::u16string wide = u"\u00e9";
  // The size 2 is in bytes, one UTF-16 unit. Text appended in either code page ends up in the same
  // string.
  ASSERT_EQ(Str(b)->AppendFromBuffer(b, &used, wide.data(), 2, CP_UNICODE, 0), errOK);
  EXPECT_EQ(Get(b), "srv/x.zrq\xc3\xa9");
  ASSERT_EQ(Str(b)->AppendFromString(b, &used, a, STR_RANGE_ALL), errOK);
  EXPECT_EQ(Get(b), "srv/x.zrq\xc3\xa9/srv/store");
  // From itself.
  ASSERT_EQ(Str(a)->AppendFromString(a, &used, a, STR_RANGE_ALL), errOK);
  EXPECT_EQ(Get(a), "/srv/store/srv/store");
  // Source and destination are the same object, so the range must be read before the old text is
  // replaced. Units 5 to 9 are the first "store".
  ASSERT_EQ(Str(a)->ImportFromString(a, &used, a, STR_RANGE(5, 5)), errOK);
  EXPECT_EQ(Get(a), "store");

  // Refused sources leave the text as it was.
  EXPECT_EQ(Str(a)->ImportFromString(a, &used, b, STR_RANGE(40, 1)), ERR_STRING_RANGE);
  EXPECT_EQ(Str(a)->ImportFromString(a, &used, nullptr, STR_RANGE_ALL), ERR_INVALID_PARAMETER);
  EXPECT_EQ(Str(a)->AppendFromString(a, &used, NewList(), STR_RANGE_ALL),
            ERR_UNSUPPORTED_INTERFACE);
  EXPECT_EQ(Get(a), "store");
}

// Separator 0 stands for the default, '/', and leaves an empty text empty. A separator already at
// the end is not doubled.
TEST_F(StringObjectTest, EnsureTrailingSeparator) {
  hOBJECT s = NewString();
  struct Case {
    std::string before;
    tDWORD separator;
    std::string after;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"/srv/store", 0, "/srv/store/"},
      {"/srv/store/", 0, "/srv/store/"},
      {"/", 0, "/"},
      {"dir", '/', "dir/"},
      {"dir\\", '\\', "dir\\"},
      {"dir", '\\', "dir\\"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Set(s, c.before), errOK);
    EXPECT_EQ(Str(s)->EnsureTrailingSeparator(s, c.separator), errOK) << c.before;
    EXPECT_EQ(Get(s), c.after) << c.before;
  }
  // A separator has to fit in one UTF-16 unit, and 0x10000 is the first value that does not.
  EXPECT_EQ(Str(s)->EnsureTrailingSeparator(s, 0x10000), ERR_INVALID_PARAMETER);
}

// Sends text through a string property of a list object and back, including a byte that is not
// valid UTF-8.
TEST_F(StringObjectTest, ImportsFromAndExportsToAnotherObjectsTextProperty) {
  hOBJECT s = NewString();
  hOBJECT target = NewList();
  tPROPID prop = 0;
  ASSERT_EQ(Root(root())->RegisterCustomProperty(root(), &prop, "string test text", 0x900000),
            errOK);

  ASSERT_EQ(Set(s, "/q/bad\xff.zrq"), errOK);
  tDWORD n = 0;
  // Starts at unit 3, which skips "/q/". The undecodable byte counts as one unit.
  ASSERT_EQ(Str(s)->ExportToProp(s, &n, STR_RANGE(3, 0xFFFF), target, prop), errOK);
  // The property holds the range, as the target reports it in either code page.
  char narrow[64] = {};
  ASSERT_EQ(PropGetStr(target, &n, prop, narrow, sizeof(narrow), CP_NARROW), errOK);
  EXPECT_STREQ(narrow, "bad\xff.zrq");
  char16_t wide[32] = {};
  // The size passed is in bytes, 64 for the 32 units of the array.
  ASSERT_EQ(PropGetStr(target, &n, prop, wide, sizeof(wide), CP_UNICODE), errOK);
  EXPECT_EQ(std::u16string(wide), u"bad\xdcff.zrq");

  hOBJECT back = NewString();
  tDWORD used = 0;
  ASSERT_EQ(Str(back)->ImportFromProp(back, &used, target, prop), errOK);
  EXPECT_EQ(Get(back), "bad\xff.zrq");
  ASSERT_EQ(Str(back)->AppendFromProp(back, &used, target, prop), errOK);
  EXPECT_EQ(Get(back), "bad\xff.zrqbad\xff.zrq");

  // A long value that needs the size query first.
  std::string long_name(3000, 'n');
  ASSERT_EQ(Set(s, long_name), errOK);
  ASSERT_EQ(Str(s)->ExportToProp(s, &n, STR_RANGE_ALL, target, prop), errOK);
  ASSERT_EQ(Str(back)->ImportFromProp(back, &used, target, prop), errOK);
  EXPECT_EQ(Get(back), long_name);

  // A property the source does not have: its failure, the text unchanged.
  tPROPID absent = 0;
  // The property is registered but never set on the target, so the import fails for want of a
  // value and not because the id is unknown.
  ASSERT_EQ(Root(root())->RegisterCustomProperty(root(), &absent, "string test absent", 0x900000),
            errOK);
  EXPECT_TRUE(HV_FAILED(Str(back)->ImportFromProp(back, &used, target, absent)));
  EXPECT_EQ(Get(back), long_name);
  EXPECT_EQ(Str(back)->ImportFromProp(back, &used, nullptr, prop), ERR_INVALID_PARAMETER);
  EXPECT_EQ(Str(s)->ExportToProp(s, &n, STR_RANGE_ALL, nullptr, prop), ERR_INVALID_PARAMETER);
  EXPECT_EQ(Str(s)->ExportToProp(s, &n, STR_RANGE(9999, 1), target, prop), ERR_STRING_RANGE);
}

TEST_F(StringObjectTest, RefusesObjectsThatAreNotLiveStrings) {
  hOBJECT s = NewString();
  hOBJECT list = NewList();
  // The method table is taken from a live string, so the calls below can pass a handle that is
  // null or of another kind as their object argument.
  const StringTable* t = Str(s);
  tDWORD n = 0;
  EXPECT_EQ(t->Length(nullptr, &n, STR_RANGE_ALL, CP_NARROW, 0), ERR_INVALID_PARAMETER);
  // The string's own methods called on an object of another interface.
  EXPECT_EQ(t->Length(list, &n, STR_RANGE_ALL, CP_NARROW, 0), ERR_UNSUPPORTED_INTERFACE);
  EXPECT_EQ(t->ImportFromBuffer(list, &n, "x", 1, CP_NARROW, 0), ERR_UNSUPPORTED_INTERFACE);
  EXPECT_EQ(t->Clear(list, STR_RANGE_ALL, 0), ERR_UNSUPPORTED_INTERFACE);
}

// Makes each listed method fail by injection and checks that the injected error comes back and the
// text is untouched.
TEST_F(StringObjectTest, EveryMethodHasItsFaultPoint) {
  hOBJECT s = NewString();
  hOBJECT other = NewString();
  hOBJECT target = NewList();
  tPROPID prop = 0;
  ASSERT_EQ(Root(root())->RegisterCustomProperty(root(), &prop, "string test fault", 0x900000),
            errOK);
  ASSERT_EQ(Set(other, "src"), errOK);
  // Gives the property a value, so that without the fault the property imports below would have
  // something to read. The count pointer may be null here.
  ASSERT_EQ(Str(other)->ExportToProp(other, nullptr, STR_RANGE_ALL, target, prop), errOK);
  ASSERT_EQ(Set(s, "keep"), errOK);
  const StringTable* t = Str(s);
  tDWORD n = 0;
  char buf[16];
  struct Case {
    const char* op;
    std::function<tERROR()> call;
  };
  const Case cases[] = {
      {"ExportToProp", [&] { return t->ExportToProp(s, &n, STR_RANGE_ALL, target, prop); }},
      {"ExportToBuffer",
       [&] { return t->ExportToBuffer(s, &n, STR_RANGE_ALL, buf, sizeof(buf), CP_NARROW, 0); }},
      {"ImportFromProp", [&] { return t->ImportFromProp(s, &n, target, prop); }},
      {"ImportFromString", [&] { return t->ImportFromString(s, &n, other, STR_RANGE_ALL); }},
      {"ImportFromBuffer", [&] { return t->ImportFromBuffer(s, &n, "x", 1, CP_NARROW, 0); }},
      {"AppendFromProp", [&] { return t->AppendFromProp(s, &n, target, prop); }},
      {"AppendFromString", [&] { return t->AppendFromString(s, &n, other, STR_RANGE_ALL); }},
      {"AppendFromBuffer", [&] { return t->AppendFromBuffer(s, &n, "x", 1, CP_NARROW, 0); }},
      {"Length", [&] { return t->Length(s, &n, STR_RANGE_ALL, CP_NARROW, 0); }},
      {"Clear", [&] { return t->Clear(s, STR_RANGE_ALL, 0); }},
      {"EnsureTrailingSeparator", [&] { return t->EnsureTrailingSeparator(s, 0); }},
  };
  for (const Case& c : cases) {
    // The name must be that of the method called, and the fault hits its first call. Get calls
    // ExportToBuffer while the fault is still registered, so that case also relies on the fault
    // being spent after one hit.
    kernel().InjectFault(c.op, 1, ERR_OUT_OF_RANGE);
    EXPECT_EQ(c.call(), ERR_OUT_OF_RANGE) << c.op;
    EXPECT_EQ(Get(s), "keep") << c.op << ": a failed call changes nothing";
    kernel().ClearFaults();
  }
}

}  // namespace
}  // namespace hv::kernel
