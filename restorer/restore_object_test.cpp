// RestoreObject on real files: round trips with StoreObject through both stream stores, the
// stream loop, names taken from the container, the replace flag, and what is left behind
// when a step fails.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "container/value_names.h"
#include "platform/syscalls.h"
#include "restorer/testing/files.h"
#include "restorer/testing/restorer_test.h"

namespace hv {
namespace {

// Runs RestoreObject on real files in a temporary folder and compares what arrives with facts read
// from the source file. The containers come from StoreObject or are written by hand. Either way
// they are closed and then opened again, so a restore reads what reached the disk. The shared base
// class does this work, and its fixtures vary the stream store, keep the defaults or take the
// stream enumerator away. Two of the failure tests first make a dry run that counts kernel calls,
// then fail one call by its number, so their cases depend on the order of RestoreObject's steps.
const tQWORD& kLastAccess() {
  static const tQWORD time = hv::testing::StableAccessTime();
  return time;
}

using hv::kernel::StreamStore;
using hv::testing::Bytes;
using hv::testing::BytesOf;
using hv::testing::FileFacts;
using hv::testing::NamedProp;
using hv::testing::Pattern;
using hv::testing::SetNamed;
using hv::testing::U16;
using hv::testing::Utf16Value;

// Both values end in nonzero digits, so a time rounded on its way through the container would not
// compare equal. They also differ from each other, so a mix-up of creation and last write time
// would show.
constexpr tQWORD kCreation = 132900000000000009ull;
constexpr tQWORD kLastWrite = 133100000000000555ull;

// Least significant byte first: 0x12345678 becomes 78 56 34 12. RestoreAttributesAndTimes reads
// these four bytes straight into a tDWORD, so the order has to be that of a little-endian host.
Bytes Le32(tDWORD v) { return {tBYTE(v), tBYTE(v >> 8), tBYTE(v >> 16), tBYTE(v >> 24)}; }
Bytes Le64(tQWORD v) {
  Bytes b;
  // Byte i is the value shifted right by 8 * i and cut to its low byte. The result is eight bytes
  // long, the length RestoreAttributesAndTimes asks for when it reads a time.
  for (int i = 0; i < 8; ++i) b.push_back(tBYTE(v >> (8 * i)));
  return b;
}

// The names in a folder, sorted.
std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  // The iterator does not go down into subfolders, so a file written inside one does not change
  // the result. A test that cares about a subfolder has to look into it separately.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename());
  return names;
}

// Keeps the steps the fixtures share. Helpers that return nothing use ASSERT for what they cannot
// go on without. Such a failure leaves the helper but not the test that called it, so the test
// runs on and fails again at its next use of the container.
class RestoreTestBase : public hv::testing::RestorerTest {
 protected:
  // A native file with content, attributes, times, mode 0640 and streams.
  std::string MakeSource(const std::string& name, const Bytes& content,
                         const std::vector<std::pair<std::string, Bytes>>& streams) {
    const std::string path = tmp() + "/" + name;
    EXPECT_TRUE(hv::testing::WriteFile(path, content));
    EXPECT_EQ(::chmod(path.c_str(), 0640), 0);
    for (const auto& s : streams)
      EXPECT_TRUE(hv::testing::WriteStream(path, s.first, s.second)) << s.first;
    // The metadata goes on last, because writing the content moves a file's last write time and
    // would undo the value set here.
    EXPECT_TRUE(hv::testing::SetFileMeta(path, FILE_ATTR_HIDDEN | FILE_ATTR_ARCHIVE, kCreation,
                                         kLastAccess(), kLastWrite));
    return path;
  }

  // Captures the file at path into the container at container_path (closed afterwards).
  void Capture(const std::string& path, const std::string& container_path) {
    hOBJECT source = hv::testing::OpenNative(root(), path, OPEN_EXISTING_ONLY, ACCESS_READ);
    hOBJECT container = hv::testing::NewContainer(root(), container_path);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(StoreObject(source, container), errOK);
    // Both objects are still the caller's to close after StoreObject. The container must be closed
    // here, since Restore opens the same path again.
    ObjClose(container);
    ObjClose(source);
  }

  // Restores the container at container_path to target (null: the stored name). arm, when
  // given, runs just before RestoreObject, after the container was opened.
  tERROR Restore(const std::string& container_path, const std::string* target, tDWORD replace,
                 const std::function<void()>& arm = nullptr) {
    hOBJECT container = hv::testing::OpenContainer(root(), container_path);
    EXPECT_NE(container, nullptr);
    if (container == nullptr) return ERR_UNEXPECTED;
    // The string has to live until RestoreObject returns, because its address is passed. Without a
    // target a null pointer is passed instead of this empty string, and that is what selects the
    // stored name.
    std::u16string name = target != nullptr ? U16(*target) : std::u16string();
    // Opening the container makes kernel calls of its own. The hook runs after them, so a fault
    // number counted from here refers to the calls of RestoreObject itself.
    if (arm) arm();
    tERROR result = RestoreObject(container, target != nullptr ? &name : nullptr, replace);
    ObjClose(container);
    return result;
  }

  // Writes a container by hand: its content and the named values given, in order.
  void MakeContainer(const std::string& container_path, const Bytes& content,
                     const std::vector<std::pair<std::string, Bytes>>& props) {
    hOBJECT container = hv::testing::NewContainer(root(), container_path);
    ASSERT_NE(container, nullptr);
    for (const auto& p : props) EXPECT_EQ(SetNamed(container, p.first, p.second), errOK) << p.first;
    // Empty content is not written at all; the container then holds just its named values.
    if (!content.empty()) {
      EXPECT_EQ(IoSeekWrite(container, nullptr, 0, content.data(), tDWORD(content.size())), errOK);
    }
    EXPECT_EQ(IoFlush(container), errOK);
    ObjClose(container);
  }

  // The name is the same on each call, so a test has one such container at a time. Tests that need
  // several build their own numbered paths.
  std::string container_path() { return tmp() + "/fedcba9876543210.zrq"; }

  // EXPECT rather than ASSERT lets one run report each field that differs. The access time is
  // compared too, so the check holds only as long as reading a file's facts does not move it.
  static void ExpectSameFile(const FileFacts& restored, const FileFacts& original) {
    EXPECT_EQ(restored.content, original.content);
    EXPECT_EQ(restored.attributes, original.attributes);
    EXPECT_EQ(restored.creation, original.creation);
    EXPECT_EQ(restored.last_access, original.last_access);
    EXPECT_EQ(restored.last_write, original.last_write);
    EXPECT_EQ(restored.security, original.security);
    EXPECT_EQ(restored.streams, original.streams);
  }
};

class RestoreObjectTest : public RestoreTestBase,
                          public ::testing::WithParamInterface<StreamStore> {
 protected:
  // Starts from the base class's options and changes the stream store alone, so both runs of a
  // test differ in nothing else.
  hv::kernel::Options KernelOptions() override {
    hv::kernel::Options options = RestoreTestBase::KernelOptions();
    options.streams = GetParam();
    return options;
  }
};

TEST_P(RestoreObjectTest, RestoresEverythingToTheStoredNameAndToAGivenOne) {
  const std::string path =
      MakeSource("letter.odt", Pattern(50000, 3),
                 {{"Zone.Identifier", BytesOf("[ZoneTransfer]\r\nZoneId=3\r\n")},
                  {"thumb", Pattern(900, 4)},
                  {"x", Pattern(1, 5)}});
  FileFacts original;
  ASSERT_TRUE(hv::testing::ReadFacts(path, &original));
  // These checks make sure the source really carries streams, times and a descriptor. Without them
  // a source that lost its metadata would match an equally bare restored file, and the test would
  // pass without proving anything.
  ASSERT_EQ(original.streams.size(), 3u);
  ASSERT_EQ(original.last_write, kLastWrite);
  ASSERT_EQ(original.security.size() >= 24, true);
  Capture(path, container_path());
  // The restore below goes to the stored name with replace 0, so a source left in place would end
  // it with ERR_ALREADY_EXISTS.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  // The depot store keeps streams in a folder beside the file, which does not go away with the
  // file. Left there, the old streams could be taken for restored ones.
  if (GetParam() == StreamStore::kDepot)
    std::filesystem::remove_all(tmp() + "/.letter.odt.streams");

  // Drops the lines the capture has traced, so that the comparison below sees the restore's lines
  // alone.
  kernel().TakeTrace();
  ASSERT_EQ(Restore(container_path(), nullptr, 0), errOK);
  const std::string security_size = std::to_string(original.security.size());
  EXPECT_EQ(TraceWithLevels(),
            (std::vector<std::string>{"500 hv\tEnter HVRestorer::RestoreObject",
                                      "400 hv\trestore security errOK, size " + security_size,
                                      "500 hv\tLeave HVRestorer::RestoreObject res = errOK"}));
  FileFacts restored;
  ASSERT_TRUE(hv::testing::ReadFacts(path, &restored));
  ExpectSameFile(restored, original);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits. RestoreObject has no step for the mode itself: the 0640
  // set by MakeSource arrives with the security descriptor.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A second restore from the same container shows that the first one did not use it up, and that
  // a given target wins over the stored name.
  const std::string elsewhere = tmp() + "/copy of letter.odt";
  ASSERT_EQ(Restore(container_path(), &elsewhere, 0), errOK);
  FileFacts copy;
  ASSERT_TRUE(hv::testing::ReadFacts(elsewhere, &copy));
  ExpectSameFile(copy, original);
}

TEST_P(RestoreObjectTest, AnExistingFileIsReplacedOnlyWithTheReplaceFlag) {
  const std::string path =
      MakeSource("doc.txt", BytesOf("stored content"), {{"s", BytesOf("stored stream")}});
  Capture(path, container_path());
  const std::string target = tmp() + "/present.txt";
  ASSERT_TRUE(hv::testing::WriteFile(target, BytesOf("precious")));
  // The target gets a stream that the container does not have. After the refused restore it must
  // still be there; after the replacing one it must be gone, since the stream maps are compared
  // whole.
  ASSERT_TRUE(hv::testing::WriteStream(target, "mine", BytesOf("my stream")));
  FileFacts before;
  ASSERT_TRUE(hv::testing::ReadFacts(target, &before));

  EXPECT_EQ(Restore(container_path(), &target, 0), ERR_ALREADY_EXISTS);
  FileFacts after;
  ASSERT_TRUE(hv::testing::ReadFacts(target, &after));
  ExpectSameFile(after, before);

  EXPECT_EQ(Restore(container_path(), &target, 1), errOK);
  FileFacts replaced, original;
  ASSERT_TRUE(hv::testing::ReadFacts(target, &replaced));
  ASSERT_TRUE(hv::testing::ReadFacts(path, &original));
  ExpectSameFile(replaced, original);
}

TEST_P(RestoreObjectTest, StreamsAreRestoredUpToTheFirstMissingNameProperty) {
  // A stream that fails does not end the streams; the first index without a name does.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Bytes>> props;
    std::map<std::string, Bytes> streams;
  };
  // A property ending in "n" holds a stream's name, the one without it the data. In the first case
  // index 2 has no name, so the loop stops there and s3 is never reached. In the second, index 1
  // has a name but no data, which gives an empty s1, and the loop goes on to s2. In the third,
  // index 0 already lacks its name, so the orphaned data is ignored.
  const Case cases[] = {
      {"indices 0, 1 and 3",
       {{"cNP_HV_SAVED_STREAM0", BytesOf("zero")},
        {"cNP_HV_SAVED_STREAM0n", Utf16Value(u"s0")},
        {"cNP_HV_SAVED_STREAM1", BytesOf("one")},
        {"cNP_HV_SAVED_STREAM1n", Utf16Value(u"s1")},
        {"cNP_HV_SAVED_STREAM3", BytesOf("three")},
        {"cNP_HV_SAVED_STREAM3n", Utf16Value(u"s3")}},
       {{"s0", BytesOf("zero")}, {"s1", BytesOf("one")}}},
      {"a name without its data",
       {{"cNP_HV_SAVED_STREAM0", BytesOf("zero")},
        {"cNP_HV_SAVED_STREAM0n", Utf16Value(u"s0")},
        {"cNP_HV_SAVED_STREAM1n", Utf16Value(u"s1")},
        {"cNP_HV_SAVED_STREAM2", BytesOf("two")},
        {"cNP_HV_SAVED_STREAM2n", Utf16Value(u"s2")}},
       {{"s0", BytesOf("zero")}, {"s1", {}}, {"s2", BytesOf("two")}}},
      {"data without its name", {{"cNP_HV_SAVED_STREAM0", BytesOf("orphan")}}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cpath = tmp() + "/c" + std::to_string(n) + ".zrq";
    // The number is raised here, after the container's path has used it, so container and target
    // of a case share it. Each case needs a new target because the restore runs with replace 0.
    const std::string target = tmp() + "/t" + std::to_string(n++);
    MakeContainer(cpath, BytesOf("body"), c.props);
    EXPECT_EQ(Restore(cpath, &target, 0), errOK);
    FileFacts facts;
    ASSERT_TRUE(hv::testing::ReadFacts(target, &facts));
    EXPECT_EQ(facts.content, BytesOf("body"));
    EXPECT_EQ(facts.streams, c.streams);
  }
}

TEST_P(RestoreObjectTest, StreamNamesFromTheContainerMustBeStreamNames) {
  // Each bad name is passed by: the good streams before and behind it are restored, and
  // nothing is written beside the restored file. The folder "t.txt:a" and the file "t.txt:x" are
  // where a name with '/' or ':' would lead if it were taken as it stands.
  const std::string target = tmp() + "/t.txt";
  // The folder has to exist for the test to mean anything. If "a/b" were accepted, the path would
  // be "t.txt:a/b", and without the folder that open would fail and hide the mistake.
  ASSERT_TRUE(std::filesystem::create_directory(target + ":a"));
  ASSERT_TRUE(hv::testing::WriteFile(target + ":x", BytesOf("bystander")));
  // The surrogate stands alone and so is not valid UTF-16, and the empty name checks that a stream
  // without a name is refused. The others hold a '/' or a ':', or are the folder names "." and
  // "..".
  const std::u16string bad_names[] = {u"a/b",    u"x:y", u"..", u".", u"", u"bad\xD800surrogate",
                                      u"x:$DATA"};
  int n = 0;
  for (const std::u16string& bad : bad_names) {
    SCOPED_TRACE(n);
    const std::string cpath = tmp() + "/bad" + std::to_string(n++) + ".zrq";
    MakeContainer(cpath, BytesOf("body"),
                  {{"cNP_HV_SAVED_STREAM0", BytesOf("good")},
                   {"cNP_HV_SAVED_STREAM0n", Utf16Value(u"good")},
                   {"cNP_HV_SAVED_STREAM1", BytesOf("evil")},
                   {"cNP_HV_SAVED_STREAM1n", Utf16Value(bad)},
                   {"cNP_HV_SAVED_STREAM2", BytesOf("later")},
                   {"cNP_HV_SAVED_STREAM2n", Utf16Value(u"later")}});
    const std::set<std::string> before = Listing(tmp());
    // The target is the same for each name, hence the replace flag. The result stays errOK because
    // a refused stream name does not fail the restore.
    EXPECT_EQ(Restore(cpath, &target, 1), errOK);
    FileFacts facts;
    ASSERT_TRUE(hv::testing::ReadFacts(target, &facts));
    EXPECT_EQ(facts.streams, (std::map<std::string, Bytes>{{"good", BytesOf("good")},
                                                           {"later", BytesOf("later")}}));
    std::set<std::string> after = Listing(tmp());
    // The target and its depot folder are not there before the first round, so they are taken out
    // of both sets. Erasing a name that is absent does nothing, which lets the same lines serve
    // both stream stores.
    after.erase("t.txt");
    after.erase(".t.txt.streams");
    std::set<std::string> expected = before;
    expected.erase("t.txt");
    expected.erase(".t.txt.streams");
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(std::filesystem::is_empty(target + ":a"));
    FileFacts bystander;
    ASSERT_TRUE(hv::testing::ReadFacts(target + ":x", &bystander));
    // Taken as it stands, "x:y" would lead to "t.txt:x:y", which is stream y of the bystander
    // file. A folder listing would not show that, so its streams are checked here.
    EXPECT_TRUE(bystander.streams.empty());
    EXPECT_EQ(bystander.content, BytesOf("bystander"));
  }
}

INSTANTIATE_TEST_SUITE_P(BothStreamStores, RestoreObjectTest,
                         ::testing::Values(StreamStore::kXattr, StreamStore::kDepot),
                         [](const ::testing::TestParamInfo<StreamStore>& info) {
                           // The returned text becomes part of the test's name, so it must be
                           // unique for each value and contain only letters, digits and
                           // underscores.
                           return info.param == StreamStore::kXattr ? "xattr" : "depot";
                         });

// Has no parameter and keeps the base class's kernel options, so the call numbers used for faults
// need to fit one stream store only.
class RestoreObjectFailureTest : public RestoreTestBase {};

TEST_F(RestoreObjectFailureTest, WithoutATargetNothingIsCreated) {
  const std::string missing_folder = tmp() + "/no/such/folder/f";
  MakeContainer(container_path(), BytesOf("x"),
                {{cNP_HV_FILE_ATTRIBUTES, Le32(FILE_ATTR_ARCHIVE)}});
  const std::set<std::string> before = Listing(tmp());
  // The container holds attributes but no full name, so with a null target RestoreObject fails
  // before the new file's IO is opened.
  EXPECT_TRUE(HV_FAILED(Restore(container_path(), nullptr, 0))) << "no stored full name";
  EXPECT_TRUE(HV_FAILED(Restore(container_path(), &missing_folder, 1)));
  EXPECT_EQ(Listing(tmp()), before);

  hOBJECT not_a_container = hv::testing::NewMemoryIo(root(), {});
  std::u16string name = U16(tmp() + "/y");
  kernel().TakeTrace();
  EXPECT_EQ(RestoreObject(nullptr, &name, 0), ERR_INVALID_PARAMETER);
  EXPECT_EQ(RestoreObject(not_a_container, &name, 0), ERR_INVALID_PARAMETER);
  // Both calls are refused by the parameter checks, which come before the Enter line is traced, so
  // not even that line may appear.
  EXPECT_TRUE(TraceWithLevels().empty());
  EXPECT_FALSE(hv::testing::Exists(tmp() + "/y"));
  ObjClose(not_a_container);
}

TEST_F(RestoreObjectFailureTest, AContainerWithoutMetadataRestoresWithTheDefaults) {
  MakeContainer(container_path(), Pattern(5000, 8), {});
  const std::string target = tmp() + "/plain";
  kernel().TakeTrace();
  EXPECT_EQ(Restore(container_path(), &target, 0), errOK);
  EXPECT_EQ(TraceWithLevels(),
            (std::vector<std::string>{"500 hv\tEnter HVRestorer::RestoreObject",
                                      "500 hv\tLeave HVRestorer::RestoreObject res = errOK"}))
      << "no security line without a stored descriptor";
  FileFacts facts;
  ASSERT_TRUE(hv::testing::ReadFacts(target, &facts));
  EXPECT_EQ(facts.content, Pattern(5000, 8));
  EXPECT_EQ(facts.attributes, FILE_ATTR_NORMAL);
  EXPECT_TRUE(facts.streams.empty());
}

// A descriptor that cannot be looked up is no descriptor that is missing: the file is not
// kept without the owner and mode it was stored with.
TEST_F(RestoreObjectFailureTest, AFailedCopyOrSecurityDescriptorLeavesNoFile) {
  const std::string path = MakeSource("f.bin", Pattern(40000, 2), {{"s", BytesOf("stream")}});
  Capture(path, container_path());
  // A dry run counts the calls, so that the last PropSet (the security descriptor) can be failed.
  const std::string probe = tmp() + "/probe";
  ASSERT_EQ(Restore(container_path(), &probe, 0, [this] { kernel().ClearFaults(); }), errOK);
  const uint64_t prop_sets = kernel().CallCount("PropSet");
  // Attributes go through PropSetDword and are counted apart. The fourth PropSet is therefore the
  // descriptor's, and its number can be used as the last one below.
  ASSERT_EQ(prop_sets, 4u) << "three times and the security descriptor";
  // The last two reads of the container's records are the descriptor's, for its lookup and
  // for its value.
  const uint64_t reads = kernel().CallCount("ListGetData");
  // Keeps reads - 1 at 1 or more, so that it names a real call and cannot wrap around.
  ASSERT_GE(reads, 2u);

  struct Case {
    const char* op;
    uint64_t nth;
  };
  // Both SeekWrite faults must hit the content, because a failed stream write would leave the
  // result at errOK. Read number reads - 1 is the lookup of the descriptor: its ERR_BAD_MODE is
  // neither ERR_NOT_FOUND nor ERR_END_OF_LIST, so it must count as a failure and not as a
  // descriptor that was never stored.
  const Case cases[] = {{"SeekWrite", 1},      {"SeekWrite", 2},       {"SetSize", 1},
                        {"Flush", 1},          {"PropSet", prop_sets}, {"ListGetData", reads - 1},
                        {"ListGetData", reads}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " #" + std::to_string(c.nth));
    const std::string target = tmp() + "/fail" + std::to_string(n++);
    EXPECT_EQ(Restore(container_path(), &target, 0,
                      [&] {
                        kernel().TakeTrace();
                        kernel().InjectFault(c.op, c.nth, ERR_BAD_MODE);
                      }),
              ERR_BAD_MODE);
    kernel().ClearFaults();
    EXPECT_FALSE(hv::testing::Exists(target)) << "the partly restored file is removed";
    // n was already raised when the target was named, so n - 1 is this case's number: for "/fail0"
    // n is now 1.
    EXPECT_FALSE(hv::testing::Exists(tmp() + "/.fail" + std::to_string(n - 1) + ".streams"));
    std::vector<std::string> trace = TraceWithLevels();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "500 hv\tLeave HVRestorer::RestoreObject res = ERR_BAD_MODE");
  }
}

TEST_F(RestoreObjectFailureTest, FailedAttributesTimesOrStreamsKeepTheFile) {
  const std::string path = MakeSource("k.bin", Pattern(3000, 6), {{"s", BytesOf("stream")}});
  FileFacts original;
  ASSERT_TRUE(hv::testing::ReadFacts(path, &original));
  Capture(path, container_path());
  // A dry run counts the writes and flushes: the last of each are the stream's.
  const std::string probe = tmp() + "/probe";
  ASSERT_EQ(Restore(container_path(), &probe, 0, [this] { kernel().ClearFaults(); }), errOK);
  const uint64_t writes = kernel().CallCount("SeekWrite");
  const uint64_t flushes = kernel().CallCount("Flush");
  struct Case {
    const char* what;
    const char* op;
    uint64_t nth;
    bool attributes, times, streams;  // what still arrives
  };
  // RestoreAttributesAndTimes stops at its first failing set. Failed attributes therefore cost the
  // times as well, while a failed creation time leaves the attributes in place and costs the two
  // later times. The streams arrive in both cases, because RestoreObject goes on whatever that
  // function returns.
  const Case cases[] = {
      // PropSetDword: the open mode, the access mode, then the attributes.
      {"attributes", "PropSetDword", 3, false, false, true},
      // PropSet: the creation time first.
      {"creation time", "PropSet", 1, true, false, true},
      // ObjCreate: the new file's IO, then the stream enumerator.
      {"stream enumerator", "ObjCreate", 2, true, true, false},
      {"stream data", "SeekWrite", writes, true, true, false},
      {"stream flush", "Flush", flushes, true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = tmp() + "/keep" + std::to_string(n++);
    EXPECT_EQ(Restore(container_path(), &target, 0,
                      [&] { kernel().InjectFault(c.op, c.nth, ERR_BAD_MODE); }),
              errOK);
    kernel().ClearFaults();
    FileFacts facts;
    ASSERT_TRUE(hv::testing::ReadFacts(target, &facts));
    EXPECT_EQ(facts.content, original.content);
    EXPECT_EQ(facts.security, original.security)
        << "the security descriptor is applied all the same";
    // Equality is compared with the expected flag, so a value marked as lost must really differ
    // from the original. The last write time can stand for the times here, because it is set after
    // the creation time.
    EXPECT_EQ(facts.attributes == original.attributes, c.attributes);
    EXPECT_EQ(facts.last_write == original.last_write, c.times);
    EXPECT_EQ(facts.streams == original.streams, c.streams);
    if (!c.streams) {
      EXPECT_TRUE(facts.streams.empty()) << "no stream holds other bytes than were saved";
    }
  }
}

TEST_F(RestoreObjectFailureTest, ANameTakenWhileTheFileIsBuiltIsLeftAlone) {
  // While the content is copied, another file takes the target's name. The new file is
  // built away from the name and given it only when whole, and never over a file that is
  // there: the restore fails at its end, the newcomer is left alone, and nothing of the
  // restore stays behind (whether the copy completed or failed).
  const std::string path = MakeSource("orig", Pattern(40000, 1), {});
  Capture(path, container_path());
  // ticks is at least 1 when it is compared, so 0 never matches and the copy completes. With 2 the
  // second progress message returns an error and the copy fails.
  for (int fail_tick : {0, 2}) {
    SCOPED_TRACE(fail_tick == 0 ? "copy completes" : "copy fails");
    const std::string folder = tmp() + "/into" + std::to_string(fail_tick);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string target = folder + "/target";
    hOBJECT container = hv::testing::OpenContainer(root(), container_path());
    ASSERT_NE(container, nullptr);
    int ticks = 0;
    // The callback refers to variables of this loop pass, so the container it is subscribed to is
    // closed before the pass ends.
    kernel().Subscribe(msgcls_PROCESSING, container, [&](const hv::kernel::Message&) {
      if (++ticks == 1) {
        EXPECT_FALSE(hv::testing::Exists(target)) << "no partial file at the name";
        EXPECT_TRUE(hv::testing::WriteFile(target, BytesOf("newcomer")));
      }
      return ticks == fail_tick ? ERR_BAD_MODE : errOK;
    });
    std::u16string name = U16(target);
    // When the copy completes, the error comes from closing the new file, which finds the name
    // taken. When the copy fails, its own error is kept, since RestoreObject takes over the close
    // result only after a success.
    EXPECT_EQ(RestoreObject(container, &name, 0),
              fail_tick == 0 ? ERR_ALREADY_EXISTS : ERR_BAD_MODE);
    ObjClose(container);

    FileFacts newcomer;
    ASSERT_TRUE(hv::testing::ReadFacts(target, &newcomer));
    EXPECT_EQ(newcomer.content, BytesOf("newcomer"));
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      ++entries;
      EXPECT_EQ(e.path().filename(), "target");
    }
    EXPECT_EQ(entries, 1u);
  }
}

// The permission check an unprivileged owner meets (the tests run with privilege, which
// skips it): extended attributes of a regular file need its owner write bit.
int UnprivilegedFsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  struct stat st;
  // If fstat fails, the real call below runs and reports its own error.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    errno = EACCES;
    return -1;
  }
  return ::fsetxattr(fd, name, value, size, flags);
}

TEST_F(RestoreObjectFailureTest, AReadOnlyFileGetsItsTimesAndStreamsBeforeItBecomesReadOnly) {
  const std::string path = MakeSource("ro.txt", BytesOf("read me"), {{"note", BytesOf("a note")}});
  // The facts are read after this call, so the comparison uses whatever times the file really has
  // now.
  ASSERT_TRUE(hv::testing::SetFileMeta(path, FILE_ATTR_READONLY | FILE_ATTR_ARCHIVE, 0, 0, 0));
  FileFacts original;
  ASSERT_TRUE(hv::testing::ReadFacts(path, &original));
  ASSERT_EQ(original.attributes & FILE_ATTR_READONLY, FILE_ATTR_READONLY);
  Capture(path, container_path());

  const std::string target = tmp() + "/ro restored.txt";
  // The replacement is put in after the source was built and captured, so the restore alone meets
  // the permission check.
  hv::platform::syscalls().fsetxattr = UnprivilegedFsetxattr;
  tERROR result = Restore(container_path(), &target, 0);
  // Put back before the first check that could end the test, so that neither ReadFacts below nor a
  // later test runs with the replacement.
  hv::platform::ResetSyscalls();
  EXPECT_EQ(result, errOK);
  FileFacts restored;
  ASSERT_TRUE(hv::testing::ReadFacts(target, &restored));
  // This comparison is what catches a read-only bit set too early. The stream "note" would then be
  // refused with EACCES, but a lost stream leaves the result at errOK.
  ExpectSameFile(restored, original);
}

// Without a stream enumerator (ntdll absent at load) a file is restored without its streams.
class RestoreObjectWithoutStreamsTest : public RestoreTestBase {
 protected:
  bool WithStreams() override { return false; }
};

TEST_F(RestoreObjectWithoutStreamsTest, TheFileIsRestoredWithoutItsStreams) {
  MakeContainer(container_path(), BytesOf("body"),
                {{cNP_HV_FILE_ATTRIBUTES, Le32(FILE_ATTR_ARCHIVE)},
                 {cNP_HV_FILE_LAST_WRITE_TIME, Le64(kLastWrite)},
                 {"cNP_HV_SAVED_STREAM0", BytesOf("zero")},
                 {"cNP_HV_SAVED_STREAM0n", Utf16Value(u"s0")}});
  const std::string target = tmp() + "/nostreams";
  // Creating the enumerator fails for stream 0, which counts as a failed stream and not as the
  // end. The loop goes on to index 1, finds no name there and stops, and the result is not
  // affected.
  EXPECT_EQ(Restore(container_path(), &target, 0), errOK);
  FileFacts facts;
  ASSERT_TRUE(hv::testing::ReadFacts(target, &facts));
  EXPECT_EQ(facts.content, BytesOf("body"));
  EXPECT_EQ(facts.attributes, FILE_ATTR_ARCHIVE);
  EXPECT_EQ(facts.last_write, kLastWrite);
  EXPECT_TRUE(facts.streams.empty());
}

}  // namespace
}  // namespace hv
