// Creating, walking, finding and cloning stream enumerators over real files, in both
// stream stores.
#include <errno.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/file.h"
#include "platform/win32.h"
#include "streams/stream_objptr.h"
#include "streams/testing/stream_fixture.h"

namespace hv {
namespace {

using hv::testing::StoreTest;
using hv::testing::U16;

class NavigationTest : public StoreTest {};
HV_BOTH_STORES(NavigationTest);

TEST_P(NavigationTest, WalksTheStreamsThenStaysPastTheEnd) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "1"}, {"b", "22"}});
  std::vector<std::u16string> expected;
  for (const std::string& name : StreamNames(file)) expected.push_back(U16(name));
  ASSERT_EQ(expected.size(), 2u);

  hOBJECT e = NewEnumerator(file);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_BEFORE_FIRST);
  EXPECT_EQ(PropGetDword(e, PROP_STREAM_COUNT), 2u);
  EXPECT_EQ(WalkRest(e), expected);
  EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_AFTER_LAST);
  EXPECT_EQ(PtrNext(e), ERR_END_OF_LIST) << "past the end it keeps answering the same";
  EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_AFTER_LAST);

  // Reset reads the list again from the file.
  WriteStream(file, "c", "333");
  EXPECT_EQ(PtrReset(e), errOK);
  EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_BEFORE_FIRST);
  EXPECT_EQ(PropGetDword(e, PROP_STREAM_COUNT), 3u);
  ASSERT_EQ(PtrNext(e), errOK);
  EXPECT_EQ(CurrentName(e), expected[0]);
  ObjClose(e);
}

TEST_P(NavigationTest, CreationNeedsAFileAndStreamsUnlessEmptyIsAllowed) {
  const std::string plain = PathOf("plain.txt");
  MakeFile(plain);

  tERROR result = errOK;
  EXPECT_EQ(NewEnumerator(plain, false, &result), nullptr);
  EXPECT_EQ(result, ERR_END_OF_LIST) << "a file without named streams";

  hOBJECT e = NewEnumerator(plain, true, &result);
  ASSERT_NE(e, nullptr) << result;
  EXPECT_EQ(PropGetDword(e, PROP_STREAM_COUNT), 0u);
  EXPECT_EQ(PtrNext(e), ERR_END_OF_LIST);
  EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_AFTER_LAST);
  ObjClose(e);

  // A missing file: the Win32 error is kept and mapped.
  hOBJECT missing = nullptr;
  ASSERT_EQ(ObjCreate(root(), &missing, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  std::u16string name = U16(PathOf("missing.txt"));
  ASSERT_EQ(PropSetStr(missing, nullptr, PROP_STREAM_FILE_NAME, name.c_str(), 0, CP_UNICODE),
            errOK);
  EXPECT_EQ(ObjCreateDone(missing), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(PropGetDword(missing, PROP_STREAM_LAST_ERROR), 2u);
  ObjClose(missing);

  // An empty file name is no file.
  hOBJECT empty = nullptr;
  ASSERT_EQ(ObjCreate(root(), &empty, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  ASSERT_EQ(PropSetStr(empty, nullptr, PROP_STREAM_FILE_NAME, u"", 0, CP_UNICODE), errOK);
  EXPECT_EQ(ObjCreateDone(empty), ERR_NOT_IMPLEMENTED);
  ObjClose(empty);
}

TEST_P(NavigationTest, AFailedReReadLeavesAnEmptyListOrNothingChanged) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "1"}, {"b", "2"}});
  hOBJECT e = NewEnumerator(file);
  ASSERT_NE(e, nullptr);

  // The query fails (the store cannot list the streams), or its buffer cannot be had: the
  // enumerator stands before an empty list, and no Win32 error is kept.
  struct Failure {
    const char* op;
    tERROR code;
    tERROR result;
  };
  const char* listing =
      GetParam() == hv::kernel::StreamStore::kXattr ? "sys:flistxattr" : "sys:fdopendir";
  for (const Failure& f :
       {Failure{listing, EIO, ERR_READ_FAILED}, Failure{"MemAlloc", ERR_FAILED, ERR_FAILED}}) {
    SCOPED_TRACE(f.op);
    ASSERT_EQ(PtrReset(e), errOK);
    ASSERT_EQ(PtrNext(e), errOK);
    kernel().InjectFault(f.op, 1, f.code);
    EXPECT_EQ(PtrReset(e), f.result);
    EXPECT_EQ(kernel().CallCount(f.op), 1u);
    kernel().ClearFaults();
    EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_BEFORE_FIRST);
    EXPECT_EQ(PropGetDword(e, PROP_STREAM_COUNT), 0u);
    EXPECT_EQ(PropGetDword(e, PROP_STREAM_LAST_ERROR), 0u);
    EXPECT_EQ(PtrNext(e), ERR_END_OF_LIST);
  }

  // The file cannot be opened: its error is kept, and list and position stay as they were.
  ASSERT_EQ(PtrReset(e), errOK);
  ASSERT_EQ(PtrNext(e), errOK);
  std::u16string on = CurrentName(e);
  ASSERT_TRUE(DeleteFileW(U16(file).c_str()));
  EXPECT_EQ(PtrReset(e), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(PropGetDword(e, PROP_STREAM_LAST_ERROR), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_ON_ITEM);
  EXPECT_EQ(PropGetDword(e, PROP_STREAM_COUNT), 2u);
  EXPECT_EQ(CurrentName(e), on);
  ObjClose(e);
}

TEST_P(NavigationTest, NameAndFullNameGiveTheBareNameOnAStreamOnly) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "x", {{"Zone.Identifier", "z"}});
  hOBJECT e = NewEnumerator(file);
  ASSERT_NE(e, nullptr);
  for (tPROPID prop : {PROP_NAME, PROP_FULL_NAME}) {
    char16_t buffer[64] = {};
    tDWORD size = 99;
    EXPECT_EQ(PropGet(e, &size, prop, buffer, sizeof(buffer)), ERR_NOT_INITIALIZED);
    EXPECT_EQ(size, 0u);
  }
  ASSERT_EQ(PtrNext(e), errOK);
  for (tPROPID prop : {PROP_NAME, PROP_FULL_NAME}) {
    char16_t buffer[64] = {};
    tDWORD size = 0;
    EXPECT_EQ(PropGet(e, &size, prop, nullptr, 0), errOK);
    EXPECT_EQ(size, 2 * 16u) << "15 units and the terminator";
    EXPECT_EQ(PropGet(e, &size, prop, buffer, 10), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 32u) << "a short buffer still learns the size";
    ASSERT_EQ(PropGet(e, &size, prop, buffer, sizeof(buffer)), errOK);
    EXPECT_EQ(std::u16string(buffer), u"Zone.Identifier");
  }
  ObjClose(e);
}

TEST_P(NavigationTest, ChangeToFindsAStreamByNameInAnyCase) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "x", {{"Alpha", "1"}, {"beta", "2"}, {"data", "3"}, {"Data", "4"}});
  hOBJECT e = NewEnumerator(file);
  ASSERT_NE(e, nullptr);
  std::vector<std::u16string> order = WalkRest(e);
  ASSERT_EQ(order.size(), 4u);

  struct Case {
    std::u16string target;
    tERROR result;
    std::u16string current;  // after the call; empty: not on a stream
  };
  const Case cases[] = {
      {u"ALPHA", errOK, u"Alpha"},
      {u"beta", errOK, u"beta"},
      {u"data", errOK, u"data"},  // the exact spelling wins over "Data"
      {u"Data", errOK, u"Data"},
      {u"gamma", ERR_OBJECT_NOT_FOUND, u""},
      {u":beta", ERR_OBJECT_NOT_FOUND, u""},  // the name is taken whole
      {U16(file + ":beta"), ERR_OBJECT_NOT_FOUND, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hv::testing::Narrow(c.target));
    hOBJECT target = NewString(c.target);
    EXPECT_EQ(PtrChangeTo(e, target), c.result);
    ObjClose(target);
    if (c.current.empty()) {
      EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_BEFORE_FIRST);
      ASSERT_EQ(PtrNext(e), errOK);
      EXPECT_EQ(CurrentName(e), order[0]) << "the next Next starts from the first stream";
    } else {
      EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_ON_ITEM);
      EXPECT_EQ(CurrentName(e), c.current);
    }
  }

  // Another enumerator names its current stream by its bare name.
  hOBJECT other = NewEnumerator(file);
  ASSERT_NE(other, nullptr);
  hOBJECT beta = NewString(u"beta");
  ASSERT_EQ(PtrChangeTo(other, beta), errOK);
  ObjClose(beta);
  ASSERT_EQ(PtrChangeTo(e, other), errOK);
  EXPECT_EQ(CurrentName(e), u"beta");
  // A target of another kind.
  hOBJECT hash = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &hash, IID_HASH, PID_HASH_MD5, 0), errOK);
  EXPECT_EQ(PtrChangeTo(e, hash), ERR_UNSUPPORTED_INTERFACE);
  ObjClose(hash);
  ObjClose(other);
  ObjClose(e);
}

TEST_P(NavigationTest, ACloneStandsWhereItsOriginalStands) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "x", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  hOBJECT parent = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &parent, IID_STRING, PID_ANY, 0), errOK);
  hOBJECT e = NewEnumerator(file, false, nullptr, parent);
  ASSERT_NE(e, nullptr);
  std::vector<std::u16string> order = WalkRest(e);
  ASSERT_EQ(order.size(), 3u);

  // Before the first stream.
  ASSERT_EQ(PtrReset(e), errOK);
  hOBJECT clone = nullptr;
  ASSERT_EQ(PtrClone(e, &clone), errOK);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(ObjGetParent(clone, 0), parent) << "a sibling of the original";
  EXPECT_EQ(PropGetDword(clone, PROP_OBJPTR_STATE), STATE_BEFORE_FIRST);
  EXPECT_EQ(WalkRest(clone), order);
  ObjClose(clone);

  // On the second stream.
  ASSERT_EQ(PtrNext(e), errOK);
  ASSERT_EQ(PtrNext(e), errOK);
  ASSERT_EQ(PtrClone(e, &clone), errOK);
  EXPECT_EQ(PropGetDword(clone, PROP_OBJPTR_STATE), STATE_ON_ITEM);
  EXPECT_EQ(CurrentName(clone), order[1]);
  EXPECT_EQ(WalkRest(clone), std::vector<std::u16string>{order[2]});
  ObjClose(clone);

  // Past the end.
  WalkRest(e);
  ASSERT_EQ(PtrClone(e, &clone), errOK);
  EXPECT_EQ(PropGetDword(clone, PROP_OBJPTR_STATE), STATE_AFTER_LAST);
  EXPECT_EQ(PtrNext(clone), ERR_END_OF_LIST);
  ObjClose(clone);

  // The stream it stands on is gone from the file: no clone.
  ASSERT_EQ(PtrReset(e), errOK);
  ASSERT_EQ(PtrNext(e), errOK);
  std::u16string path = U16(file) + u":" + order[0];
  ASSERT_TRUE(DeleteFileW(path.c_str()));
  clone = reinterpret_cast<hOBJECT>(1);
  EXPECT_EQ(PtrClone(e, &clone), ERR_END_OF_LIST);
  EXPECT_EQ(clone, nullptr);
  ObjClose(e);
  ObjClose(parent);
}

TEST_P(NavigationTest, ACloneOfAnEnumeratorWithoutStreamsAllowsEmpty) {
  const std::string file = PathOf("plain.txt");
  MakeFile(file);
  hOBJECT e = NewEnumerator(file, true);
  ASSERT_NE(e, nullptr);
  hOBJECT clone = nullptr;
  ASSERT_EQ(PtrClone(e, &clone), errOK);
  EXPECT_EQ(PropGetBool(clone, PROP_STREAM_ALLOW_EMPTY), 1);
  EXPECT_EQ(PropGetDword(clone, PROP_STREAM_COUNT), 0u);
  EXPECT_EQ(PtrNext(clone), ERR_END_OF_LIST);
  ObjClose(clone);
  ObjClose(e);
}

// Whether the file at path could be given a stream name with data (the xattr store of a
// file system with small attribute space may not hold many long names).
bool AddStream(const std::string& path, const std::string& name, const std::string& data) {
  std::unique_ptr<hv::platform::File> stream;
  hv::platform::OpenOptions options;
  options.disposition = hv::platform::Disposition::kOpenAlways;
  options.access = hv::platform::kAccessReadWrite;
  if (hv::platform::File::OpenStream(path, name, options, &stream) != 0) return false;
  return stream->Write(0, data.data(), data.size()) == 0 && stream->Close() == 0;
}

TEST_P(NavigationTest, EveryStreamIsListedWhenTheirRecordsFillTheQueryBufferExactly) {
  // The system's records: the unnamed stream (40 bytes), 74 names of 201 units (440 bytes
  // each, to 32600), and a last name of 65 units (24 + 144 bytes) that ends at the query
  // buffer's last byte. One unit shorter still fits; one unit longer does not fit at all,
  // and the list cannot be read rather than coming back a stream short.
  struct Case {
    size_t last_units;
    tERROR created;
  };
  const std::vector<Case> cases = {{64, errOK}, {65, errOK}, {66, ERR_READ_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE("last name of " + std::to_string(c.last_units) + " units");
    const std::string file = PathOf("f" + std::to_string(c.last_units));
    MakeFile(file, "content");
    std::vector<std::u16string> expected;
    for (int i = 0; i < 75; ++i) {
      // The short name sorts last, and is added last.
      const std::string name = i < 74 ? std::string(200, static_cast<char>('a' + i % 25)) +
                                            static_cast<char>('A' + i / 25)
                                      : std::string(c.last_units, 'z');
      if (!AddStream(file, name, std::to_string(i)))
        GTEST_SKIP() << "this file system holds no 75 streams of this store";
      expected.push_back(U16(name));
    }
    std::vector<std::u16string> listed;
    for (const std::string& name : StreamNames(file)) listed.push_back(U16(name));
    ASSERT_EQ(listed.size(), 75u);
    if (listed.back() != expected.back()) GTEST_SKIP() << "this store lists in another order";

    tERROR result = errOK;
    hOBJECT e = NewEnumerator(file, false, &result);
    EXPECT_EQ(result, c.created);
    if (e == nullptr) continue;
    EXPECT_EQ(PropGetDword(e, PROP_STREAM_COUNT), 75u);
    EXPECT_EQ(WalkRest(e), listed);
    ObjClose(e);
  }
}

TEST_P(NavigationTest, NextBeforeTheListIsReadIsRefused) {
  hOBJECT e = nullptr;
  ASSERT_EQ(ObjCreate(root(), &e, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  EXPECT_EQ(PtrNext(e), ERR_NOT_INITIALIZED);
  EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_NONE);
  hOBJECT target = NewString(u"a");
  EXPECT_EQ(PtrChangeTo(e, target), ERR_NOT_INITIALIZED) << "no list";
  ObjClose(target);
  EXPECT_EQ(PtrStepUp(e), ERR_NOT_SUPPORTED);
  EXPECT_EQ(PtrStepDown(e), ERR_NOT_SUPPORTED);
  ObjClose(e);
}

}  // namespace
}  // namespace hv
