// Enumerators over native file IOs: the probe and its cached list, the two base-IO ways of
// creation under enforced required properties, and a host without ntdll.
#include <gtest/gtest.h>

#include "host/module_state.h"
#include "module/module_entry.h"
#include "platform/testing.h"
#include "streams/stream_objptr.h"
#include "streams/testing/stream_fixture.h"

namespace hv {
namespace {

using hv::testing::StoreTest;
using hv::testing::StreamTest;
using hv::testing::U16;

class ProbeTest : public StoreTest {
 protected:
  // Finishes an enumerator made by ObjCreate; null (closed) when that fails.
  hOBJECT Finish(hOBJECT e, tERROR* result = nullptr) {
    tERROR done = ObjCreateDone(e);
    if (result != nullptr) *result = done;
    if (HV_FAILED(done)) {
      ObjClose(e);
      return nullptr;
    }
    return e;
  }
  std::u16string FileName(hOBJECT e) {
    char16_t buffer[300] = {};
    tDWORD size = 0;
    if (HV_FAILED(PropGetStr(e, &size, PROP_STREAM_FILE_NAME, buffer, sizeof(buffer), CP_UNICODE)))
      return u"<none>";
    return buffer;
  }
};
HV_BOTH_STORES(ProbeTest);

TEST_P(ProbeTest, AProbedListServesOneEnumerator) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "1"}, {"b", "2"}});
  hOBJECT io = OpenNative(root(), file, OPEN_EXISTING_ONLY, ACCESS_READ);
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(kernel().Probe(io, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  EXPECT_GE(PropIsPresent(io, PropStreamList()), 0);

  // A stream added after the probe: a second probe keeps the cached list without asking the
  // file again, and the enumerator takes that list.
  WriteStream(file, "c", "3");
  ASSERT_EQ(kernel().Probe(io, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);

  hOBJECT e = nullptr;
  ASSERT_EQ(ObjCreate(io, &e, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  EXPECT_FALSE(kernel().PropertyPending(e, PROP_STREAM_FILE_NAME)) << "the parent is the file";
  e = Finish(e);
  ASSERT_NE(e, nullptr);
  hOBJECT base = nullptr;
  tDWORD size = 0;
  ASSERT_EQ(PropGet(e, &size, PROP_BASE_IO, &base, sizeof(base)), errOK);
  EXPECT_EQ(base, io);
  EXPECT_EQ(FileName(e), U16(file));
  EXPECT_EQ(PropGetDword(e, PROP_STREAM_COUNT), 2u) << "the cached list";
  EXPECT_EQ(PropGetDword(e, PROP_OBJPTR_STATE), STATE_BEFORE_FIRST) << "Next works at once";
  EXPECT_EQ(WalkRest(e).size(), 2u);
  EXPECT_LT(PropIsPresent(io, PropStreamList()), 0) << "a cached list serves one enumerator";

  // Reset reads the file by its name; a second enumerator reads through the IO's handle.
  ASSERT_EQ(PtrReset(e), errOK);
  EXPECT_EQ(PropGetDword(e, PROP_STREAM_COUNT), 3u);
  hOBJECT second = nullptr;
  ASSERT_EQ(ObjCreate(io, &second, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  second = Finish(second);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(PropGetDword(second, PROP_STREAM_COUNT), 3u);
  ObjClose(second);
  ObjClose(e);
  ObjClose(io);
}

TEST_P(ProbeTest, AProbeSaysNoToFilesWithoutStreamsAndToOtherObjects) {
  const std::string file = PathOf("plain.txt");
  MakeFile(file);
  hOBJECT io = OpenNative(root(), file, OPEN_EXISTING_ONLY, ACCESS_READ);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(kernel().Probe(io, IID_OBJPTR, PID_NTFS_STREAM_ENUM), ERR_OBJECT_NOT_FOUND);
  EXPECT_LT(PropIsPresent(io, PropStreamList()), 0);
  hOBJECT text = NewString(U16(file));
  EXPECT_LT(kernel().Probe(text, IID_OBJPTR, PID_NTFS_STREAM_ENUM), 0);
  ObjClose(text);
  ObjClose(io);
}

TEST_P(ProbeTest, EveryWayOfCreationCompletesUnderEnforcedMarks) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "1"}, {"b", "2"}});
  hOBJECT io = OpenNative(root(), file, OPEN_EXISTING_ONLY, ACCESS_READ);
  ASSERT_NE(io, nullptr);

  // The parent IO, without a probe: read through its handle.
  hOBJECT by_parent = nullptr;
  ASSERT_EQ(ObjCreate(io, &by_parent, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  tERROR result = errOK;
  by_parent = Finish(by_parent, &result);
  ASSERT_NE(by_parent, nullptr) << result;
  EXPECT_EQ(PropGetDword(by_parent, PROP_STREAM_COUNT), 2u);

  // PROP_BASE_IO.
  hOBJECT by_property = nullptr;
  ASSERT_EQ(ObjCreate(root(), &by_property, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  EXPECT_TRUE(kernel().PropertyPending(by_property, PROP_STREAM_FILE_NAME));
  ASSERT_EQ(PropSet(by_property, nullptr, PROP_BASE_IO, &io, sizeof(io)), errOK);
  EXPECT_FALSE(kernel().PropertyPending(by_property, PROP_STREAM_FILE_NAME));
  by_property = Finish(by_property, &result);
  ASSERT_NE(by_property, nullptr) << result;
  EXPECT_EQ(FileName(by_property), U16(file));
  EXPECT_EQ(WalkRest(by_property).size(), 2u);

  // By name.
  hOBJECT by_name = NewEnumerator(file, false, &result);
  ASSERT_NE(by_name, nullptr) << result;

  // Without any file the host itself refuses to finish it.
  hOBJECT none = nullptr;
  ASSERT_EQ(ObjCreate(root(), &none, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  EXPECT_EQ(ObjCreateDone(none), ERR_NOT_INITIALIZED);
  ObjClose(none);
  for (hOBJECT e : {by_name, by_property, by_parent}) ObjClose(e);
  ObjClose(io);
}

TEST_P(ProbeTest, ACachedValueThatIsNoListIsNotUsed) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "content", {{"a", "1"}, {"b", "2"}});
  hOBJECT io = OpenNative(root(), file, OPEN_EXISTING_ONLY, ACCESS_READ);
  ASSERT_NE(io, nullptr);
  // Anyone may write the property: here a record whose link points far past its value.
  tBYTE junk[40] = {0xF0, 0xFF, 0xFF, 0x7F, 2, 0, 0, 0};
  ASSERT_EQ(PropSet(io, nullptr, PropStreamList(), junk, sizeof(junk)), errOK);
  hOBJECT e = nullptr;
  ASSERT_EQ(ObjCreate(io, &e, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  e = Finish(e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(PropGetDword(e, PROP_STREAM_COUNT), 2u) << "read through the IO's handle instead";
  EXPECT_EQ(WalkRest(e).size(), 2u);
  EXPECT_LT(PropIsPresent(io, PropStreamList()), 0);
  ObjClose(e);
  ObjClose(io);
}

TEST_P(ProbeTest, ABaseIoWhoseNameHasAColonListsItsStreams) {
  // A Linux file may have colons in its name; its streams are those behind its last colon.
  const std::string file = PathOf("backup-10:30.tar");
  MakeFile(file, "content", {{"s", "1"}});
  MakeFile(PathOf("backup-10"), "another file", {{"t", "2"}});
  hOBJECT io = OpenNative(root(), file, OPEN_EXISTING_ONLY, ACCESS_READ);
  ASSERT_NE(io, nullptr);
  hOBJECT e = nullptr;
  ASSERT_EQ(ObjCreate(io, &e, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  e = Finish(e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WalkRest(e), std::vector<std::u16string>{u"s"});
  ASSERT_EQ(PtrReset(e), errOK) << "read again by the file's name";
  ASSERT_EQ(PtrNext(e), errOK);
  hOBJECT stream = nullptr;
  ASSERT_EQ(PtrCreateIO(e, &stream, nullptr, ACCESS_READ, OPEN_EXISTING_ONLY), errOK);
  EXPECT_EQ(IoData(stream), "1");
  ObjClose(stream);
  ObjClose(e);
  ObjClose(io);
}

// Puts ntdll back for the tests that follow, whatever happens.
struct NtdllAbsent {
  NtdllAbsent() { hv::platform::SetNtdllAvailable(false); }
  ~NtdllAbsent() { hv::platform::SetNtdllAvailable(true); }
};

class NoNtdllTest : public StreamTest {
 protected:
  bool LoadInSetUp() override { return false; }
};

TEST_F(NoNtdllTest, TheOtherInterfacesLoadAndTheEntryReportsTheMissingModule) {
  NtdllAbsent absent;
  const size_t builtins = kernel().Interfaces().size();
  kernel().TakeTrace();
  tERROR result = errOK;
  bool ok = true;
  kernel().CallModuleEntry(&ModuleEntry, &result, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(result, ERR_MODULE_NOT_FOUND);
  std::vector<hv::kernel::InterfaceInfo> all = kernel().Interfaces();
  ASSERT_EQ(all.size(), builtins + 3);
  EXPECT_EQ(all[builtins].iid, IID_HV);
  EXPECT_EQ(all[builtins + 1].iid, IID_POSIO_SP);
  EXPECT_EQ(all[builtins + 2].iid, IID_HVRESTORER);
  std::vector<hv::kernel::TraceLine> lines = kernel().TakeTrace();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].obj, root());
  EXPECT_EQ(lines[0].level, 300u);
  EXPECT_EQ(lines[0].text, "cannot register NTFS stream subplugin");

  hOBJECT e = nullptr;
  EXPECT_EQ(ObjCreate(root(), &e, IID_OBJPTR, PID_NTFS_STREAM_ENUM), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(e, nullptr);
}

}  // namespace
}  // namespace hv
