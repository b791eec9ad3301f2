// StoreObject on real files and on IOs kept in memory: what lands in the container, in which
// order, the stream limits, the refusals and the failures that stop a capture.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "container/posio_sp.h"
#include "container/value_names.h"
#include "platform/syscalls.h"
#include "restorer/testing/files.h"
#include "restorer/testing/restorer_test.h"

namespace hv {
namespace {

// The function-local static fixes the time at the first call, so the value MakeSource sets and the
// value the test expects are the same one.
const tQWORD& kLastAccess() {
  static const tQWORD time = hv::testing::StableAccessTime();
  return time;
}

using hv::kernel::StreamStore;
using hv::testing::Bytes;
using hv::testing::BytesOf;
using hv::testing::FileFacts;
using hv::testing::MemoryIo;
using hv::testing::NamedProp;
using hv::testing::NamedProps;
using hv::testing::NewMemoryIo;
using hv::testing::Pattern;
using hv::testing::SetText;
using hv::testing::U16;
using hv::testing::Utf16Value;

// The low digits, 1 here and 4567 below, would change if a time were rounded to microseconds or
// seconds anywhere on the way, so plain equality proves full precision.
constexpr tQWORD kCreation = 133000000000000001ull;  // 100 ns steps on purpose
constexpr tQWORD kLastWrite = 133200000000004567ull;

// Shifting out byte after byte makes the expected value independent of the machine's byte order:
// Le32(0x0102) gives 02 01 00 00.
Bytes Le32(tDWORD v) { return {tBYTE(v), tBYTE(v >> 8), tBYTE(v >> 16), tBYTE(v >> 24)}; }
Bytes Le64(tQWORD v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(tBYTE(v >> (8 * i)));
  return b;
}

// Drops the values but keeps order and duplicates, so one comparison checks which properties exist
// and in which sequence they were written.
std::vector<std::string> Names(const std::vector<std::pair<std::string, Bytes>>& props) {
  std::vector<std::string> names;
  for (const auto& p : props) names.push_back(p.first);
  return names;
}

// The stream name a name property holds: UTF-16LE with a NUL unit, as ASCII.
std::string StreamNameOf(const Bytes& value) {
  std::string name;
  // The bound needs a whole pair, so an odd last byte is ignored and an empty value gives an empty
  // name. Only the low byte of a unit is kept, which is enough for the ASCII names used here: 61
  // 00 62 00 00 00 gives "ab".
  for (size_t i = 0; i + 1 < value.size(); i += 2) {
    if (value[i] == 0 && value[i + 1] == 0) break;
    name.push_back(static_cast<char>(value[i]));
  }
  return name;
}

// Each test of this fixture runs once per stream store. The parameter reaches the kernel through
// KernelOptions, and the tests then share MakeSource to build the file and Capture to store it,
// reopening the container by path to look at the result.
class StoreObjectTest : public hv::testing::RestorerTest,
                        public ::testing::WithParamInterface<StreamStore> {
 protected:
  // Starts from the base fixture's options and changes just the store, so the runs differ in
  // nothing but where named streams are kept.
  hv::kernel::Options KernelOptions() override {
    hv::kernel::Options options = RestorerTest::KernelOptions();
    options.streams = GetParam();
    return options;
  }

  // A native file with content, attributes, times, a distinctive mode and the given streams.
  std::string MakeSource(const std::string& name, const Bytes& content,
                         const std::vector<std::pair<std::string, Bytes>>& streams) {
    const std::string path = tmp() + "/" + name;
    EXPECT_TRUE(hv::testing::WriteFile(path, content));
    EXPECT_EQ(::chmod(path.c_str(), 0640), 0);
    for (const auto& s : streams)
      EXPECT_TRUE(hv::testing::WriteStream(path, s.first, s.second)) << s.first;
    // Metadata is set last, because writing content moves a file's modification time and would
    // replace the times given here.
    EXPECT_TRUE(hv::testing::SetFileMeta(path, FILE_ATTR_HIDDEN | FILE_ATTR_ARCHIVE, kCreation,
                                         kLastAccess(), kLastWrite));
    return path;
  }

  // Captures the native file at path into a new container at container_path, which is
  // flushed and closed; returns StoreObject's result.
  tERROR Capture(const std::string& path, const std::string& container_path) {
    hOBJECT source = hv::testing::OpenNative(root(), path, OPEN_EXISTING_ONLY, ACCESS_READ);
    EXPECT_NE(source, nullptr);
    hOBJECT container = hv::testing::NewContainer(root(), container_path);
    EXPECT_NE(container, nullptr);
    // ASSERT macros cannot be used in a function that returns a value, so the null case is
    // reported by the EXPECT lines above and left by hand, before StoreObject and the closes.
    if (source == nullptr || container == nullptr) return ERR_UNEXPECTED;
    tERROR result = StoreObject(source, container);
    // The tests open this container again by its path, so the records have to reach the file; a
    // failed flush is reported here rather than as a puzzling mismatch later.
    EXPECT_EQ(IoFlush(container), errOK);
    ObjClose(container);
    ObjClose(source);
    return result;
  }

  std::string container_path() { return tmp() + "/0123456789abcdef.zrq"; }
};

// Captures a native file with three streams, then reads everything back through a newly opened
// container: first the trace, then the order of the named values, then each value and the content.
TEST_P(StoreObjectTest, CapturesNameMetadataStreamsAndContentInOrder) {
  const Bytes content = Pattern(40000, 7);
  const std::vector<std::pair<std::string, Bytes>> streams = {
      {"Zone.Identifier", BytesOf("[ZoneTransfer]\r\nZoneId=3\r\n")},
      {"alpha", Pattern(700, 1)},
      {"beta", Pattern(1, 2)},
  };
  const std::string path = MakeSource("report.doc", content, streams);
  FileFacts original;
  // The facts are taken before the capture and serve as the reference for security, attributes and
  // streams, including the descriptor size that appears in the trace.
  ASSERT_TRUE(hv::testing::ReadFacts(path, &original));

  ASSERT_EQ(Capture(path, container_path()), errOK);
  std::vector<std::string> trace = TraceWithLevels();
  const std::string security_size = std::to_string(original.security.size());
  // The leading number is the trace level: 500 for kTraceEnterLeave and 400 for kTraceInfo. Saved
  // streams leave no line of their own; only one above the size limit is traced.
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "500 hv\tEnter HVRestorer::StoreObject",
                       "500 hv\tsecurity size = " + security_size + ", 0x0 (loc err 0x0)",
                       "400 hv\tstore security, size " + security_size + ", errOK",
                       "500 hv\tLeave HVRestorer::StoreObject res = errOK"}));

  hOBJECT container = hv::testing::OpenContainer(root(), container_path());
  ASSERT_NE(container, nullptr);
  auto props = NamedProps(container);
  // The order is that of StoreObject's writes. For each stream the data comes before the name,
  // because StoreCurrentStream stores the name only once the data is in.
  std::vector<std::string> expected_names = {cNP_HV_FULLNAME,
                                             cNP_HV_FILE_ATTRIBUTES,
                                             cNP_HV_FILE_CREATION_TIME,
                                             cNP_HV_FILE_LAST_ACCESS_TIME,
                                             cNP_HV_FILE_LAST_WRITE_TIME,
                                             cNP_HV_FILE_SECURITY,
                                             "cNP_HV_SAVED_STREAM0",
                                             "cNP_HV_SAVED_STREAM0n",
                                             "cNP_HV_SAVED_STREAM1",
                                             "cNP_HV_SAVED_STREAM1n",
                                             "cNP_HV_SAVED_STREAM2",
                                             "cNP_HV_SAVED_STREAM2n"};
  EXPECT_EQ(Names(props), expected_names);

  EXPECT_EQ(NamedProp(container, cNP_HV_FULLNAME), Utf16Value(U16(path)));
  EXPECT_EQ(NamedProp(container, cNP_HV_FILE_ATTRIBUTES), Le32(original.attributes));
  // Guards the comparison above: had the two flags never reached the file, both sides would still
  // agree without them.
  EXPECT_EQ(original.attributes & (FILE_ATTR_HIDDEN | FILE_ATTR_ARCHIVE),
            FILE_ATTR_HIDDEN | FILE_ATTR_ARCHIVE);
  EXPECT_EQ(NamedProp(container, cNP_HV_FILE_CREATION_TIME), Le64(kCreation));
  EXPECT_EQ(NamedProp(container, cNP_HV_FILE_LAST_ACCESS_TIME), Le64(kLastAccess()));
  EXPECT_EQ(NamedProp(container, cNP_HV_FILE_LAST_WRITE_TIME), Le64(kLastWrite));
  EXPECT_EQ(NamedProp(container, cNP_HV_FILE_SECURITY),
            Bytes(original.security.begin(), original.security.end()));
  // Which stream gets which index depends on the store's listing order, so data and name are
  // joined by index and compared as a map from stream name to bytes.
  std::map<std::string, Bytes> saved;
  for (int i = 0; i < 3; ++i) {
    const std::string index = std::to_string(i);
    saved[StreamNameOf(NamedProp(container, cNP_HV_SAVED_STREAM + index + "n"))] =
        NamedProp(container, cNP_HV_SAVED_STREAM + index);
  }
  EXPECT_EQ(saved, original.streams);
  // The equality would also hold if the file had lost streams before its facts were read; three is
  // the number MakeSource wrote.
  EXPECT_EQ(saved.size(), 3u);
  EXPECT_EQ(hv::testing::IoContent(container), content);
  ObjClose(container);
}

// An index advances only when both halves of a stream were stored. The two blocks show what
// follows when the name fails after the data was written: with no further stream the data stays
// behind, with another one it is overwritten.
TEST_P(StoreObjectTest, AStreamWhoseNameCannotBeStoredGivesUpItsIndex) {
  // The container keeps its records in a host data list. Before the streams come the name,
  // the attributes, three times and the security descriptor; the eighth addition is the
  // name of the first stream listed.
  {
    SCOPED_TRACE("no stream follows: its data stays without a name");
    const std::string path = MakeSource("one.txt", BytesOf("x"), {{"only", BytesOf("1111")}});
    // Additions 1 to 6 are the fixed values, 7 is the stream's data and 8 its name.
    // StoreCurrentStream therefore fails at its last step, and since StoreStreams never changes
    // the capture, the result is still errOK.
    kernel().InjectFault("ListAdd", 8, ERR_BAD_MODE);
    EXPECT_EQ(Capture(path, tmp() + "/one.zrq"), errOK);
    kernel().ClearFaults();
    hOBJECT container = hv::testing::OpenContainer(root(), tmp() + "/one.zrq");
    ASSERT_NE(container, nullptr);
    // Nothing takes back the data that went in before the name failed, so it is found alone.
    EXPECT_EQ(NamedProp(container, "cNP_HV_SAVED_STREAM0"), BytesOf("1111"));
    EXPECT_TRUE(NamedProp(container, "cNP_HV_SAVED_STREAM0n").empty());
    ObjClose(container);
  }
  {
    SCOPED_TRACE("the next stream takes the index");
    const std::string path = MakeSource("two.txt", BytesOf("x"),
                                        {{"first", BytesOf("1111")}, {"second", BytesOf("22")}});
    FileFacts original;
    ASSERT_TRUE(hv::testing::ReadFacts(path, &original));
    // The same fault hits the stream listed first. The index stays 0, so the second stream writes
    // its data over the first one's and then adds its name.
    kernel().InjectFault("ListAdd", 8, ERR_BAD_MODE);
    EXPECT_EQ(Capture(path, tmp() + "/two.zrq"), errOK);
    kernel().ClearFaults();
    hOBJECT container = hv::testing::OpenContainer(root(), tmp() + "/two.zrq");
    ASSERT_NE(container, nullptr);
    // Either stream may be listed first, so the name found in the container decides which bytes
    // are expected.
    const std::string name = StreamNameOf(NamedProp(container, "cNP_HV_SAVED_STREAM0n"));
    // This has to be an ASSERT: the subscript below would insert an empty entry for an unknown
    // name and compare against that.
    ASSERT_EQ(original.streams.count(name), 1u) << name;
    EXPECT_EQ(NamedProp(container, "cNP_HV_SAVED_STREAM0"), original.streams[name]);
    // Two streams were tried but only one was completed, so index 1 is never used.
    EXPECT_TRUE(NamedProp(container, "cNP_HV_SAVED_STREAM1").empty());
    EXPECT_TRUE(NamedProp(container, "cNP_HV_SAVED_STREAM1n").empty());
    ObjClose(container);
  }
}

// Streams kept as files of the depot: they can hold 1 MiB (extended attributes hold at most
// 64 KiB), and their reads can be cut short.
class StoreDepotStreamTest : public StoreObjectTest {};

// The limit is inclusive, since StoreCurrentStream skips only sizes greater than kMaxSavedStream:
// 0x100000 bytes are saved, 0x100001 are not. An empty stream is left out without a trace line.
TEST_P(StoreDepotStreamTest, StreamsAreSavedUpToOneMebibyteAndNeverEmpty) {
  // The depot lists streams by name: the saved indices follow that order.
  const std::string path = MakeSource("big.bin", Pattern(10, 1),
                                      {{"a_exact", Pattern(0x100000, 3)},
                                       {"b_over", Pattern(0x100001, 4)},
                                       {"c_empty", {}},
                                       {"d_small", Pattern(5, 5)}});
  ASSERT_EQ(Capture(path, container_path()), errOK);
  std::vector<std::string> trace = TraceWithLevels();
  // 1048577 is 0x100001, the size of b_over. The line is searched for, as the trace also holds the
  // Enter, security and Leave lines.
  EXPECT_NE(std::find(trace.begin(), trace.end(), "400 hv\tStream of size 1048577>1Mb, skipped"),
            trace.end());

  hOBJECT container = hv::testing::OpenContainer(root(), container_path());
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(StreamNameOf(NamedProp(container, "cNP_HV_SAVED_STREAM0n")), "a_exact");
  EXPECT_EQ(NamedProp(container, "cNP_HV_SAVED_STREAM0"), Pattern(0x100000, 3));
  EXPECT_EQ(StreamNameOf(NamedProp(container, "cNP_HV_SAVED_STREAM1n")), "d_small")
      << "neither the skipped nor the empty stream uses up an index";
  EXPECT_EQ(NamedProp(container, "cNP_HV_SAVED_STREAM1"), Pattern(5, 5));
  // Of the four streams two were saved, under indices 0 and 1, so nothing may stand under 2.
  EXPECT_TRUE(NamedProp(container, "cNP_HV_SAVED_STREAM2n").empty());
  EXPECT_TRUE(NamedProp(container, "cNP_HV_SAVED_STREAM2").empty());
  ObjClose(container);
}

// The parameter's name becomes part of the test name, so a failure tells which store it came from.
INSTANTIATE_TEST_SUITE_P(BothStreamStores, StoreObjectTest,
                         ::testing::Values(StreamStore::kXattr, StreamStore::kDepot),
                         [](const ::testing::TestParamInfo<StreamStore>& info) {
                           return info.param == StreamStore::kXattr ? "xattr" : "depot";
                         });
// A stream file that ends after 2500 of its 5000 bytes when it is read.
ssize_t ShortStreamPread(int fd, void* buf, size_t count, off_t offset) {
  struct stat st;
  // The size singles out the stream file: the 100-byte main file goes straight to the real pread.
  // A test that uses this hook must give the stream exactly 5000 bytes and avoid that size
  // elsewhere.
  if (::fstat(fd, &st) == 0 && st.st_size == 5000) {
    if (offset >= 2500) return 0;
    // A read of 4096 bytes at offset 0 is cut to 2500, and one at offset 2500 has already returned
    // 0 above, which reads as end of file. The offset is below 2500 here, so the difference is
    // positive.
    count = std::min<size_t>(count, static_cast<size_t>(2500 - offset));
  }
  return ::pread(fd, buf, count, offset);
}

// The size reported for the stream is 5000 but only 2500 bytes arrive. StoreCurrentStream zeroes
// its block before reading and stores the full reported size, so the missing half must come back
// as zeros.
TEST_P(StoreDepotStreamTest, AStreamThatDeliversLessThanItsSizeIsFilledWithZeros) {
  const Bytes stream = Pattern(5000, 8);
  const std::string path = MakeSource("short.bin", Pattern(100, 1), {{"cut", stream}});
  // The replacement stays in force until ResetSyscalls, so the source is written before it, and
  // the result is asserted only after the reset: an early exit must not leave the short read to
  // later tests.
  hv::platform::syscalls().pread = ShortStreamPread;
  tERROR result = Capture(path, container_path());
  hv::platform::ResetSyscalls();
  ASSERT_EQ(result, errOK);
  hOBJECT container = hv::testing::OpenContainer(root(), container_path());
  ASSERT_NE(container, nullptr);
  // The first 2500 bytes are real and resize appends 2500 zeros, giving the 5000 bytes that are
  // stored.
  Bytes expected(stream.begin(), stream.begin() + 2500);
  expected.resize(5000, 0);
  EXPECT_EQ(NamedProp(container, "cNP_HV_SAVED_STREAM0"), expected);
  EXPECT_EQ(StreamNameOf(NamedProp(container, "cNP_HV_SAVED_STREAM0n")), "cut");
  ObjClose(container);
}

// Instantiation goes by fixture class, so the derived class does not take over the two values
// given to StoreObjectTest and needs its own, with the depot alone.
INSTANTIATE_TEST_SUITE_P(Depot, StoreDepotStreamTest, ::testing::Values(StreamStore::kDepot),
                         [](const ::testing::TestParamInfo<StreamStore>&) { return "depot"; });

// Sources that are not native files, refusals and failures.
class StoreObjectSourceTest : public hv::testing::RestorerTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, because root() and tmp() are needed to make the container.
    RestorerTest::SetUp();
    container_ = hv::testing::NewContainer(root(), tmp() + "/c.zrq");
    ASSERT_NE(container_, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so the container may still be
    // null. It is closed before the base fixture takes down what it was made from.
    if (container_ != nullptr) ObjClose(container_);
    RestorerTest::TearDown();
  }
  hOBJECT container_ = nullptr;
};

// One container serves all the cases, which works only because each refusal returns before the
// first SetNamedProp; a value written by one case would show up in its check.
TEST_F(StoreObjectSourceTest, RefusesWhatItMustNotCaptureBeforeWritingAnything) {
  // Registers the memory IO under the refused plug-in id, which the second case uses for its
  // source.
  ASSERT_EQ(hv::testing::RegisterMemoryIo(root(), PID_REFUSED_BY_RESTORER), errOK);
  const std::string native_magic = tmp() + "/other.zrq";
  ASSERT_TRUE(hv::testing::WriteFile(native_magic, BytesOf("ZRQF and the rest")));
  // Returns the object it has named, so that a source can be made and named within a single table
  // entry. It uses EXPECT because ASSERT cannot stand in a lambda that returns a value.
  auto named = [](hOBJECT io, const std::u16string& name) {
    EXPECT_EQ(SetText(io, PROP_FULL_NAME, name), errOK);
    return io;
  };

  hOBJECT string_obj = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &string_obj, IID_STRING, PID_ANY), errOK);
  hOBJECT magic_a = NewMemoryIo(root(), BytesOf("ZRQA...."));
  hOBJECT via_reference = named(NewMemoryIo(root(), BytesOf("plain")), u"/mem/ref");
  // The property's value is the object handle itself, hence its address and size. The source's own
  // content is harmless text, so the refusal can only come from the referenced IO.
  ASSERT_EQ(PropSet(via_reference, nullptr, PROP_NATIVE_BASE_OBJECT, &magic_a, sizeof(magic_a)),
            errOK);
  struct Case {
    const char* what;
    hOBJECT source;
    tERROR expected;
  };
  const Case cases[] = {
      {"not an IO", string_obj, ERR_UNSUPPORTED_INTERFACE},
      {"plug-in 61010",
       named(NewMemoryIo(root(), BytesOf("data"), PID_REFUSED_BY_RESTORER), u"/mem/p"),
       ERR_NOT_SUPPORTED},
      {"native file beginning with ZRQF",
       hv::testing::OpenNative(root(), native_magic, OPEN_EXISTING_ONLY, ACCESS_READ),
       ERR_OBJECT_REFUSED},
      {"IO whose base object begins with ZRQA", via_reference, ERR_OBJECT_REFUSED},
      {"empty name", named(NewMemoryIo(root(), BytesOf("data")), u""), ERR_INVALID_PARAMETER},
      {"no name", NewMemoryIo(root(), BytesOf("data")), ERR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.source, nullptr);
    // Discards what the preparations and the previous case traced, so the comparison below sees
    // this capture alone.
    kernel().TakeTrace();
    EXPECT_EQ(StoreObject(c.source, container_), c.expected);
    EXPECT_TRUE(NamedProps(container_).empty());
    EXPECT_EQ(hv::testing::IoContent(container_).size(), 0u);
    // The refusals return straight from the middle of StoreObject, so there is no Leave line.
    EXPECT_EQ(TraceWithLevels(), std::vector<std::string>{"500 hv\tEnter HVRestorer::StoreObject"});
    ObjClose(c.source);
  }
  // Closed only after the loop: CheckRefusedFormat follows the reference only while ObjCheck
  // accepts the object as a live IO.
  ObjClose(magic_a);
}

TEST_F(StoreObjectSourceTest, OnlyTheNativeFileOrTheReferencedIOIsCheckedForForeignMagic) {
  // A memory IO that itself begins with the magic is captured: only native files and the IO
  // a source reads through are looked at. Nor is a 3-byte source refused.
  for (const std::string& data : {std::string("ZRQF memory"), std::string("ZRQ")}) {
    SCOPED_TRACE(data);
    // This source is no native file and names no base object, so CheckRefusedFormat returns before
    // it reads any bytes.
    hOBJECT source = NewMemoryIo(root(), BytesOf(data));
    ASSERT_EQ(SetText(source, PROP_FULL_NAME, u"/mem/x"), errOK);
    // Both texts begin with the same three letters, so the length keeps the container names apart:
    // "ZRQ11" and "ZRQ3".
    hOBJECT container = hv::testing::NewContainer(
        root(), tmp() + "/" + data.substr(0, 3) + std::to_string(data.size()));
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(StoreObject(source, container), errOK);
    EXPECT_EQ(hv::testing::IoContent(container), BytesOf(data));
    ObjClose(container);
    ObjClose(source);
  }
}

// Gives a memory IO a name, attributes, one time and a descriptor. The two times left unset are
// passed over by the loop in StoreAttributesAndTimes, and streams are not tried because the
// plug-in id is not PID_NATIVE_IO.
TEST_F(StoreObjectSourceTest, AnIOThatIsNoNativeFileIsCapturedWithoutStreams) {
  const Bytes content = Pattern(20000, 9);
  hOBJECT source = NewMemoryIo(root(), content);
  ASSERT_EQ(SetText(source, PROP_FULL_NAME, u"/mem/doc.txt"), errOK);
  const tDWORD attributes = FILE_ATTR_READONLY | FILE_ATTR_ARCHIVE;
  // Set under PROP_ATTRIBUTES and not PROP_NATIVE_ATTRIBUTES, so the value is found by the second
  // query in StoreAttributesAndTimes.
  ASSERT_EQ(PropSet(source, nullptr, PROP_ATTRIBUTES, &attributes, 4), errOK);
  ASSERT_EQ(PropSet(source, nullptr, PROP_LAST_WRITE_TIME, &kLastWrite, 8), errOK);
  // StoreSecurity copies the descriptor without looking into it, so arbitrary bytes do as well as
  // a real one.
  const Bytes security = BytesOf("opaque descriptor bytes");
  ASSERT_EQ(
      PropSet(source, nullptr, PROP_SECURITY_DESCRIPTOR, security.data(), tDWORD(security.size())),
      errOK);
  kernel().TakeTrace();
  ASSERT_EQ(StoreObject(source, container_), errOK);
  EXPECT_EQ(Names(NamedProps(container_)),
            (std::vector<std::string>{cNP_HV_FULLNAME, cNP_HV_FILE_ATTRIBUTES,
                                      cNP_HV_FILE_LAST_WRITE_TIME, cNP_HV_FILE_SECURITY}))
      << "times the source cannot give are left out without failing";
  EXPECT_EQ(NamedProp(container_, cNP_HV_FILE_ATTRIBUTES), Le32(attributes));
  EXPECT_EQ(NamedProp(container_, cNP_HV_FILE_SECURITY), security);
  EXPECT_EQ(hv::testing::IoContent(container_), content);
  ObjClose(source);
}

TEST_F(StoreObjectSourceTest, ASourceWithoutSecurityDescriptorIsStillCaptured) {
  hOBJECT source = NewMemoryIo(root(), BytesOf("abc"));
  ASSERT_EQ(SetText(source, PROP_FULL_NAME, u"/mem/nosec"), errOK);
  kernel().TakeTrace();
  EXPECT_EQ(StoreObject(source, container_), errOK);
  // Level 300 is kTraceFailure. The size query fails with size 0, so StoreSecurity stops before
  // allocating and the line "security size" is missing.
  EXPECT_EQ(
      TraceWithLevels(),
      (std::vector<std::string>{"500 hv\tEnter HVRestorer::StoreObject",
                                "300 hv\tget security size failed, size 0, ERR_PROPERTY_NOT_FOUND",
                                "500 hv\tLeave HVRestorer::StoreObject res = errOK"}));
  // With no attributes or times either, the capture result stays that of the full-name write,
  // which is why the whole call still succeeds.
  EXPECT_EQ(Names(NamedProps(container_)), std::vector<std::string>{cNP_HV_FULLNAME});
  ObjClose(source);
}

TEST_F(StoreObjectSourceTest, AFailedWriteStopsTheCaptureButTheSecurityDescriptorIsKept) {
  // The container's records go to a host data list: its second addition is the attributes.
  hOBJECT source = NewMemoryIo(root(), BytesOf("content"));
  ASSERT_EQ(SetText(source, PROP_FULL_NAME, u"/mem/f"), errOK);
  const tDWORD attributes = FILE_ATTR_ARCHIVE;
  ASSERT_EQ(PropSet(source, nullptr, PROP_ATTRIBUTES, &attributes, 4), errOK);
  // The creation time is available, so its absence below shows that the loop stopped, not that
  // there was nothing to store.
  ASSERT_EQ(PropSet(source, nullptr, PROP_CREATION_TIME, &kCreation, 8), errOK);
  const Bytes security = BytesOf("sd");
  ASSERT_EQ(PropSet(source, nullptr, PROP_SECURITY_DESCRIPTOR, security.data(), 2), errOK);
  // Addition 1 is the full name and 2 the attributes. Only that one addition fails: the
  // descriptor, which StoreObject still stores after the failure, becomes the third and succeeds.
  kernel().InjectFault("ListAdd", 2, ERR_BAD_MODE);
  // The error of the failed write is what the caller gets; storing the descriptor afterwards must
  // not replace it with errOK.
  EXPECT_EQ(StoreObject(source, container_), ERR_BAD_MODE);
  kernel().ClearFaults();
  EXPECT_EQ(Names(NamedProps(container_)),
            (std::vector<std::string>{cNP_HV_FULLNAME, cNP_HV_FILE_SECURITY}));
  EXPECT_TRUE(hv::testing::IoContent(container_).empty()) << "no content after a failed capture";
  ObjClose(source);
}

// Drives StoreSecurity through its outcomes by setting the answers of the size query and the read
// separately. In each case the capture has to succeed and the content has to arrive; only the
// trace and the stored descriptor differ.
TEST_F(StoreObjectSourceTest, TheSecurityDescriptorNeverFailsTheCapture) {
  const Bytes descriptor = BytesOf("descriptor");
  struct Case {
    const char* what;
    tERROR size_result, read_result;
    // Number of bytes by which the read falls short of the size query: the 10-byte descriptor with
    // 3 here is stored as 7 bytes, "descrip".
    tDWORD shrink;
    std::vector<std::string> lines;  // between the Enter and Leave lines
    Bytes stored;
  };
  const Case cases[] = {
      {"size query fails",
       ERR_ACCESS_DENIED,
       0,
       0,
       {"300 hv\tget security size failed, size 10, ERR_ACCESS_DENIED"},
       {}},
      {"read fails",
       0,
       ERR_ACCESS_DENIED,
       0,
       {"500 hv\tsecurity size = 10, 0x0 (loc err 0x0)",
        "300 hv\tget security failed, size 10, new size 0 locerr 0x80000045, winerr 0x5"},
       {}},
      {"size query answers ERR_BUFFER_TOO_SMALL",
       ERR_BUFFER_TOO_SMALL,
       0,
       0,
       {"500 hv\tsecurity size = 10, 0x0 (loc err 0x0)", "400 hv\tstore security, size 10, errOK"},
       descriptor},
      // A descriptor that shrank between the two calls is kept at the size the read gave.
      {"read gives fewer bytes",
       0,
       0,
       3,
       {"500 hv\tsecurity size = 10, 0x0 (loc err 0x0)", "400 hv\tstore security, size 7, errOK"},
       BytesOf("descrip")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJECT source = NewMemoryIo(root(), BytesOf("content"));
    ASSERT_EQ(SetText(source, PROP_FULL_NAME, u"/mem/f"), errOK);
    // StoreSecurity fetches this value only when the read fails, and it then appears in that line
    // as "winerr 0x5".
    const tDWORD win_error = 5;
    ASSERT_EQ(PropSet(source, nullptr, PROP_NATIVE_ERROR, &win_error, 4), errOK);
    MemoryIo(source).security = descriptor;
    // The size query can fail and still report 10 bytes. StoreSecurity goes on after
    // ERR_BUFFER_TOO_SMALL, a usual answer when no buffer is given, but stops on another error
    // even though the size is known.
    MemoryIo(source).security_size_result = c.size_result;
    MemoryIo(source).security_read_result = c.read_result;
    MemoryIo(source).security_shrink = c.shrink;
    // Each case gets its own container, as a descriptor stored by one would otherwise be found by
    // the next.
    hOBJECT container = hv::testing::NewContainer(root(), tmp() + "/" + c.what + ".zrq");
    ASSERT_NE(container, nullptr);
    kernel().TakeTrace();
    EXPECT_EQ(StoreObject(source, container), errOK);
    std::vector<std::string> expected = {"500 hv\tEnter HVRestorer::StoreObject"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("500 hv\tLeave HVRestorer::StoreObject res = errOK");
    EXPECT_EQ(TraceWithLevels(), expected);
    // For the two failing cases the expected bytes are empty, which is also what NamedProp gives
    // for a property that is not there.
    EXPECT_EQ(NamedProp(container, cNP_HV_FILE_SECURITY), c.stored);
    EXPECT_EQ(hv::testing::IoContent(container), BytesOf("content"));
    ObjClose(container);
    ObjClose(source);
  }
}

// Without a stream enumerator (ntdll absent at load) a native file is captured without its
// streams.
class StoreObjectWithoutStreamsTest : public hv::testing::RestorerTest {
 protected:
  bool WithStreams() override { return false; }
};

TEST_F(StoreObjectWithoutStreamsTest, ANativeFileIsCapturedWithoutItsStreams) {
  const std::string path = tmp() + "/s.txt";
  ASSERT_TRUE(hv::testing::WriteFile(path, BytesOf("main data")));
  // The file really has a side stream, so finding none in the container means something.
  ASSERT_TRUE(hv::testing::WriteStream(path, "side", BytesOf("side data")));
  hOBJECT source = hv::testing::OpenNative(root(), path, OPEN_EXISTING_ONLY, ACCESS_READ);
  hOBJECT container = hv::testing::NewContainer(root(), tmp() + "/c.zrq");
  ASSERT_NE(source, nullptr);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(StoreObject(source, container), errOK);
  // The data and name properties of a saved stream both begin with this text, so one search covers
  // both kinds at every index.
  for (const auto& name : Names(NamedProps(container)))
    EXPECT_EQ(name.find(cNP_HV_SAVED_STREAM), std::string::npos) << name;
  // The loop above would also pass on a container without properties; this and the content check
  // show that the rest was captured.
  EXPECT_FALSE(NamedProp(container, cNP_HV_FULLNAME).empty());
  EXPECT_EQ(hv::testing::IoContent(container), BytesOf("main data"));
  ObjClose(container);
  ObjClose(source);
}

}  // namespace
}  // namespace hv
