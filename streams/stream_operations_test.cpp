// The stream operations over real files: CreateIO, Copy, Delete and Rename, including the
// names they refuse and the move fallbacks, driven by failing platform calls.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "host/module_state.h"
#include "kernel/testing/test_interface.h"
#include "platform/win32.h"
#include "streams/stream_objptr.h"
#include "streams/stream_objptr_internal.h"
#include "streams/testing/stream_fixture.h"

namespace hv {
namespace {

using hv::kernel::FaultMode;
using hv::kernel::StreamStore;
using hv::testing::StoreTest;
using hv::testing::StreamList;
using hv::testing::StreamTest;
using hv::testing::U16;

// Runs the operations against real files for the store given as the test parameter. Its helpers
// put an enumerator on a named stream and take a snapshot of the folder, so a test can show that
// nothing was created beside the file.
class OperationsTest : public StoreTest {
 protected:
  // An enumerator over path standing on stream name.
  hOBJECT EnumeratorOn(const std::string& path, const std::u16string& name) {
    hOBJECT e = NewEnumerator(path);
    if (e == nullptr) return nullptr;
    hOBJECT target = NewString(name);
    tERROR result = PtrChangeTo(e, target);
    ObjClose(target);
    // ASSERT_EQ cannot be used in a function that returns a value, so a missing stream is recorded
    // as a failure and the enumerator is still handed back for the caller to close.
    EXPECT_EQ(result, errOK) << "no stream " << hv::testing::Narrow(name);
    return e;
  }

  // The entries of the test's folder (names only).
  std::set<std::string> FolderEntries() {
    std::set<std::string> names;
    // The iterator does not descend into subfolders, which is enough to catch stray files next to
    // the test file.
    for (const auto& entry : std::filesystem::directory_iterator(tmp()))
      names.insert(entry.path().filename().string());
    return names;
  }
};
// The parameter is a StreamStore; tests that depend on how the store works, such as
// RenameWhoseSourceStaysWarns, ask for it with GetParam().
HV_BOTH_STORES(OperationsTest);

// Opens the same stream "s" by both spellings and follows the IO through its parent, full name,
// mark and data. It also shows that the mark keeps an enumerator from listing streams of a stream.
TEST_P(OperationsTest, CreateIOOpensTheNamedStreamWithOrWithoutAColon) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "1"}});
  hOBJECT e = NewEnumerator(file);
  ASSERT_NE(e, nullptr);

  // A made-up non-null handle, so that the check below proves CreateIO clears the output even when
  // it fails.
  hOBJECT io = reinterpret_cast<hOBJECT>(1);
  EXPECT_EQ(PtrCreateIO(e, &io, nullptr, ACCESS_READ, OPEN_EXISTING_ONLY), ERR_NOT_INITIALIZED)
      << "no name and no current stream";
  EXPECT_EQ(io, nullptr);

  for (const std::u16string& name : {std::u16string(u"s"), std::u16string(u":s")}) {
    SCOPED_TRACE(hv::testing::Narrow(name));
    hOBJECT text = NewString(name);
    // OPEN_CREATE_ALWAYS lets the second round reopen the stream that the first one made.
    ASSERT_EQ(PtrCreateIO(e, &io, text, ACCESS_READ_WRITE, OPEN_CREATE_ALWAYS), errOK);
    ObjClose(text);
    EXPECT_EQ(ObjGetParent(io, 0), e);
    char full[512] = {};
    tDWORD size = 0;
    ASSERT_EQ(PropGetStr(io, &size, PROP_FULL_NAME, full, sizeof(full), CP_NARROW), errOK);
    EXPECT_EQ(std::string(full), file + ":s");
    EXPECT_GE(PropIsPresent(io, PropIsStream()), 0);
    EXPECT_EQ(PropGetBool(io, PropIsStream()), 1);
    ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "hello", 5), errOK);

    // An IO on a stream is never taken as a file whose streams are listed.
    EXPECT_EQ(kernel().Probe(io, IID_OBJPTR, PID_NTFS_STREAM_ENUM), ERR_NOT_MATCHED);
    hOBJECT over = nullptr;
    // Creation itself succeeds over a stream IO; it just does not take the parent as base. With
    // neither a base IO nor a file name, ObjCreateDone below must fail.
    ASSERT_EQ(ObjCreate(io, &over, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
    // Starts as a non-null value, so a null afterwards must have come from the property.
    hOBJECT base = reinterpret_cast<hOBJECT>(1);
    ASSERT_EQ(PropGet(over, &size, PROP_BASE_IO, &base, sizeof(base)), errOK);
    EXPECT_EQ(base, nullptr);
    EXPECT_LT(ObjCreateDone(over), 0);
    ObjClose(over);
    ObjClose(io);
  }
  StreamList list = ReadStreams(file);
  // The lists are compared as maps because the order of streams depends on the store.
  EXPECT_EQ((std::map<std::string, std::string>(list.begin(), list.end())),
            (std::map<std::string, std::string>{{"a", "1"}, {"s", "hello"}}));
  ObjClose(e);
}

// Each refused name must yield ERR_INVALID_PARAMETER and a null handle, and leave both the folder
// and the stream list as they were. OPEN_CREATE_ALWAYS is used so that a name slipping through
// would leave a visible trace.
TEST_P(OperationsTest, CreateIORefusesNamesThatReachBeyondTheFile) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "1"}});
  const std::set<std::string> entries = FolderEntries();
  hOBJECT e = NewEnumerator(file);
  ASSERT_NE(e, nullptr);
  // The names cover separators, a second colon, a stream type suffix, a name that is empty with
  // and without its colon, a dot name, and one of 256 units, one more than NTFS allows in a stream
  // name.
  const std::u16string refused[] = {
      u"a/b", u"../../escape", u"x:y", u"s:$DATA", u":", u"", u"..", std::u16string(256, u'n'),
  };
  for (const std::u16string& name : refused) {
    SCOPED_TRACE(hv::testing::Narrow(name));
    hOBJECT text = NewString(name);
    hOBJECT io = reinterpret_cast<hOBJECT>(1);
    EXPECT_EQ(PtrCreateIO(e, &io, text, ACCESS_WRITE, OPEN_CREATE_ALWAYS), ERR_INVALID_PARAMETER);
    EXPECT_EQ(io, nullptr);
    ObjClose(text);
  }
  hOBJECT io = nullptr;
  // The enumerator itself stands in for a name, being a valid object of the wrong kind.
  EXPECT_EQ(PtrCreateIO(e, &io, e, ACCESS_WRITE, OPEN_CREATE_ALWAYS), ERR_UNSUPPORTED_INTERFACE)
      << "a name is a string object";
  EXPECT_EQ(FolderEntries(), entries);
  EXPECT_EQ(StreamNames(file), std::vector<std::string>{"a"});
  ObjClose(e);

  // Before it has a file, a name leads nowhere.
  hOBJECT bare = nullptr;
  // ObjCreateDone is left out on purpose: the enumerator has no file yet, so a well-formed name
  // still has nothing to attach to.
  ASSERT_EQ(ObjCreate(root(), &bare, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  hOBJECT text = NewString(u"s");
  EXPECT_EQ(PtrCreateIO(bare, &io, text, ACCESS_WRITE, OPEN_CREATE_ALWAYS), ERR_NOT_INITIALIZED);
  ObjClose(text);
  ObjClose(bare);
  EXPECT_EQ(FolderEntries(), entries);
}

// Builds file names that contain colons and checks that listing, attributes, opening, writing and
// deleting reach the right file. A neighbour with its own stream "n" would give a wrong split
// away.
TEST_P(OperationsTest, FilesWithColonsInTheirPathKeepTheirOwnStreams) {
  // Each file has a neighbour where a split at the wrong colon would lead.
  ASSERT_EQ(mkdir(PathOf("a:b").c_str(), 0700), 0);
  const struct {
    std::string file, neighbour;
  } cases[] = {{"a:b/f.txt", "a"}, {"c:d.txt", "c"}, {"x:", "x"}, {"y::$DATA", "y:"}};
  // Splitting "a:b/f.txt" at its first colon would lead to "a", and dropping "::$DATA"-like
  // endings would turn "y::$DATA" into "y:", so each neighbour must keep its stream unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = PathOf(c.file);
    MakeFile(file, "content", {{"s", "1"}});
    MakeFile(PathOf(c.neighbour), "neighbour", {{"n", "2"}});
    hOBJECT e = NewEnumerator(file);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WalkRest(e), std::vector<std::u16string>{u"s"});
    // WalkRest has run to the end of the list, so the enumerator goes back to the start before
    // stepping onto "s" again.
    ASSERT_EQ(PtrReset(e), errOK);
    ASSERT_EQ(PtrNext(e), errOK);
    // 0xFFFFFFFF is INVALID_FILE_ATTRIBUTES, the value Win32 gives when a path cannot be resolved.
    EXPECT_NE(PropGetDword(e, PROP_ATTRIBUTES), 0xFFFFFFFFu);
    hOBJECT io = nullptr;
    ASSERT_EQ(PtrCreateIO(e, &io, nullptr, ACCESS_READ, OPEN_EXISTING_ONLY), errOK);
    EXPECT_EQ(IoData(io), "1");
    ObjClose(io);
    hOBJECT text = NewString(u"t");
    ASSERT_EQ(PtrCreateIO(e, &io, text, ACCESS_WRITE, OPEN_CREATE_ALWAYS), errOK);
    ObjClose(text);
    ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "22", 2), errOK);
    ObjClose(io);
    // Creating "t" by name did not move the enumerator, so this removes "s" and leaves the new
    // stream alone.
    ASSERT_EQ(PtrDelete(e), errOK);
    EXPECT_EQ(ReadStreams(file), (StreamList{{"t", "22"}}));
    EXPECT_EQ(ReadStreams(PathOf(c.neighbour)), (StreamList{{"n", "2"}}));
    ObjClose(e);
  }
}

TEST_P(OperationsTest, CopyToAnIoReplacesItsData) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"s", "abc"}, {"empty", ""}});
  const std::string other = PathOf("other.txt");
  MakeFile(other, "a much longer old content");
  hOBJECT io = OpenNative(root(), other, OPEN_EXISTING_ONLY, ACCESS_READ_WRITE);
  ASSERT_NE(io, nullptr);

  // The empty stream is the case where the copy moves no bytes, so the target ends up empty just
  // because it was emptied first. Both copies pass replace as 0 and still overwrite the IO.
  for (const auto& [stream, data] :
       {std::pair<std::u16string, std::string>{u"s", "abc"}, {u"empty", ""}}) {
    SCOPED_TRACE(hv::testing::Narrow(stream));
    hOBJECT e = EnumeratorOn(file, stream);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(PtrCopy(e, io, 0), errOK);
    EXPECT_EQ(IoData(io), data);
    EXPECT_EQ(CurrentName(e), stream);
    ObjClose(e);
  }
  ObjClose(io);
}

// Copies the same source to several names with one enumerator. After each step, refused or not, it
// must still stand on "a" with a count that matches the file.
TEST_P(OperationsTest, CopyToAStreamNameAddsItAndStaysOnTheSource) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "AAA"}, {"b", "B"}});
  hOBJECT e = EnumeratorOn(file, u"a");
  ASSERT_NE(e, nullptr);

  struct Step {
    std::u16string target;
    tBOOL replace;
    tERROR result;
    std::map<std::string, std::string> streams;  // afterwards
  };
  // The steps build on each other: "t" from the first stays in the later expectations, and "b"
  // keeps its old data when replace is 0 but gets "AAA" when it is 1. The last one shows that a
  // leading colon is not part of the name.
  const Step steps[] = {
      {u"t", 0, errOK, {{"a", "AAA"}, {"b", "B"}, {"t", "AAA"}}},
      {u"b", 0, ERR_ALREADY_EXISTS, {{"a", "AAA"}, {"b", "B"}, {"t", "AAA"}}},  // open mode 2
      {u"b", 1, errOK, {{"a", "AAA"}, {"b", "AAA"}, {"t", "AAA"}}},             // open mode 7
      {u":u", 0, errOK, {{"a", "AAA"}, {"b", "AAA"}, {"t", "AAA"}, {"u", "AAA"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(hv::testing::Narrow(step.target));
    hOBJECT target = NewString(step.target);
    EXPECT_EQ(PtrCopy(e, target, step.replace), step.result);
    ObjClose(target);
    StreamList list = ReadStreams(file);
    EXPECT_EQ((std::map<std::string, std::string>(list.begin(), list.end())), step.streams);
    EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_ON_ITEM);
    EXPECT_EQ(CurrentName(e), u"a");
    EXPECT_EQ(size_t{PropGetDword(e, PROP_STREAM_COUNT)}, step.streams.size());
  }
  ObjClose(e);
}

// Walks through names a copy must refuse and compares stream data and folder afterwards. Rename
// gets the same names, because it goes on to the file functions when its copy fails and must not
// be led outside the file there.
TEST_P(OperationsTest, CopyRefusesDestinationsOutsideTheFileAndOntoItself) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "AAA"}});
  const std::set<std::string> entries = FolderEntries();
  hOBJECT e = EnumeratorOn(file, u"a");
  ASSERT_NE(e, nullptr);
  struct Refused {
    std::u16string target;
    tBOOL replace;
  };
  const Refused refused[] = {
      {u"x/y", 0},
      {u"..\\x", 0},
      {u"/abs", 1},
      {u"x:y", 0},
      {u"", 0},
      {u"..", 1},
      // The current stream itself would be emptied before it is read.
      {u"a", 1},
      {u":a", 0},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(hv::testing::Narrow(r.target));
    hOBJECT target = NewString(r.target);
    EXPECT_EQ(PtrCopy(e, target, r.replace), ERR_INVALID_PARAMETER);
    // For "a" onto itself the copy is refused, but the path is valid, so Rename goes on to
    // MoveFileExW with equal source and target. That succeeds and leaves the stream as it was.
    EXPECT_EQ(PtrRename(e, target, r.replace), r.target == u"a" || r.target == u":a"
                                                   ? errOK  // moved onto itself: nothing moves
                                                   : ERR_INVALID_PARAMETER);
    ObjClose(target);
    EXPECT_EQ(ReadStreams(file), (StreamList{{"a", "AAA"}}));
    hOBJECT a = NewString(u"a");
    // A move by the file functions leaves the enumerator before its first stream, so it has to be
    // put back on "a" for the next round.
    ASSERT_EQ(PtrChangeTo(e, a), errOK);
    ObjClose(a);
  }
  EXPECT_EQ(PtrCopy(e, e, 1), ERR_INVALID_PARAMETER) << "itself as the destination ObjPtr";
  hOBJECT hash = nullptr;
  // A hash object is neither an IO, an ObjPtr nor a string, and so reaches the default branch of
  // Copy.
  ASSERT_EQ(ObjCreateQuick(root(), &hash, IID_HASH, PID_HASH_MD5, 0), errOK);
  EXPECT_EQ(PtrCopy(e, hash, 0), ERR_UNSUPPORTED_INTERFACE);
  ObjClose(hash);
  EXPECT_EQ(FolderEntries(), entries);
  EXPECT_EQ(ReadStreams(file), (StreamList{{"a", "AAA"}}));

  // Before the first stream the three operations must report the missing current stream, even
  // though the target name is fine.
  ASSERT_EQ(PtrReset(e), errOK);
  hOBJECT t = NewString(u"t");
  EXPECT_EQ(PtrCopy(e, t, 0), ERR_NOT_INITIALIZED) << "no current stream";
  EXPECT_EQ(PtrRename(e, t, 0), ERR_NOT_INITIALIZED);
  EXPECT_EQ(PtrDelete(e), ERR_NOT_INITIALIZED);
  ObjClose(t);
  ObjClose(e);
}

// An ObjPtr as destination stands for the stream it is on: "d" of the other file is written, while
// the source's own name "a" does not appear there.
TEST_P(OperationsTest, CopyToAnotherEnumeratorWritesItsCurrentStream) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "AAA"}});
  const std::string other = PathOf("g.txt");
  MakeFile(other, "other", {{"d", "old"}});
  hOBJECT source = EnumeratorOn(file, u"a");
  hOBJECT destination = EnumeratorOn(other, u"d");
  ASSERT_NE(source, nullptr);
  ASSERT_NE(destination, nullptr);
  // With replace 0 the destination is opened as a new stream, and "d" already exists, so the copy
  // ends before the old data is emptied.
  EXPECT_EQ(PtrCopy(source, destination, 0), ERR_ALREADY_EXISTS);
  EXPECT_EQ(ReadStreams(other), (StreamList{{"d", "old"}}));
  ASSERT_EQ(PtrCopy(source, destination, 1), errOK);
  EXPECT_EQ(ReadStreams(other), (StreamList{{"d", "AAA"}}));
  EXPECT_EQ(CurrentName(source), u"a");
  EXPECT_EQ(ReadStreams(file), (StreamList{{"a", "AAA"}}));
  ObjClose(destination);
  ObjClose(source);
}

// Linux keeps names that differ only in letter case apart: after a change the enumerator
// must come back to the very stream it stood on, so that what follows touches that one.
TEST_P(OperationsTest, RepositioningKeepsTheExactStream) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"Data", "upper"}, {"data", "lower"}});
  hOBJECT e = EnumeratorOn(file, u"data");
  ASSERT_NE(e, nullptr);
  hOBJECT t = NewString(u"t");
  // The copy reads the list again, so the enumerator must find its place by name. A match that
  // ignored case could stop at "Data".
  ASSERT_EQ(PtrCopy(e, t, 0), errOK);
  ObjClose(t);
  EXPECT_EQ(CurrentName(e), u"data");
  hOBJECT clone = nullptr;
  ASSERT_EQ(PtrClone(e, &clone), errOK);
  EXPECT_EQ(CurrentName(clone), u"data");
  ObjClose(clone);
  // Deleting shows which stream was really current: "upper" must survive, and "t" holds the
  // "lower" copied from the one removed.
  ASSERT_EQ(PtrDelete(e), errOK);
  StreamList list = ReadStreams(file);
  EXPECT_EQ((std::map<std::string, std::string>(list.begin(), list.end())),
            (std::map<std::string, std::string>{{"Data", "upper"}, {"t", "lower"}}));
  ObjClose(e);
}

// Deletes the middle stream, then the last one, then one that is already gone, and checks
// position, count and remaining names.
TEST_P(OperationsTest, DeleteMovesOnToTheFollowingStream) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  // The order is asked of the store instead of assumed, since \"following\" depends on how it
  // lists the streams.
  std::vector<std::string> order = StreamNames(file);
  ASSERT_EQ(order.size(), 3u);
  hOBJECT e = EnumeratorOn(file, U16(order[1]));
  ASSERT_NE(e, nullptr);

  ASSERT_EQ(PtrDelete(e), errOK);
  EXPECT_EQ(CurrentName(e), U16(order[2]));
  EXPECT_EQ(PropGetDword(e, PROP_STREAM_COUNT), 2u);
  EXPECT_EQ(StreamNames(file), (std::vector<std::string>{order[0], order[2]}));

  ASSERT_EQ(PtrDelete(e), errOK) << "the last stream";
  EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_AFTER_LAST);
  EXPECT_EQ(PtrNext(e), ERR_END_OF_LIST);
  EXPECT_EQ(StreamNames(file), (std::vector<std::string>{order[0]}));

  // A stream removed behind the enumerator's back: the Win32 error, nothing moves.
  ASSERT_EQ(PtrReset(e), errOK);
  ASSERT_EQ(PtrNext(e), errOK);
  // This goes through the platform directly, so the enumerator's list still has a record for the
  // removed stream.
  ASSERT_TRUE(DeleteFileW(U16(file + ":" + order[0]).c_str()));
  EXPECT_EQ(PtrDelete(e), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(PropGetDword(e, PROP_STREAM_LAST_ERROR), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CurrentName(e), U16(order[0]));
  ObjClose(e);
}

// The path must outgrow the buffer it is built in: a cut-off path would name another stream or
// none, and \"b\" must be what is left.
TEST_P(OperationsTest, DeleteBuildsPathsLongerThanItsWorkingBuffer) {
  const std::string file = PathOf(std::string(150, 'f'));
  MakeFile(file, "content", {{"stream-with-a-long-name", "1"}, {"b", "2"}});
  // The 25 units are the colon, the 23 characters of the stream name and the terminator. The file
  // name alone has at least 150 units, so the path takes at least 350 bytes.
  ASSERT_GT(2 * (file.size() + 25), 200u);
  hOBJECT e = EnumeratorOn(file, u"stream-with-a-long-name");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(PtrDelete(e), errOK);
  EXPECT_EQ(StreamNames(file), std::vector<std::string>{"b"});
  ObjClose(e);
}

TEST_P(OperationsTest, RenameCopiesThenDeletesTheSource) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "AAA"}, {"b", "B"}});
  // Both stores list a before b: the depot by name, extended attributes in the order they
  // were made. The copy's z comes after both either way.
  ASSERT_EQ(StreamNames(file), (std::vector<std::string>{"a", "b"}));
  // Starting on \"a\", with \"b\" next and the new \"z\" behind it, tells the three possible end
  // positions apart.
  hOBJECT e = EnumeratorOn(file, u"a");
  ASSERT_NE(e, nullptr);
  hOBJECT z = NewString(u"z");
  ASSERT_EQ(PtrRename(e, z, 0), errOK);
  ObjClose(z);
  StreamList list = ReadStreams(file);
  EXPECT_EQ((std::map<std::string, std::string>(list.begin(), list.end())),
            (std::map<std::string, std::string>{{"b", "B"}, {"z", "AAA"}}));
  // On the stream that followed the moved one, not on the copy nor past the end.
  EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_ON_ITEM);
  EXPECT_EQ(CurrentName(e), u"b");
  ObjClose(e);
}

TEST_P(OperationsTest, RenameWhoseSourceStaysWarns) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "AAA"}});
  hOBJECT e = EnumeratorOn(file, u"a");
  ASSERT_NE(e, nullptr);
  // The stores remove a stream through different system calls, so the fault has to be placed on
  // the one in use.
  const char* removal = GetParam() == StreamStore::kDepot ? "sys:unlinkat" : "sys:fremovexattr";
  // The first removal fails with EACCES. The copy has succeeded by then, so both streams must
  // remain and the result is a warning instead of a failure.
  kernel().InjectFault(removal, 1, EACCES);
  hOBJECT z = NewString(u"z");
  EXPECT_EQ(PtrRename(e, z, 0), WARN_SOURCE_NOT_DELETED);
  ObjClose(z);
  // A count of one shows that the failed removal is not tried again by the file functions.
  EXPECT_EQ(kernel().CallCount(removal), 1u);
  StreamList list = ReadStreams(file);
  EXPECT_EQ((std::map<std::string, std::string>(list.begin(), list.end())),
            (std::map<std::string, std::string>{{"a", "AAA"}, {"z", "AAA"}}));
  EXPECT_EQ(CurrentName(e), u"a");
  ObjClose(e);
}

// The move fallbacks, in the depot store, whose stream moves are renames of files.
class FallbackTest : public StreamTest {
 protected:
  StreamStore Store() override { return StreamStore::kDepot; }
};

// One fault to inject: the operation by name, which of its calls fails, the error to give, and
// whether it fails once or goes on failing.
struct Fault {
  const char* op;
  uint64_t nth;
  tERROR code;
  FaultMode mode;
};

// One scenario for Rename: whether \"z\" exists beforehand, the faults that block the earlier
// ways, and the expected result, streams and trace line.
struct FallbackCase {
  const char* label;
  tBOOL replace;
  bool destination_exists;
  std::vector<Fault> faults;
  tERROR result;
  std::map<std::string, std::string> streams;  // afterwards
  const char* trace;                           // the failure line, or null
};

// Knocks out the ways to move a stream one after another, so that each case is decided by the next
// one in MoveWithFallbacks. The first enumerator position is on \"a\" in each case, and the target
// is \"z\".
TEST_F(FallbackTest, RenameFallsBackThroughTheFileFunctions) {
  // The first ObjCreate within Rename is the one for the copy's destination IO, so the copy fails
  // before \"z\" is made or emptied.
  const Fault copy_fails{"ObjCreate", 1, ERR_FAILED, FaultMode::kOnce};
  const Fault first_move_fails{"sys:renameat2", 1, EIO, FaultMode::kOnce};
  // A lasting fault stops both MoveFileExW and MoveFileW, which leaves CopyFileW; the single fault
  // above stops just MoveFileExW.
  const Fault moves_fail{"sys:renameat2", 1, EIO, FaultMode::kPersistent};
  const Fault source_stays{"sys:unlinkat", 1, EACCES, FaultMode::kOnce};
  const FallbackCase cases[] = {
      {"MoveFileExW", 0, false, {copy_fails}, errOK, {{"k", "K"}, {"z", "AAA"}}, nullptr},
      {"MoveFileW",
       0,
       false,
       {copy_fails, first_move_fails},
       errOK,
       {{"k", "K"}, {"z", "AAA"}},
       nullptr},
      {"CopyFileW", 0, false, {copy_fails, moves_fail}, errOK, {{"k", "K"}, {"z", "AAA"}}, nullptr},
      {"CopyFileW with a source that stays",
       0,
       false,
       {copy_fails, moves_fail, source_stays},
       errOK,
       {{"a", "AAA"}, {"k", "K"}, {"z", "AAA"}},
       nullptr},
      {"MoveFileW after deleting the destination",
       1,
       true,
       {copy_fails, first_move_fails},
       errOK,
       {{"k", "K"}, {"z", "AAA"}},
       nullptr},
      {"every fallback fails",
       0,
       true,
       {},
       ERR_UNEXPECTED,
       {{"a", "AAA"}, {"k", "K"}, {"z", "OLD"}},
       "CopyFile returns error 80"},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = PathOf("f.txt");
    StreamList streams = {{"a", "AAA"}, {"k", "K"}};
    if (c.destination_exists) streams.emplace_back("z", "OLD");
    MakeFile(file, "content", streams);
    hOBJECT e = NewEnumerator(file);
    ASSERT_NE(e, nullptr);
    hOBJECT a = NewString(u"a");
    ASSERT_EQ(PtrChangeTo(e, a), errOK);
    ObjClose(a);
    hOBJECT z = NewString(u"z");
    // Drops the lines traced while the enumerator was set up, so those collected later belong to
    // Rename.
    kernel().TakeTrace();
    for (const Fault& f : c.faults) kernel().InjectFault(f.op, f.nth, f.code, f.mode);
    EXPECT_EQ(PtrRename(e, z, c.replace), c.result);
    // Faults must be off before the file is read and cleaned up, since a lasting one would disturb
    // those calls as well.
    kernel().ClearFaults();
    ObjClose(z);

    StreamList list = ReadStreams(file);
    EXPECT_EQ((std::map<std::string, std::string>(list.begin(), list.end())), c.streams);
    std::vector<hv::kernel::TraceLine> lines = kernel().TakeTrace();
    std::vector<std::string> failures;
    for (const auto& line : lines)
      if (line.obj == e && line.level == 300) failures.push_back(line.text);
    if (c.trace != nullptr) {
      EXPECT_EQ(failures, std::vector<std::string>{c.trace});
      // The last case needs no fault: \"z\" exists and replace is 0, so the copy and the moves are
      // refused in turn. Error 80 in the trace is ERROR_FILE_EXISTS, kept from CopyFileW.
      EXPECT_EQ(PropGetDword(e, PROP_STREAM_LAST_ERROR), ERROR_FILE_EXISTS);
      EXPECT_EQ(CurrentName(e), u"a") << "the source stream stays current";
    } else {
      EXPECT_TRUE(failures.empty());
      // Moved by the file functions: before the first stream of the list read again.
      EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_BEFORE_FIRST);
      EXPECT_EQ(size_t{PropGetDword(e, PROP_STREAM_COUNT)}, c.streams.size());
      ASSERT_EQ(PtrNext(e), errOK);
      // The map is sorted and the depot lists by name, so its first key is the first stream. That
      // is \"k\" once \"a\" is gone, but \"a\" where the source stayed.
      EXPECT_EQ(CurrentName(e), U16(c.streams.begin()->first));
    }
    ObjClose(e);
    // The cases share one file name, so the file is removed to keep streams from leaking into the
    // next case.
    ASSERT_TRUE(DeleteFileW(U16(file).c_str()));
  }
}

// An IO for CopyStreamData: it keeps its data in the test and records its calls. Its size can
// be reported larger than what it delivers.
struct RecordedIo {
  std::string data;
  tQWORD reported = 0;  // GetSize answers this when not 0
  std::vector<std::pair<tQWORD, tDWORD>> reads, writes;
  int set_sizes = 0;
};
// Keyed by handle, because the table routines receive nothing else to find their data by.
std::map<hOBJECT, RecordedIo> g_recorded;

tERROR RecordedRead(hOBJECT io, tDWORD* out, tQWORD pos, void* buffer, tDWORD size) {
  RecordedIo& r = g_recorded[io];
  r.reads.emplace_back(pos, size);
  // The position is tested first, since the subtraction would wrap around for a read past the end.
  tDWORD n =
      pos >= r.data.size() ? 0 : static_cast<tDWORD>(std::min<tQWORD>(size, r.data.size() - pos));
  if (n != 0) std::memcpy(buffer, r.data.data() + pos, n);
  if (out != nullptr) *out = n;
  // A short read carries data together with WARN_EOF, so the copy loop is also tested with a
  // warning that is not a failure.
  return n < size ? WARN_EOF : errOK;
}
tERROR RecordedWrite(hOBJECT io, tDWORD* out, tQWORD pos, const void* buffer, tDWORD size) {
  RecordedIo& r = g_recorded[io];
  r.writes.emplace_back(pos, size);
  // Grows the data up to the end of the write, so a gap before pos would show up as zero bytes in
  // the comparison.
  if (r.data.size() < pos + size) r.data.resize(pos + size);
  std::memcpy(r.data.data() + pos, buffer, size);
  if (out != nullptr) *out = size;
  return errOK;
}
tERROR RecordedGetSize(hOBJECT io, tQWORD* out, tDWORD) {
  RecordedIo& r = g_recorded[io];
  *out = r.reported != 0 ? r.reported : r.data.size();
  return errOK;
}
tERROR RecordedSetSize(hOBJECT io, tQWORD size) {
  RecordedIo& r = g_recorded[io];
  ++r.set_sizes;
  r.data.resize(size);
  return errOK;
}
tERROR RecordedFlush(hOBJECT) { return errOK; }
// The entries follow the slot order of IoTable: read, write, get size, set size, flush. The count
// 5 given at registration must match them.
const IoTable kRecordedIoTable = {RecordedRead, RecordedWrite, RecordedGetSize, RecordedSetSize,
                                  RecordedFlush};
constexpr tPID kRecordedIoPid = 0x7E570001;

class CopyDataTest : public StreamTest {
 protected:
  StreamStore Store() override { return StreamStore::kDepot; }  // streams of any size
  void SetUp() override {
    StreamTest::SetUp();
    // Handle values may come up again in a later test, so old recordings are dropped before and
    // after each one.
    g_recorded.clear();
    ASSERT_EQ(hv::testing::RegisterTestInterface(root(), IID_IO, kRecordedIoPid, nullptr, nullptr,
                                                 0, 0, &kRecordedIoTable, 5),
              errOK);
  }
  void TearDown() override {
    g_recorded.clear();
    StreamTest::TearDown();
  }
  hOBJECT NewRecordedIo(const std::string& data, tQWORD reported = 0) {
    hOBJECT io = nullptr;
    EXPECT_EQ(ObjCreateQuick(root(), &io, IID_IO, kRecordedIoPid, 0), errOK);
    // The entry can be made just after creation, when the handle is known, and must exist before
    // the first call that needs its data.
    g_recorded[io] = RecordedIo{data, reported, {}, {}, 0};
    return io;
  }
};

TEST_F(CopyDataTest, CopiesInPiecesOf4096Bytes) {
  // One byte more than a piece forces a second round that transfers a single byte.
  std::string data(4097, '\0');
  // The pattern repeats every 26 bytes, which does not divide 4096: byte 4096 is 'o' while byte 0
  // is 'a', so a piece written at the wrong place is noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"big", data}});
  hOBJECT e = NewEnumerator(file);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(PtrNext(e), errOK);

  hOBJECT destination = NewRecordedIo("stale bytes");
  ASSERT_EQ(PtrCopy(e, destination, 0), errOK);
  const RecordedIo& r = g_recorded[destination];
  // At least one, not exactly one, because Copy empties a given IO and CopyStreamData does so
  // again.
  EXPECT_GE(r.set_sizes, 1) << "emptied first";
  EXPECT_EQ(r.writes, (std::vector<std::pair<tQWORD, tDWORD>>{{0, 4096}, {4096, 1}}));
  EXPECT_EQ(r.data, data);

  // And into another stream of the file, through the file system.
  hOBJECT copy = NewString(u"copy");
  ASSERT_EQ(PtrCopy(e, copy, 0), errOK);
  ObjClose(copy);
  StreamList list = ReadStreams(file);
  EXPECT_EQ((std::map<std::string, std::string>(list.begin(), list.end())),
            (std::map<std::string, std::string>{{"big", data}, {"copy", data}}));
  ObjClose(destination);
  ObjClose(e);
}

TEST_F(CopyDataTest, ASourceEndingBeforeItsSizeFailsTheCopy) {
  // The source claims 10 bytes but has 4. The first read asks for 10 and gets 4, the second asks
  // for 6 at position 4 and gets none, which must end the loop instead of repeating it.
  hOBJECT source = NewRecordedIo("four", 10);
  hOBJECT destination = NewRecordedIo("");
  EXPECT_EQ(streams::CopyStreamData(destination, source), ERR_FAILED);
  EXPECT_EQ(g_recorded[destination].data, "four") << "what it gave was written";
  EXPECT_EQ(g_recorded[source].reads.size(), 2u) << "the second read gave nothing: stop";

  // An empty source leaves the destination empty and reads nothing.
  hOBJECT empty = NewRecordedIo("");
  hOBJECT full = NewRecordedIo("old");
  // The size 0 is noticed after the destination was emptied and before a buffer is allocated, so
  // \"old\" disappears without a single read.
  EXPECT_EQ(streams::CopyStreamData(full, empty), errOK);
  EXPECT_EQ(g_recorded[full].data, "");
  EXPECT_TRUE(g_recorded[empty].reads.empty());
  for (hOBJECT io : {source, destination, empty, full}) ObjClose(io);
}

}  // namespace
}  // namespace hv
