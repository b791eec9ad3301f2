// The properties of the stream enumerator: constants, the current stream's size and
// attributes, and the two ways of giving it its file.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/file.h"
#include "platform/syscalls.h"
#include "platform/win32.h"
#include "streams/stream_objptr.h"
#include "streams/testing/stream_fixture.h"

namespace hv {
namespace {

using hv::kernel::StreamStore;
using hv::testing::StoreTest;
using hv::testing::StreamTest;
using hv::testing::U16;

// Both stores must give the same answers here, so these tests name neither of them.
class PropertiesTest : public StoreTest {};
HV_BOTH_STORES(PropertiesTest);

TEST_P(PropertiesTest, ConstantsAndReadOnlyFields) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "x", {{"a", "1"}});
  hOBJECT e = NewEnumerator(file);
  ASSERT_NE(e, nullptr);
  struct Dword {
    tPROPID prop;
    tDWORD value;
  };
  for (const Dword& d : {Dword{PROP_FEATURE_MASK, 2047}, Dword{PROP_CODEPAGE, 1200},
                         Dword{pgOBJECT_DELETE_ON_CLOSE, 0}, Dword{PROP_STREAM_RESERVED, 0},
                         Dword{PROP_INTERFACE_VERSION, 1}}) {
    SCOPED_TRACE(::testing::Message() << std::hex << d.prop);
    EXPECT_GE(PropIsPresent(e, d.prop), 0);
    EXPECT_EQ(PropGetDword(e, d.prop), d.value);
  }
  for (tPROPID text : {PROP_PATH, PROP_MASK}) {
    // The question marks show that the call wrote something: an empty text still stores its
    // terminator, which is the 2 bytes counted in size.
    char16_t buffer[8] = {u'?', u'?'};
    tDWORD size = 0;
    ASSERT_EQ(PropGetStr(e, &size, text, buffer, sizeof(buffer), CP_UNICODE), errOK);
    EXPECT_EQ(size, 2u) << "an empty text";
    EXPECT_EQ(buffer[0], 0);
  }
  char16_t comment[32] = {};
  tDWORD size = 0;
  ASSERT_EQ(PropGetStr(e, &size, PROP_INTERFACE_COMMENT, comment, sizeof(comment), CP_UNICODE),
            errOK);
  EXPECT_EQ(std::u16string(comment), u"NTFS stream enumerator");

  // size still holds the byte count of the comment text read above, so the 0 checked next has to
  // come from the refused call itself.
  EXPECT_EQ(PropSetStr(e, &size, PROP_MASK, u"*", 0, CP_UNICODE), ERR_READ_ONLY);
  EXPECT_EQ(size, 0u);
  // The exact error is left open here; a negative result is enough to count as a refusal.
  for (tPROPID read_only :
       {PROP_OBJPTR_STATE, PROP_STREAM_COUNT, PROP_STREAM_LAST_ERROR, PROP_STREAM_RESERVED})
    EXPECT_LT(PropSetDword(e, read_only, 7), 0) << std::hex << read_only;
  // A property that can be written, set through the same helper, shows that the refusals above
  // belong to those properties and not to the way they were set.
  ASSERT_EQ(PropSetDword(e, PROP_OBJECT_TAG, 0xC0FFEE), errOK);
  EXPECT_EQ(PropGetDword(e, PROP_OBJECT_TAG), 0xC0FFEEu);
  ObjClose(e);
}

// The stream's 22 bytes differ from the file's single byte, so a size taken from the unnamed
// content would fail the test. The attributes are those of the file, as a stream has none of its
// own.
TEST_P(PropertiesTest, SizesAndAttributesOfTheCurrentStream) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "x", {{"s", std::string(22, 'q')}});
  {
    std::unique_ptr<hv::platform::File> f;
    hv::platform::OpenOptions o;
    // Changing attributes needs no access to the data. The handle is closed at the end of this
    // block, before the enumerator opens the file.
    o.access = hv::platform::kAccessNone;
    ASSERT_EQ(hv::platform::File::Open(file, hv::platform::PathKind::kFileName, o, &f), 0u);
    ASSERT_EQ(f->SetAttributes(FILE_ATTRIBUTE_HIDDEN), 0u);
  }
  hOBJECT e = NewEnumerator(file);
  ASSERT_NE(e, nullptr);
  // Until the first Next there is no current stream, so these properties have nothing to describe.
  // size starts at 9 to make the reset to 0 visible.
  for (tPROPID prop : {PROP_SIZE, PROP_SIZE_Q, PROP_ATTRIBUTES}) {
    tQWORD value = 0;
    tDWORD size = 9;
    EXPECT_EQ(PropGet(e, &size, prop, &value, sizeof(value)), ERR_NOT_INITIALIZED)
        << std::hex << prop;
    EXPECT_EQ(size, 0u);
  }
  ASSERT_EQ(PtrNext(e), errOK);
  EXPECT_EQ(PropGetDword(e, PROP_SIZE), 22u);
  EXPECT_EQ(PropGetQword(e, PROP_SIZE_Q), 22u);
  // Only the hidden bit is tested, since the file system may report others beside it.
  tDWORD attributes = PropGetDword(e, PROP_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << std::hex << attributes;

  // Asked for its size only, the attributes do not touch the file: with the file gone that
  // still answers, while a read fails with the file's Win32 error.
  ASSERT_TRUE(DeleteFileW(U16(file).c_str()));
  tDWORD size = 0;
  EXPECT_EQ(PropGet(e, &size, PROP_ATTRIBUTES, nullptr, 0), errOK);
  EXPECT_EQ(size, 4u);
  tDWORD value = 0;
  EXPECT_EQ(PropGet(e, &size, PROP_ATTRIBUTES, &value, sizeof(value)), ERR_OBJECT_NOT_FOUND);
  // The result carries the host's error code, while the Win32 code behind it is kept in this
  // property.
  EXPECT_EQ(PropGetDword(e, PROP_STREAM_LAST_ERROR), ERROR_FILE_NOT_FOUND);
  ObjClose(e);
}

// The depot store takes a stream's size from the file system: a test can make it 4 GiB.
class HugeStreamTest : public StreamTest {
 protected:
  StreamStore Store() override { return StreamStore::kDepot; }
};

// The syscall table takes a plain function pointer, which can capture nothing, so the real
// function is kept in a global for the replacement to call.
int (*g_real_fstatat)(int, const char*, struct stat*, int) = nullptr;
// Makes the real call first and changes its answer only on success and for the exact path "huge";
// other paths keep their true size. The size becomes 4294967296 + 5 = 4294967301, whose low 32
// bits are 5, so a truncated size would show up as 5.
int FstatatWithHugeStream(int dirfd, const char* path, struct stat* st, int flags) {
  int r = g_real_fstatat(dirfd, path, st, flags);
  if (r == 0 && std::strcmp(path, "huge") == 0) st->st_size = (off_t{1} << 32) + 5;
  return r;
}

TEST_F(HugeStreamTest, A4GiBStreamHasA64BitSizeOnly) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "x", {{"huge", "small on disk"}});
  auto& table = hv::platform::syscalls();
  g_real_fstatat = table.fstatat;
  table.fstatat = FstatatWithHugeStream;
  hOBJECT e = NewEnumerator(file);
  // Put back before the first assertion, because a failing ASSERT leaves the test at once and
  // would leave the replacement in the table for later tests. The checks below therefore rely on a
  // size gathered during the creation.
  table.fstatat = g_real_fstatat;
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(PtrNext(e), errOK);

  tDWORD low = 0x5A5A;
  tDWORD size = 9;
  // The 32-bit property must refuse a size it cannot hold instead of giving its low half, 5. The
  // buffer does have the 4 bytes of a tDWORD; it is the value that does not fit.
  EXPECT_EQ(PropGet(e, &size, PROP_SIZE, &low, sizeof(low)), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 0u);
  tQWORD full = 0;
  ASSERT_EQ(PropGet(e, &size, PROP_SIZE_Q, &full, sizeof(full)), errOK);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(full, (tQWORD{1} << 32) + 5);
  ObjClose(e);
}

class FileSourceTest : public StreamTest {};

// One enumerator takes all the names in turn, each replacing the one before. ObjCreateDone is not
// called, so none of these files has to exist: only the acceptance and the storing of the text are
// tested.
TEST_F(FileSourceTest, AColonAnywhereIsPartOfTheFileName) {
  hOBJECT e = nullptr;
  ASSERT_EQ(ObjCreate(root(), &e, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  EXPECT_TRUE(kernel().PropertyPending(e, PROP_STREAM_FILE_NAME));
  // The name is always a file's: its streams are reached behind its last colon, and the
  // file itself by its unnamed stream, so no colon in it can lead to another file.
  const std::u16string names[] = {
      u"/srv/dir/file.txt",
      u"\\\\server\\share\\file.txt",
      u"relative.txt",
      u"/srv/dir/file.txt:s",
      u"x:",
      u"/srv/a:b/file.txt",
      u"C:\\dir\\file.txt",
  };
  for (const std::u16string& text : names) {
    SCOPED_TRACE(hv::testing::Narrow(text));
    tDWORD consumed = 0;
    tERROR result = PropSetStr(e, &consumed, PROP_STREAM_FILE_NAME, text.c_str(), 0, CP_UNICODE);
    // The first name clears the pending mark, and the later ones must leave it cleared.
    EXPECT_FALSE(kernel().PropertyPending(e, PROP_STREAM_FILE_NAME));
    ASSERT_EQ(result, errOK);
    // The count is in bytes and includes the terminator: "x:" takes 2 * (2 + 1) = 6.
    EXPECT_EQ(consumed, 2 * (text.size() + 1));
    char16_t back[64] = {};
    tDWORD size = 0;
    ASSERT_EQ(PropGetStr(e, &size, PROP_STREAM_FILE_NAME, back, sizeof(back), CP_UNICODE), errOK);
    EXPECT_EQ(std::u16string(back), text);
  }
  ObjClose(e);
}

TEST_F(FileSourceTest, TheBaseIoIsANativeFileIoNotOpenedOnAStream) {
  const std::string file = PathOf("f.txt");
  MakeFile(file, "x", {{"a", "1"}, {"b", "2"}});
  hOBJECT io = OpenNative(root(), file, OPEN_EXISTING_ONLY, ACCESS_READ);
  ASSERT_NE(io, nullptr);

  hOBJECT e = nullptr;
  ASSERT_EQ(ObjCreate(root(), &e, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  std::u16string name = U16(file);
  // The name is set first so that the base IO has something to displace; the checks below look for
  // its disappearance.
  ASSERT_EQ(PropSetStr(e, nullptr, PROP_STREAM_FILE_NAME, name.c_str(), 0, CP_UNICODE), errOK);
  tDWORD size = 0;
  ASSERT_EQ(PropSet(e, &size, PROP_BASE_IO, &io, sizeof(io)), errOK);
  EXPECT_EQ(size, sizeof(io));
  hOBJECT base = nullptr;
  ASSERT_EQ(PropGet(e, &size, PROP_BASE_IO, &base, sizeof(base)), errOK);
  EXPECT_EQ(base, io);
  ASSERT_EQ(PropGet(e, &size, PROP_STREAM_FILE_NAME, nullptr, 0), errOK);
  // 0 bytes means that there is no text at all; an empty text would still report the 2 bytes of
  // its terminator.
  EXPECT_EQ(size, 0u) << "the base IO freed the file name";
  // Either source satisfies the requirement, so the file name is not pending although it is gone.
  EXPECT_FALSE(kernel().PropertyPending(e, PROP_STREAM_FILE_NAME));

  // A file name set afterwards drops the base IO again.
  ASSERT_EQ(PropSetStr(e, nullptr, PROP_STREAM_FILE_NAME, name.c_str(), 0, CP_UNICODE), errOK);
  ASSERT_EQ(PropGet(e, &size, PROP_BASE_IO, &base, sizeof(base)), errOK);
  EXPECT_EQ(base, nullptr);

  // Refused: an IO opened on a stream, an object of another kind, a short handle.
  ASSERT_EQ(PropSet(e, &size, PROP_BASE_IO, &io, sizeof(io)), errOK);
  ASSERT_EQ(ObjCreateDone(e), errOK);
  ASSERT_EQ(PtrNext(e), errOK);
  hOBJECT stream_io = nullptr;
  // This IO is opened on the enumerator's current stream, which makes it a native IO of the right
  // kind but on the wrong target.
  ASSERT_EQ(PtrCreateIO(e, &stream_io, nullptr, ACCESS_READ, OPEN_EXISTING_ONLY), errOK);
  hOBJECT text = NewString(u"f.txt");
  hOBJECT other = nullptr;
  ASSERT_EQ(ObjCreate(root(), &other, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  for (hOBJECT refused : {stream_io, text}) {
    // A good base IO is set before each refusal, so the null read back afterwards proves that a
    // refused value also drops the earlier one and makes the file name pending again.
    ASSERT_EQ(PropSet(other, &size, PROP_BASE_IO, &io, sizeof(io)), errOK);
    EXPECT_EQ(PropSet(other, &size, PROP_BASE_IO, &refused, sizeof(refused)),
              ERR_BAD_PROPERTY_VALUE);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(PropGet(other, &size, PROP_BASE_IO, &base, sizeof(base)), errOK);
    EXPECT_EQ(base, nullptr);
    EXPECT_TRUE(kernel().PropertyPending(other, PROP_STREAM_FILE_NAME));
  }
  EXPECT_EQ(PropSet(other, &size, PROP_BASE_IO, &io, sizeof(io) / 2), ERR_BAD_PROPERTY_VALUE)
      << "half a handle";
  // The last refusal in the loop left this enumerator with neither a name nor a base IO, and the
  // short handle added none.
  EXPECT_EQ(ObjCreateDone(other), ERR_NOT_INITIALIZED) << "the host waits for a file";
  ObjClose(other);
  ObjClose(text);
  // The stream's IO came from e, and e works on io, so they are closed in that order with io last.
  ObjClose(stream_io);
  ObjClose(e);
  ObjClose(io);
}

}  // namespace
}  // namespace hv
