// Object file names: formatting an identifier, parsing a name back, naming a container.
#include "storage/object_file_name.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/storage_test_fixture.h"

namespace hv {
namespace {

class ObjectFileNameTest : public hv::testing::StorageTest {
 protected:
  // A host object whose PROP_NAME is name (a dynamic property of a string object).
  hOBJECT Named(const std::string& name) {
    hOBJECT obj = nullptr;
    EXPECT_EQ(ObjCreateQuick(root(), &obj, IID_STRING, PID_ANY), errOK);
    EXPECT_EQ(PropSetStr(obj, nullptr, PROP_NAME, name.c_str(),
                         static_cast<tDWORD>(name.size() + 1), CP_NARROW),
              errOK);
    return obj;
  }

  static std::string TextOf(hOBJECT str) {
    char text[64] = {};
    tDWORD size = 0;
    Str(str)->ExportToBuffer(str, &size, STR_RANGE_ALL, text, sizeof(text), CP_NARROW,
                             STR_FLAG_WITH_TERMINATOR);
    return text;
  }
};

TEST_F(ObjectFileNameTest, FormatGivesSixteenLowercaseDigitsAndTheExtension) {
  hOBJECT str = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &str, IID_STRING, PID_ANY), errOK);
  const struct {
    tQWORD id;
    const char* name;
  } cases[] = {
      {0, "0000000000000000.zrq"},
      {~tQWORD{0}, "ffffffffffffffff.zrq"},
      {0x0123456789ABCDEFull, "0123456789abcdef.zrq"},
      {0xA, "000000000000000a.zrq"},
  };
  for (const auto& c : cases) {
    // Each format replaces what the string held before.
    EXPECT_EQ(FormatObjectFileName(c.id, str), errOK);
    EXPECT_EQ(TextOf(str), c.name);
  }
  ObjClose(str);
}

TEST_F(ObjectFileNameTest, FormatStopsAtTheFirstFailingStringOperation) {
  hOBJECT str = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &str, IID_STRING, PID_ANY), errOK);
  ASSERT_EQ(FormatObjectFileName(5, str), errOK);

  // A failing append leaves the string cleared.
  kernel().InjectFault("AppendFromBuffer", 1, ERR_FAILED);
  EXPECT_EQ(FormatObjectFileName(0x1234000000000000ull, str), ERR_FAILED);
  EXPECT_EQ(TextOf(str), "");
  kernel().ClearFaults();

  // A failing Clear skips the append: the old text stays.
  ASSERT_EQ(FormatObjectFileName(5, str), errOK);
  kernel().ClearFaults();  // the calls are counted from here
  kernel().InjectFault("Clear", 1, ERR_NOT_READY);
  EXPECT_EQ(FormatObjectFileName(0x1234000000000000ull, str), ERR_NOT_READY);
  EXPECT_EQ(kernel().CallCount("AppendFromBuffer"), 0u)
      << "the append after a failed Clear is skipped";
  EXPECT_EQ(TextOf(str), "0000000000000005.zrq");
  kernel().ClearFaults();

  EXPECT_EQ(FormatObjectFileName(1, nullptr), ERR_INVALID_PARAMETER);
  ObjClose(str);
}

TEST_F(ObjectFileNameTest, ParseAcceptsSixteenHexDigitsAndADot) {
  const tQWORD kUntouched = 0x5555;
  const struct {
    std::string name;
    tERROR result;
    tQWORD id;  // when accepted
  } cases[] = {
      {"0123456789ABCDEF.zrq", errOK, 0x0123456789ABCDEFull},
      {"0123456789abcdef.zrq", errOK, 0x0123456789ABCDEFull},
      {"0123456789abcdef.tmp", errOK, 0x0123456789ABCDEFull},
      {"0123456789abcdef.", errOK, 0x0123456789ABCDEFull},
      {"ffffffffffffffff.zrq", errOK, ~tQWORD{0}},
      {"0000000000000000.zrq", errOK, 0},
      {"0123456789abcde.zrq", ERR_NOT_MATCHED, 0},    // 15 digits
      {"0123456789abcdef0.zrq", ERR_NOT_MATCHED, 0},  // 17 digits
      {"0123456789abcdef", ERR_NOT_MATCHED, 0},       // no dot
      {"0123456789abcdefzrq", ERR_NOT_MATCHED, 0},
      {"g123456789abcdef.zrq", ERR_NOT_MATCHED, 0},
      {"0123456789abcdeG.zrq", ERR_NOT_MATCHED, 0},
      {"", ERR_NOT_MATCHED, 0},
      // Control bytes that would fold onto digits with bit 0x20 are not digits.
      {std::string(16, '\x11') + ".zrq", ERR_NOT_MATCHED, 0},
      {"000000000000000\x10.zrq", ERR_NOT_MATCHED, 0},
  };
  for (const auto& c : cases) {
    hOBJECT obj = Named(c.name);
    tQWORD id = kUntouched;
    EXPECT_EQ(ParseObjectFileName(obj, &id), c.result) << c.name;
    EXPECT_EQ(id, c.result == errOK ? c.id : kUntouched) << c.name;
    EXPECT_EQ(ParseObjectFileName(obj, nullptr), c.result) << c.name << " without an out pointer";
    ObjClose(obj);
  }
}

TEST_F(ObjectFileNameTest, ParseReturnsTheFailureToReadTheName) {
  hOBJECT nameless = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &nameless, IID_STRING, PID_ANY), errOK);
  EXPECT_EQ(ParseObjectFileName(nameless, nullptr), ERR_PROPERTY_NOT_FOUND);
  ObjClose(nameless);

  // A name (and terminator) that does not fit into 512 bytes fails at the read.
  hOBJECT long_name = Named("0123456789abcdef." + std::string(600, 'x'));
  EXPECT_EQ(ParseObjectFileName(long_name, nullptr), ERR_BUFFER_TOO_SMALL);
  ObjClose(long_name);
  EXPECT_EQ(ParseObjectFileName(nullptr, nullptr), ERR_INVALID_PARAMETER);
}

TEST_F(ObjectFileNameTest, SetContainerNameNamesTheObjectAndLeavesNoObjectBehind) {
  hOBJECT target = Named("old");
  const size_t objects = kernel().LiveObjects();
  EXPECT_EQ(SetContainerName(root(), target, 0xFEDCBA9876543210ull), errOK);
  EXPECT_EQ(TextProp(target, PROP_NAME), "fedcba9876543210.zrq");
  EXPECT_EQ(kernel().LiveObjects(), objects);
  tQWORD id = 0;
  EXPECT_EQ(ParseObjectFileName(target, &id), errOK);
  EXPECT_EQ(id, 0xFEDCBA9876543210ull) << "parse and format are each other's inverse";

  // Names of many identifiers: each digit at its place, and the same text as the string
  // object's format gives.
  hOBJECT str = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &str, IID_STRING, PID_ANY), errOK);
  for (tQWORD id : {tQWORD{0}, ~tQWORD{0}, tQWORD{0x0123456789ABCDEF}, tQWORD{0x8000000000000001},
                    tQWORD{0xA0B0C0D0E0F00010}}) {
    ASSERT_EQ(SetContainerName(root(), target, id), errOK);
    ASSERT_EQ(FormatObjectFileName(id, str), errOK);
    EXPECT_EQ(TextProp(target, PROP_NAME), TextOf(str));
    tQWORD back = 0;
    EXPECT_EQ(ParseObjectFileName(target, &back), errOK);
    EXPECT_EQ(back, id);
  }
  ObjClose(str);

  // The property write's failure is returned and the name stays as it was.
  kernel().InjectFault("PropSetStr", 1, ERR_NOT_READY);
  EXPECT_EQ(SetContainerName(root(), target, 7), ERR_NOT_READY);
  EXPECT_EQ(TextProp(target, PROP_NAME), "a0b0c0d0e0f00010.zrq");
  EXPECT_EQ(kernel().LiveObjects(), objects);
  kernel().ClearFaults();
  EXPECT_EQ(SetContainerName(nullptr, target, 7), ERR_INVALID_PARAMETER);
  EXPECT_EQ(SetContainerName(root(), nullptr, 7), ERR_INVALID_PARAMETER);
  ObjClose(target);
}

}  // namespace
}  // namespace hv
