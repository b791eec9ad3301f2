// Named properties of a container: reading with length queries and short buffers, setting,
// replacing, deleting, listing, and what reaches the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "container/posio_sp.h"
#include "container/posio_sp_internal.h"
#include "container/testing/container_fixture.h"

namespace hv::testing {
namespace {

// Drives the property methods through the container's own method table and checks the result code
// together with the out size, the buffer bytes and the header count. NewWith stores its values
// with the real setter, so the record order is the order of the vector. Checks of the stored form
// close the container and open it again, or read the file's bytes after the close. Failure checks
// arm a kernel fault just before the call under test and clear it before reading back, since the
// reads use the same list and heap services. Sizes start from odd marker values, so a size that
// was written can be told from one left alone.
class NamedPropsTest : public ContainerTest {
 protected:
  // A new container with the values given, in order.
  hOBJECT NewWith(const std::string& path,
                  const std::vector<std::pair<std::string, Bytes>>& values) {
    hOBJECT c = OpenNew(path);
    // ASSERT macros need a function that returns void, so a failed open is handed back as null and
    // each test stops itself with ASSERT_NE.
    if (c == nullptr) return nullptr;
    // An empty value would fail here, as the setter refuses size 0, and a repeated name would
    // replace the earlier record instead of adding one.
    for (const auto& [name, value] : values)
      EXPECT_EQ(M(c).SetNamedProp(c, nullptr, name.c_str(), value.data(),
                                  static_cast<tDWORD>(value.size())),
                errOK);
    return c;
  }
};

TEST_F(NamedPropsTest, ContainerWithoutValuesFindsNothingAndLeavesTheOutSize) {
  hOBJECT c = OpenNew(Path("c.zrq"));
  ASSERT_NE(c, nullptr);
  // The marker 77 has to survive all three calls below: with no values there is nothing to report,
  // not even a length of 0.
  tDWORD size = 77;
  char buffer[8];
  // ERR_NOT_FOUND stands for a container with no values at all. Once it holds some, a name it
  // lacks gives ERR_END_OF_LIST instead, as later tests expect.
  EXPECT_EQ(M(c).GetNamedProp(c, &size, "cNP_HV_ID", buffer, sizeof(buffer)), ERR_NOT_FOUND);
  EXPECT_EQ(M(c).EnumNamedProp(c, &size, 0, buffer, sizeof(buffer)), ERR_NOT_FOUND);
  EXPECT_EQ(M(c).DeleteNamedProp(c, "cNP_HV_ID"), ERR_NOT_FOUND);
  EXPECT_EQ(size, 77u);
  ObjClose(c);
}

TEST_F(NamedPropsTest, LengthQueriesShortBuffersAndMissingArguments) {
  hOBJECT c = NewWith(Path("c.zrq"), {{"cNP_HV_ID", BytesOf("ABCDEFGH")}});
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* name;
    const char* prop;
    // The two flags choose between a real pointer and null, while size is passed as it stands, so
    // a row can combine a null buffer with a nonzero size.
    bool out_size;
    bool buffer;
    tDWORD size;
    tERROR result;
    // A row with 55 expects the marker untouched, because the arguments were refused before any
    // search. The name in other case is searched for and not found, which writes 0.
    tDWORD reported;  // with out_size
    // Counts the value bytes that reach the buffer even when the result is ERR_BUFFER_TOO_SMALL: a
    // short buffer gets the start of the value.
    size_t copied;
  } cases[] = {
      {"length query", "cNP_HV_ID", true, false, 0, errOK, 8, 0},
      {"whole value", "cNP_HV_ID", true, true, 8, errOK, 8, 8},
      {"larger buffer", "cNP_HV_ID", true, true, 12, errOK, 8, 8},
      {"4-byte buffer", "cNP_HV_ID", true, true, 4, ERR_BUFFER_TOO_SMALL, 8, 4},
      {"buffer of size 0", "cNP_HV_ID", true, true, 0, ERR_BUFFER_TOO_SMALL, 8, 0},
      {"no buffer with a size", "cNP_HV_ID", true, false, 4, ERR_INVALID_PARAMETER, 55, 0},
      {"length query without out size", "cNP_HV_ID", false, false, 0, ERR_INVALID_PARAMETER, 55, 0},
      {"no name", nullptr, true, true, 8, ERR_INVALID_PARAMETER, 55, 0},
      {"other case", "cnp_hv_id", true, true, 8, ERR_END_OF_LIST, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    char buffer[12];
    std::fill(std::begin(buffer), std::end(buffer), '.');
    tDWORD size = 55;
    EXPECT_EQ(M(c).GetNamedProp(c, k.out_size ? &size : nullptr, k.prop,
                                k.buffer ? buffer : nullptr, k.size),
              k.result);
    if (k.out_size) {
      EXPECT_EQ(size, k.reported);
    }
    // For the 4-byte buffer this gives "ABCD" and eight dots, for the larger one "ABCDEFGH" and
    // four dots. The dots prove that nothing is written past the given size and that no NUL is
    // added to a value.
    std::string expected =
        std::string("ABCDEFGH").substr(0, k.copied) + std::string(12 - k.copied, '.');
    EXPECT_EQ(std::string(buffer, 12), expected);
  }
  ObjClose(c);
}

TEST_F(NamedPropsTest, ReplacingAValueMovesItsRecordLast) {
  hOBJECT c =
      NewWith(Path("c.zrq"), {{"a", BytesOf("1")}, {"x", BytesOf("first")}, {"b", BytesOf("2")}});
  ASSERT_NE(c, nullptr);
  // The value x starts between a and b, so its move to the end shows in the order while the count
  // stays at 3.
  EXPECT_EQ(D(c).m_Header.PropsCount, 3u);
  tDWORD size = 0;
  EXPECT_EQ(M(c).SetNamedProp(c, &size, "x", "second!", 7), errOK);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(D(c).m_Header.PropsCount, 3u);
  EXPECT_EQ(NamesOf(c), (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(ValueOf(c, "x"), BytesOf("second!"));
  ObjClose(c);
}

TEST_F(NamedPropsTest, EmptyNamesAndNamesThatDifferByCaseAreTheirOwn) {
  const std::string path = Path("c.zrq");
  hOBJECT c = NewWith(
      path, {{"", BytesOf("empty")}, {"cNP_HV_ID", BytesOf("id")}, {"CNP_HV_ID", BytesOf("ID")}});
  ASSERT_NE(c, nullptr);
  // Closing writes the records out, so the reads below take the names from the file and not from
  // the memory of the container that set them.
  ObjClose(c);
  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ValueOf(r, ""), BytesOf("empty"));
  EXPECT_EQ(ValueOf(r, "cNP_HV_ID"), BytesOf("id"));
  EXPECT_EQ(ValueOf(r, "CNP_HV_ID"), BytesOf("ID"));
  // Starting at 9 shows that the query really writes 1. Index 0 is the empty name because it was
  // set first.
  tDWORD size = 9;
  EXPECT_EQ(M(r).EnumNamedProp(r, &size, 0, nullptr, 0), errOK);
  EXPECT_EQ(size, 1u) << "the empty name is its NUL";
  ObjClose(r);
}

TEST_F(NamedPropsTest, EnumerationByIndex) {
  hOBJECT c =
      NewWith(Path("c.zrq"), {{"a", BytesOf("1")}, {"b", BytesOf("2")}, {"c", BytesOf("3")}});
  ASSERT_NE(c, nullptr);
  char name[4] = {'.', '.', '.', '.'};
  tDWORD size = 0;
  EXPECT_EQ(M(c).EnumNamedProp(c, &size, 0, name, sizeof(name)), errOK);
  // The reported length includes the NUL: "a" takes 2 bytes.
  EXPECT_EQ(size, 2u);
  EXPECT_STREQ(name, "a");
  EXPECT_EQ(M(c).EnumNamedProp(c, &size, 2, name, sizeof(name)), errOK);
  EXPECT_STREQ(name, "c");
  size = 9;
  // Index 3 equals the count and is the first one past the end. The size is set to 0 here, unlike
  // in a container without values, where it keeps its old content.
  EXPECT_EQ(M(c).EnumNamedProp(c, &size, 3, name, sizeof(name)), ERR_END_OF_LIST);
  EXPECT_EQ(size, 0u);

  // Only 1 of the 2 bytes is offered: the 'a' fits, its NUL does not, and the second dot shows
  // that the copy stops at the given size. A cut name is therefore not terminated.
  char one[2] = {'.', '.'};
  EXPECT_EQ(M(c).EnumNamedProp(c, &size, 0, one, 1), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(one[0], 'a');
  EXPECT_EQ(one[1], '.');
  EXPECT_EQ(M(c).EnumNamedProp(c, &size, 0, nullptr, 0), errOK);
  EXPECT_EQ(size, 2u);
  // A null buffer is a length query only with size 0 and an out size to receive the answer; either
  // one missing makes it an error.
  EXPECT_EQ(M(c).EnumNamedProp(c, nullptr, 0, nullptr, 0), ERR_INVALID_PARAMETER);
  EXPECT_EQ(M(c).EnumNamedProp(c, &size, 0, nullptr, 2), ERR_INVALID_PARAMETER);
  ObjClose(c);
}

TEST_F(NamedPropsTest, ReadOnlyContainerRefusesChangesAndReads) {
  const std::string path = Path("c.zrq");
  hOBJECT c = NewWith(path, {{"x", BytesOf("value")}});
  ASSERT_NE(c, nullptr);
  ObjClose(c);
  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(M(r).DeleteNamedProp(r, "x"), ERR_ACCESS_DENIED);
  tDWORD size = 5;
  EXPECT_EQ(M(r).SetNamedProp(r, &size, "y", "v", 1), ERR_ACCESS_DENIED);
  EXPECT_EQ(size, 5u) << "not written when refused before the work";
  EXPECT_EQ(ValueOf(r, "x"), BytesOf("value"));
  // The refused calls must not mark the container as changed, or the close would try to write a
  // file opened for reading.
  EXPECT_EQ(D(r).m_bDirty, 0);
  ObjClose(r);
}

TEST_F(NamedPropsTest, DeleteThenFlushAndReopen) {
  const std::string path = Path("c.zrq");
  hOBJECT c = NewWith(path, {{"a", BytesOf("1")}, {"b", BytesOf("22")}, {"c", BytesOf("333")}});
  ASSERT_NE(c, nullptr);
  // The properties are stored behind the data, so there must be some data to show at the end that
  // rewriting the properties leaves it intact.
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "data", 4), errOK);
  ObjClose(c);

  // Opening again makes the delete work on records loaded from the file.
  c = OpenWritable(path);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(M(c).DeleteNamedProp(c, "b"), errOK);
  // Values a and c remain, so the second delete runs to the end of the list and does not give
  // ERR_NOT_FOUND.
  EXPECT_EQ(M(c).DeleteNamedProp(c, "b"), ERR_END_OF_LIST);
  EXPECT_EQ(M(c).DeleteNamedProp(c, nullptr), ERR_INVALID_PARAMETER);
  ASSERT_EQ(M(c).Flush(c), errOK);
  ObjClose(c);

  Bytes file = ReadFileBytes(path);
  ContainerHeader h = HeaderOf(file);
  EXPECT_EQ(h.PropsCount, 2u);
  // Each record takes 4 + 4 bytes, its name with the NUL, and its value: 11 for a with "1" and 13
  // for c with "333", 24 in all. Nothing of b may be left in the sum.
  EXPECT_EQ(h.PropsSize, (4u + 4u + 2u + 1u) + (4u + 4u + 2u + 3u));
  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(NamesOf(r), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ValueOf(r, "c"), BytesOf("333"));
  EXPECT_EQ(DataOf(r), BytesOf("data"));
  ObjClose(r);
}

TEST_F(NamedPropsTest, ValueBoundsKeepTheContainerLoadable) {
  const std::string path = Path("c.zrq");
  hOBJECT c = NewWith(path, {{"big", BytesOf("old")}});
  ASSERT_NE(c, nullptr);
  // The largest record a region may hold: 4 + NameLength 4 + value.
  const tDWORD largest = 0x400000 - 4 - 4;
  // The name "big" takes 4 bytes with its NUL, so the limit is 4194304 - 8 = 4194296 value bytes.
  // The buffer has one byte more, to try the first size that is refused.
  Bytes value = Pattern(largest + 1, 11);
  tDWORD size = 3;
  EXPECT_EQ(M(c).SetNamedProp(c, &size, "big", value.data(), largest + 1), ERR_INVALID_PARAMETER);
  EXPECT_EQ(ValueOf(c, "big"), BytesOf("old")) << "a refused value leaves the old one";
  EXPECT_EQ(M(c).SetNamedProp(c, &size, "big", value.data(), 0), ERR_INVALID_PARAMETER);
  EXPECT_EQ(M(c).SetNamedProp(c, &size, "big", nullptr, 1), ERR_INVALID_PARAMETER);
  EXPECT_EQ(M(c).SetNamedProp(c, &size, nullptr, "v", 1), ERR_INVALID_PARAMETER);
  // All four refusals come before the work, so none of them has written the size.
  EXPECT_EQ(size, 3u);
  value.resize(largest);
  ASSERT_EQ(M(c).SetNamedProp(c, &size, "big", value.data(), largest), errOK);
  // Opening again shows that the loader accepts a record of exactly the size the setter still
  // allows; if the two limits differed, a stored value could be lost.
  ObjClose(c);

  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ValueOf(r, "big"), value);
  ObjClose(r);
}

TEST_F(NamedPropsTest, FailedReplacementLeavesTheOldValue) {
  // With the name index built a replacement finds the old record there; without it, it walks
  // the list, whose reads may fail too.
  for (const bool walk : {false, true}) {
    for (const char* op : {"MemAlloc", "ListFirst", "ListGetData", "ListAdd", "ListRemove"}) {
      const bool reads = std::string(op) == "ListFirst" || std::string(op) == "ListGetData";
      // With the index built, the old record is found without these two list reads, so their
      // faults would never be met and the set would succeed.
      if (reads && !walk) continue;
      SCOPED_TRACE(std::string(op) + (walk ? " walking" : " indexed"));
      // Each combination gets a file name of its own, such as "ListAdd-walk.zrq", so no case meets
      // the container of another.
      hOBJECT c = NewWith(Path(std::string(op) + (walk ? "-walk" : "") + ".zrq"),
                          {{"x", BytesOf("old")}, {"y", BytesOf("other")}});
      ASSERT_NE(c, nullptr);
      EXPECT_TRUE(D(c).m_NameIndex.built) << "kept built by the sets that made the values";
      if (walk) hv::container::DropNamedPropIndex(&D(c));
      // Armed after the values are made, or the calls that NewWith causes would use up the fault.
      kernel().InjectFault(op, 1, ERR_FAILED);
      tDWORD size = 9;
      EXPECT_EQ(M(c).SetNamedProp(c, &size, "x", "new", 3), ERR_FAILED);
      kernel().ClearFaults();
      // This failure comes after the work has begun, so the size is set to 0; a refusal of the
      // arguments would have left the 9.
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(ValueOf(c, "x"), BytesOf("old"));
      // The order counts as well: x must still be first. A new record left beside the old one
      // would show as a second x here and as 3 in the count.
      EXPECT_EQ(NamesOf(c), (std::vector<std::string>{"x", "y"}));
      EXPECT_EQ(D(c).m_Header.PropsCount, 2u);
      ObjClose(c);
    }
  }
}

TEST_F(NamedPropsTest, ARecordThatCannotBeReadIsAFailureNotAMissingValue) {
  // A small record is read in one list read; a large one (over the walk's own buffer) takes a
  // size query, a heap block and a second read, each of which may fail.
  const struct {
    const char* op;
    // Counted from 1, starting when the fault is armed.
    uint64_t nth;
    size_t value_size;
  } cases[] = {
      {"ListGetData", 1, 3},    {"ListGetData", 1, 5000}, {"ListGetData", 2, 5000},
      {"ListGetData", 3, 5000}, {"MemRealloc", 1, 5000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.op) + " #" + std::to_string(k.nth) + ", value of " +
                 std::to_string(k.value_size));
    const Bytes value = Pattern(k.value_size, 3);
    hOBJECT c = NewWith(Path("r.zrq"), {{"x", value}, {"y", BytesOf("other")}});
    ASSERT_NE(c, nullptr);
    kernel().InjectFault(k.op, k.nth, ERR_FAILED);
    tDWORD size = 0;
    // Even a length query has to read the record from the list, so it meets the fault too.
    // Reported as a missing value, the failure would make a caller believe that x does not exist.
    EXPECT_EQ(M(c).GetNamedProp(c, &size, "x", nullptr, 0), ERR_FAILED)
        << "not reported as missing";
    kernel().ClearFaults();
    EXPECT_EQ(ValueOf(c, "x"), value);
    EXPECT_EQ(NamesOf(c), (std::vector<std::string>{"x", "y"}));
    ObjClose(c);
    // All cases share one path, so the file is removed to let the next case start without it.
    std::remove(Path("r.zrq").c_str());
  }
}

TEST_F(NamedPropsTest, AnOpenedContainerFindsItsRecordsWithoutWalkingTheList) {
  const std::string path = Path("loaded.zrq");
  hOBJECT c = NewWith(path, {{"a", BytesOf("1")}, {"big", Pattern(5000, 2)}, {"b", BytesOf("22")}});
  ASSERT_NE(c, nullptr);
  ObjClose(c);

  // The records are indexed as they are loaded: with every step of a walk failing, reads by
  // name and by index still find them.
  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  // Both faults are persistent, so every such call fails until ClearFaults. ListGetData is left
  // working, because the index holds only names and the values still come from the list.
  kernel().InjectFault("ListFirst", 1, ERR_FAILED, hv::kernel::FaultMode::kPersistent);
  kernel().InjectFault("ListNext", 1, ERR_FAILED, hv::kernel::FaultMode::kPersistent);
  EXPECT_EQ(ValueOf(r, "b"), BytesOf("22"));
  EXPECT_EQ(ValueOf(r, "big"), Pattern(5000, 2));
  EXPECT_EQ(NamesOf(r), (std::vector<std::string>{"a", "big", "b"}));
  kernel().ClearFaults();
  ObjClose(r);

  // An index that cannot be made while loading is made by the first read instead.
  r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  // Armed after the open and before the first read, which has to succeed in spite of it.
  kernel().InjectFault("MemRealloc", 1, ERR_FAILED);
  EXPECT_EQ(ValueOf(r, "a"), BytesOf("1"));
  kernel().ClearFaults();
  EXPECT_EQ(ValueOf(r, "big"), Pattern(5000, 2));
  EXPECT_EQ(NamesOf(r), (std::vector<std::string>{"a", "big", "b"}));
  ObjClose(r);
}

TEST_F(NamedPropsTest, LargeAndSmallRecordsAreFoundAndReadInAnyOrder) {
  // Records on both sides of the walk's own buffer, in a mixed order: each one is found by
  // name past the others, listed by index, and read whole.
  const std::vector<std::pair<std::string, Bytes>> values = {
      {"a", Pattern(1, 1)},       {"big1", Pattern(3000, 2)}, {"b", Pattern(100, 3)},
      {"big2", Pattern(1500, 4)}, {"c", Pattern(1010, 5)},    {"big3", Pattern(20000, 6)},
      {"ab", Pattern(7, 7)}};
  hOBJECT c = NewWith(Path("mixed.zrq"), values);
  ASSERT_NE(c, nullptr);
  std::vector<std::string> names;
  for (const auto& [name, value] : values) {
    names.push_back(name);
    EXPECT_EQ(ValueOf(c, name), value) << name;
  }
  EXPECT_EQ(NamesOf(c), names);
  tDWORD size = 0;
  // A match needs the same length as well as the same bytes: "big" is 4 bytes with its NUL, "big1"
  // is 5. "abc" is tried the other way round, against the stored "ab".
  EXPECT_EQ(M(c).GetNamedProp(c, &size, "big", nullptr, 0), ERR_END_OF_LIST)
      << "a prefix of a name is not it";
  EXPECT_EQ(M(c).GetNamedProp(c, &size, "abc", nullptr, 0), ERR_END_OF_LIST)
      << "a name with more after it is not it";
  ObjClose(c);
}

TEST_F(NamedPropsTest, ReadsBetweenChangesSeeTheValuesAsTheyNowAre) {
  // Each read after a change must see the list as the change left it: names, order, values.
  hOBJECT c = NewWith(Path("c.zrq"), {{"a", BytesOf("1")}, {"b", BytesOf("2")}});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ValueOf(c, "b"), BytesOf("2"));
  ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "c", "3", 1), errOK);
  EXPECT_EQ(NamesOf(c), (std::vector<std::string>{"a", "b", "c"}));
  // Replacing the first value turns a, b, c into b, c, a, so positions remembered from the earlier
  // listing would now be wrong.
  ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "a", "one", 3), errOK);
  EXPECT_EQ(NamesOf(c), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ValueOf(c, "a"), BytesOf("one"));
  ASSERT_EQ(M(c).DeleteNamedProp(c, "b"), errOK);
  tDWORD size = 9;
  EXPECT_EQ(M(c).GetNamedProp(c, &size, "b", nullptr, 0), ERR_END_OF_LIST);
  EXPECT_EQ(NamesOf(c), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ValueOf(c, "c"), BytesOf("3"));

  // A change that fails leaves what the reads see as it was.
  kernel().InjectFault("ListAdd", 1, ERR_FAILED);
  // The value c is first at this point, so a replacement that failed halfway would show as a
  // changed order or a missing name.
  EXPECT_EQ(M(c).SetNamedProp(c, nullptr, "c", "new", 3), ERR_FAILED);
  kernel().ClearFaults();
  EXPECT_EQ(NamesOf(c), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ValueOf(c, "c"), BytesOf("3"));

  // A step of the list that fails on the way is a failure of the read, not the end of the
  // values, and the next read sees them all. (The sets keep the name index built; without
  // it, the read walks the list.)
  ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "d", "4", 1), errOK);
  EXPECT_EQ(NamesOf(c), (std::vector<std::string>{"c", "a", "d"}));
  ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "c", "three", 5), errOK);
  EXPECT_EQ(NamesOf(c), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_EQ(ValueOf(c, "c"), BytesOf("three"));
  EXPECT_EQ(ValueOf(c, "d"), BytesOf("4"));
  // Without this the read would find d in the index and never take the list step that is to fail.
  hv::container::DropNamedPropIndex(&D(c));
  kernel().InjectFault("ListNext", 1, ERR_FAILED);
  // The order is a, d, c, so reaching d takes at least one ListNext.
  EXPECT_EQ(M(c).GetNamedProp(c, &size, "d", nullptr, 0), ERR_FAILED);
  kernel().ClearFaults();
  // An index broken off by the failed step must not count as built, or d and c would be missing
  // from this read and the listing after it.
  EXPECT_EQ(ValueOf(c, "d"), BytesOf("4"));
  EXPECT_EQ(NamesOf(c), (std::vector<std::string>{"a", "d", "c"}));
  ObjClose(c);
}

}  // namespace
}  // namespace hv::testing
