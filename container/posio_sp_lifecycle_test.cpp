// The life of a container: its file's hidden attribute, its properties, the messages it
// sends when it closes and the notifications it passes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "container/posio_sp.h"
#include "container/posio_sp_internal.h"
#include "container/testing/container_fixture.h"
#include "container/testing/recording_io.h"

namespace hv::testing {
namespace {

// Runs containers through their whole life and checks what each one leaves behind: the file's
// bytes and attributes, the objects still alive and the messages sent. Most tests store a file,
// open a container on it, act, call ObjClose and then look at the file, since the header, the
// values and the hidden bit are settled by the close. Failure tests inject a fault into a named
// kernel call and clear it before they inspect the result. Message lists belong to the fixture,
// because handlers still write to them while a container closes.
class ContainerLifecycleTest : public ContainerTest {
 protected:
  // A stored container file at path with some data and one value.
  void MakeContainer(const std::string& path) {
    hOBJECT c = OpenNew(path);
    // ASSERT_NE returns from this helper alone, not from the calling test, and it compiles here
    // because the helper returns void.
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "content", 7), errOK);
    ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "cNP_HV_ID", "12345678", 8), errOK);
    ObjClose(c);
  }

  // The ids of the messages of msg_cls that the container sends while it lives.
  std::vector<tDWORD>* Record(hOBJECT container, tDWORD msg_cls) {
    auto* ids = new std::vector<tDWORD>();
    // The fixture owns the list from here on; the handler and the caller hold plain pointers to
    // it, which stay valid until the test ends, past ObjClose of the container.
    recorded_.emplace_back(ids);
    kernel().Subscribe(msg_cls, container, [ids, container](const hv::kernel::Message& m) {
      if (m.sender == container) ids->push_back(m.msg_id);
      return errOK;
    });
    return ids;
  }

 private:
  // Each list is its own heap object, so growth of this outer vector moves the owners but not the
  // lists that handlers point to.
  std::vector<std::unique_ptr<std::vector<tDWORD>>> recorded_;
};

TEST_F(ContainerLifecycleTest, WritableContainerIsHiddenUntilItClosesAndKeepsOtherAttributes) {
  const std::string path = Path("c.zrq");
  hOBJECT n = OpenNew(path);
  ASSERT_NE(n, nullptr);
  // The bit is already set before the first write, so it comes from the open and not from storing
  // data.
  EXPECT_EQ(FileAttributes(path) & FILE_ATTR_HIDDEN, FILE_ATTR_HIDDEN)
      << "a new file is hidden too";
  ASSERT_EQ(M(n).SeekWrite(n, nullptr, 0, "content", 7), errOK);
  ObjClose(n);
  EXPECT_EQ(FileAttributes(path) & FILE_ATTR_HIDDEN, 0u) << "the writer closed and showed it again";
  // Two bits besides the hidden one: the exact comparisons below fail if the container writes a
  // fixed attribute value instead of adding and removing its own bit.
  const tDWORD others = FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM;
  ASSERT_TRUE(SetFileAttributes(path, others));

  hOBJECT c = OpenWritable(path);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(D(c).m_bWritable, 1);
  EXPECT_EQ(FileAttributes(path), others | FILE_ATTR_HIDDEN);
  ObjClose(c);
  EXPECT_EQ(FileAttributes(path), others);
}

TEST_F(ContainerLifecycleTest, ReadOnlyContainerNeverTouchesTheFile) {
  const std::string path = Path("c.zrq");
  MakeContainer(path);
  // The hidden bit is set by hand while no container is open, so a reader that cleared it at
  // close, as a writer does, would be caught.
  ASSERT_TRUE(SetFileAttributes(path, FILE_ATTR_ARCHIVE | FILE_ATTR_HIDDEN));
  const Bytes before = ReadFileBytes(path);

  hOBJECT c = OpenReadOnly(path);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(D(c).m_bWritable, 0);
  EXPECT_EQ(DataOf(c), BytesOf("content"));
  EXPECT_EQ(ValueOf(c, "cNP_HV_ID"), BytesOf("12345678"));
  EXPECT_EQ(M(c).Flush(c), errOK) << "only the underlying IO is flushed";
  ObjClose(c);
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(FileAttributes(path), FILE_ATTR_ARCHIVE | FILE_ATTR_HIDDEN)
      << "a reader leaves the hidden bit alone";
}

TEST_F(ContainerLifecycleTest, HiddenBitFollowsTheAccessTheUnderlyingIoReports) {
  const std::string path = Path("c.zrq");
  MakeContainer(path);
  hOBJECT c = OpenReadOnly(path);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(FileAttributes(path) & FILE_ATTR_HIDDEN, 0u);

  // SetProperty hands the access mode to the underlying IO and then, as the header is loaded,
  // calls UpdateHiddenAttribute, which is why the file changes at once and not at the next open.
  ASSERT_EQ(PropSetDword(c, PROP_ACCESS_MODE, ACCESS_READ_WRITE), errOK);
  EXPECT_EQ(D(c).m_bWritable, 1);
  EXPECT_EQ(FileAttributes(path) & FILE_ATTR_HIDDEN, FILE_ATTR_HIDDEN);
  // Position 7 is the end of the stored "content", so this write appends an eighth byte.
  EXPECT_EQ(M(c).SeekWrite(c, nullptr, 7, "!", 1), errOK) << "writes are allowed now";

  ASSERT_EQ(PropSetDword(c, PROP_ACCESS_MODE, ACCESS_READ), errOK);
  EXPECT_EQ(D(c).m_bWritable, 0);
  EXPECT_EQ(FileAttributes(path) & FILE_ATTR_HIDDEN, 0u);
  EXPECT_EQ(M(c).SeekWrite(c, nullptr, 0, "x", 1), ERR_ACCESS_DENIED);

  // A reader of its own holds the file: the IO refuses write access, and the bit stays off.
  hOBJECT reader = nullptr;
  ASSERT_EQ(ObjCreate(root(), &reader, IID_IO, PID_NATIVE_IO), errOK);
  PropSetStr(reader, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW);
  PropSetDword(reader, PROP_OPEN_MODE, OPEN_EXISTING_ONLY);
  PropSetDword(reader, PROP_ACCESS_MODE, ACCESS_READ);
  ASSERT_EQ(ObjCreateDone(reader), errOK);
  // Any negative result will do, as the refusal comes from the IO. SetProperty updates the hidden
  // attribute after a failed change too, so the checks below show that it goes by the access the
  // IO reports and not by the access asked for.
  EXPECT_LT(PropSetDword(c, PROP_ACCESS_MODE, ACCESS_READ_WRITE), 0);
  EXPECT_EQ(D(c).m_bWritable, 0);
  EXPECT_EQ(FileAttributes(path) & FILE_ATTR_HIDDEN, 0u);
  ObjClose(reader);
  ObjClose(c);
}

TEST_F(ContainerLifecycleTest, FailedOpenLeavesTheFileThereAlone) {
  // Another writer's container: hidden while it is written.
  const std::string path = Path("c.zrq");
  MakeContainer(path);
  ASSERT_TRUE(SetFileAttributes(path, FILE_ATTR_ARCHIVE | FILE_ATTR_HIDDEN));
  const Bytes before = ReadFileBytes(path);

  ContainerSetup setup;
  setup.path = path;
  setup.open_mode = 0x72;  // a new stored object: must not replace one that exists
  // Starts as success so that the expected error can come from nowhere but Open.
  tERROR done = errOK;
  EXPECT_EQ(Open(setup, &done), nullptr);
  EXPECT_EQ(done, ERR_ALREADY_EXISTS);
  // The failing container must not clear a bit that another writer set: its path names a file it
  // never opened.
  EXPECT_EQ(FileAttributes(path), FILE_ATTR_ARCHIVE | FILE_ATTR_HIDDEN);
  EXPECT_EQ(ReadFileBytes(path), before);
}

TEST_F(ContainerLifecycleTest, FailedCreationStepsLeaveNothingOpenAndNothingHidden) {
  struct Case {
    const char* op;
    uint64_t nth;
    bool fails_init;  // else the creation fails at ObjCreateDone
  } cases[] = {
      {"ObjCreate", 2, true},            // the native IO
      {"PropSetBool", 1, true},          // marking it as a container's file
      {"ObjCreateDone", 2, false},       // opening the file
      {"MsgHandlerRegister", 1, false},  // registering for its notifications
      {"SeekRead", 1, false},            // reading the header: a stored object never opens as empty
  };
  // Each case gets a file name of its own, so what one failure leaves cannot affect the next.
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.op);
    const std::string path = Path("c" + std::to_string(n++) + ".zrq");
    MakeContainer(path);
    const Bytes before = ReadFileBytes(path);
    // Counted before the container exists, so the comparison at the end covers both the container
    // and the IO it creates for itself.
    const size_t objects = kernel().LiveObjects();
    hOBJECT c = nullptr;
    // Injected after MakeContainer, whose own calls would otherwise use up the count. The test's
    // calls count as well: for ObjCreate and ObjCreateDone the first call is the one made below
    // for the container, and the second is the inner one for its IO.
    kernel().InjectFault(k.op, k.nth, ERR_FAILED);
    tERROR created = ObjCreate(root(), &c, IID_POSIO_SP, PID_HV);
    // When ObjCreate itself fails there is nothing to close here; the object count below shows
    // that the failed creation released what it had made.
    if (k.fails_init) {
      EXPECT_EQ(created, ERR_FAILED);
    } else {
      ASSERT_EQ(created, errOK);
      PropSetStr(c, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW);
      PropSetDword(c, PROP_OPEN_MODE, 0x71);
      PropSetDword(c, PROP_ACCESS_MODE, ACCESS_READ_WRITE);
      EXPECT_EQ(ObjCreateDone(c), ERR_FAILED);
      // A failed ObjCreateDone leaves the handle with the caller, who must still close it, or the
      // object count would stay higher.
      ObjClose(c);
    }
    kernel().ClearFaults();
    EXPECT_EQ(kernel().LiveObjects(), objects);
    EXPECT_EQ(FileAttributes(path) & FILE_ATTR_HIDDEN, 0u);
    EXPECT_EQ(ReadFileBytes(path), before);
  }
}

TEST_F(ContainerLifecycleTest, ANewFileIsRemovedWhenItsContainerFailsToOpen) {
  // Both steps come after the file has been opened, so the new file is already on disk when they
  // fail and has to be taken away again.
  for (const char* op : {"MsgHandlerRegister", "SeekRead"}) {
    SCOPED_TRACE(op);
    const std::string path = Path(std::string("new-") + op + ".zrq");
    kernel().InjectFault(op, 1, ERR_FAILED);
    ContainerSetup setup;
    setup.path = path;
    tERROR done = errOK;
    EXPECT_EQ(Open(setup, &done), nullptr);
    kernel().ClearFaults();
    EXPECT_EQ(done, ERR_FAILED);
    EXPECT_FALSE(FileExists(path)) << "an empty file would pass for a stored object";
  }
}

TEST_F(ContainerLifecycleTest, AContainerThatNeverOpenedSendsNoMessageWhenItCloses) {
  struct Case {
    const char* op;  // the step that fails
    bool existing;   // the file is a stored object (else the open makes it)
  } cases[] = {
      {"MsgHandlerRegister", false},
      {"SeekRead", false},
      {"SeekRead", true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.op) + (k.existing ? ", existing file" : ", new file"));
    const std::string path = Path("c" + std::to_string(n++) + ".zrq");
    if (k.existing) MakeContainer(path);
    hOBJECT c = nullptr;
    ASSERT_EQ(ObjCreate(root(), &c, IID_POSIO_SP, PID_HV), errOK);
    // Subscribed between ObjCreate and ObjCreateDone, so messages sent during the failing open
    // would be recorded as well as those of the close.
    std::vector<tDWORD>* ids = Record(c, msgcls_OBJECT_LIFE);
    PropSetStr(c, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW);
    PropSetDword(c, PROP_OPEN_MODE, k.existing ? 0x71 : 0x72);
    PropSetDword(c, PROP_ACCESS_MODE, ACCESS_READ_WRITE);
    // Set last before ObjCreateDone: MakeContainer registers handlers too, and an earlier
    // injection could hit its calls instead.
    kernel().InjectFault(k.op, 1, ERR_FAILED);
    EXPECT_EQ(ObjCreateDone(c), ERR_FAILED);
    kernel().ClearFaults();
    ObjClose(c);
    EXPECT_TRUE(ids->empty()) << "a listener would take it for a stored object that went";
    // The clean-up has to tell the two cases apart: a file made by this open goes, one that was
    // there before stays.
    EXPECT_EQ(FileExists(path), k.existing);
  }
}

TEST_F(ContainerLifecycleTest, AWriteOnlyContainerStartsFromAFreshHeader) {
  // A new file opened for writing only: nothing can be read from it, and nothing need be.
  const std::string path = Path("c.zrq");
  ContainerSetup setup;
  setup.path = path;
  setup.access = ACCESS_WRITE;
  // Starts as a failure, so the success checked below must have been reported by Open.
  tERROR done = ERR_FAILED;
  hOBJECT c = Open(setup, &done);
  ASSERT_EQ(done, errOK);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(D(c).m_bWritable, 1);
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "content", 7), errOK);
  ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "a", "xyz", 3), errOK);
  ObjClose(c);
  ASSERT_TRUE(FileExists(path));
  Bytes file = ReadFileBytes(path);
  // The header is complete although the file could not be read back while it was written: 7 is the
  // length of "content", and the mode is the requested one.
  EXPECT_EQ(HeaderOf(file).DataSize, 7u);
  EXPECT_EQ(HeaderOf(file).ScrambleMode, SCRAMBLE_XOR);

  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(DataOf(r), BytesOf("content"));
  EXPECT_EQ(ValueOf(r, "a"), BytesOf("xyz"));
  ObjClose(r);

  // An existing container opened write-only is not read either: what it writes replaces it.
  setup.open_mode = 0x71;
  c = Open(setup, &done);
  ASSERT_EQ(done, errOK);
  ASSERT_NE(c, nullptr);
  // The file still holds 7 bytes of data at this point, yet the container counts none, because it
  // began with a fresh header.
  EXPECT_EQ(D(c).m_Header.DataSize, 0u);
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "new", 3), errOK);
  ObjClose(c);
  r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  // Had the old size been kept, the three bytes would have overwritten the start and left
  // "newtent". The value "a" is gone for the same reason.
  EXPECT_EQ(DataOf(r), BytesOf("new"));
  EXPECT_TRUE(NamesOf(r).empty());
  ObjClose(r);
}

TEST_F(ContainerLifecycleTest, KeyAndModeProperties) {
  hOBJECT c = nullptr;
  // Until ObjCreateDone no file is involved, so the key and mode can be tested on the bare object.
  ASSERT_EQ(ObjCreate(root(), &c, IID_POSIO_SP, PID_HV), errOK);
  const Bytes key = Key();
  ASSERT_EQ(PropSet(c, nullptr, PROP_SCRAMBLE_KEY, key.data(), 8), errOK);

  // The 0xEE filler shows which bytes a read has written.
  tBYTE out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  tDWORD size = 0;
  // A short buffer gets what fits: min(4, 8) = 4 bytes are copied, the full length 8 is reported,
  // and since 4 < 8 the call returns an error. Byte 4 must keep its filler.
  EXPECT_EQ(PropGet(c, &size, PROP_SCRAMBLE_KEY, out, 4), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(Bytes(out, out + 4), Bytes(key.begin(), key.begin() + 4));
  EXPECT_EQ(out[4], 0xEE);
  // A null buffer with size 0 is the way to ask for the length; null with any other size is
  // refused as an invalid parameter.
  EXPECT_EQ(PropGet(c, &size, PROP_SCRAMBLE_KEY, nullptr, 0), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(PropGet(c, &size, PROP_SCRAMBLE_KEY, out, 8), errOK);
  EXPECT_EQ(Bytes(out, out + 8), key);

  // The value is checked before it is stored, so a refused mode leaves the old one in place.
  EXPECT_EQ(PropSetDword(c, PROP_SCRAMBLE_MODE, 2), ERR_INVALID_PARAMETER);
  EXPECT_EQ(D(c).m_nScrambleMode, SCRAMBLE_NONE);
  tBYTE two[2] = {1, 0};
  EXPECT_EQ(PropSet(c, nullptr, PROP_SCRAMBLE_MODE, two, 2), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(PropSetDword(c, PROP_SCRAMBLE_MODE, SCRAMBLE_XOR), errOK);
  EXPECT_EQ(PropGetDword(c, PROP_SCRAMBLE_MODE), SCRAMBLE_XOR);

  // Properties no routine serves.
  EXPECT_EQ(container::GetProperty(c, &size, PROP_SIZE_Q, out, 8), ERR_PROPERTY_NOT_FOUND);
  // The last read left 8 in size, so 0 proves that the routine cleared it.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(container::SetProperty(c, &size, PROP_SIZE_Q, out, 8), ERR_PROPERTY_NOT_FOUND);

  // An empty key removes the key.
  EXPECT_EQ(PropSet(c, nullptr, PROP_SCRAMBLE_KEY, nullptr, 0), errOK);
  // SetProperty zeroes the length first and returns for an empty value. Reading then succeeds even
  // without a buffer, since 0 is not less than 0.
  EXPECT_EQ(D(c).m_nKeyLength, 0u);
  EXPECT_EQ(PropGet(c, &size, PROP_SCRAMBLE_KEY, nullptr, 0), errOK);
  EXPECT_EQ(size, 0u);

  // The file properties go to the underlying IO.
  const std::string path = Path("c.zrq");
  ASSERT_EQ(PropSetStr(c, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW), errOK);
  ASSERT_EQ(PropSetDword(c, PROP_OPEN_MODE, 0x72), errOK);
  ASSERT_EQ(PropSetDword(c, PROP_ACCESS_MODE, ACCESS_READ_WRITE), errOK);
  ASSERT_EQ(ObjCreateDone(c), errOK);
  EXPECT_EQ(PropGetDword(c, PROP_OPEN_MODE), 0x72u);
  EXPECT_EQ(PropGetBool(D(c).m_hHashedIO, PROP_NATIVE_CONTAINER_FLAG), 1)
      << "the file is marked as a container's";
  char name[512] = {};
  EXPECT_EQ(PropGetStr(c, nullptr, PROP_NAME, name, sizeof(name), CP_NARROW), errOK);
  EXPECT_STREQ(name, "c.zrq");

  // Without a key nothing is scrambled, whatever the mode.
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "plain", 5), errOK);
  ObjClose(c);
  Bytes file = ReadFileBytes(path);
  // 64 bytes of header and 5 of data; no value was set, so nothing follows them.
  ASSERT_EQ(file.size(), 69u);
  EXPECT_EQ(HeaderOf(file).ScrambleMode, SCRAMBLE_XOR);
  EXPECT_EQ(Bytes(file.begin() + 64, file.end()), BytesOf("plain"));
}

TEST_F(ContainerLifecycleTest, RequestedModeOnlyShapesAFreshHeader) {
  const std::string path = Path("c.zrq");
  // Stored with a mode other than the one OpenWritable requests, so the test can tell which of the
  // two wins.
  WriteFileBytes(path, ContainerFile(SCRAMBLE_NONE, Key(), BytesOf("old"), {}));
  hOBJECT c = OpenWritable(path);  // asks for XOR
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(D(c).m_Header.ScrambleMode, SCRAMBLE_NONE);
  // Appends at position 3, the end of "old". Scrambling these bytes under the requested mode would
  // make one file hold data of two modes.
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 3, "new", 3), errOK);
  ObjClose(c);
  Bytes file = ReadFileBytes(path);
  EXPECT_EQ(HeaderOf(file).ScrambleMode, SCRAMBLE_NONE);
  EXPECT_EQ(Bytes(file.begin() + 64, file.end()), BytesOf("oldnew"));
}

TEST_F(ContainerLifecycleTest, CloseSendsDeletionAndChangeMessages) {
  struct Case {
    const char* name;
    bool writable;
    bool write;
    bool delete_on_close;
    std::vector<tDWORD> expected;
  } cases[] = {
      {"delete on close, nothing written",
       true,
       false,
       true,
       {msg_OBJECT_DELETING, msg_OBJECT_CHANGED}},
      {"written", true, true, false, {msg_OBJECT_CHANGED}},
      {"unchanged", true, false, false, {}},
      {"read only", false, false, false, {}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = Path("c" + std::to_string(n++) + ".zrq");
    MakeContainer(path);
    hOBJECT c = k.writable ? OpenWritable(path) : OpenReadOnly(path);
    ASSERT_NE(c, nullptr);
    // Subscribed after the open, so the list holds what the container sends from here through its
    // close.
    std::vector<tDWORD>* ids = Record(c, msgcls_OBJECT_LIFE);
    if (k.write) {
      ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "C", 1), errOK);
    }
    if (k.delete_on_close) {
      ASSERT_EQ(PropSetBool(c, pgOBJECT_DELETE_ON_CLOSE, 1), errOK);
    }
    ObjClose(c);
    // Vectors are compared, so order and number count: the deletion is announced before the
    // change, and neither is sent twice.
    EXPECT_EQ(*ids, k.expected);
    EXPECT_EQ(FileExists(path), !k.delete_on_close);
  }
}

TEST_F(ContainerLifecycleTest, FailingFlushAtCloseIsTracedAndTheCloseGoesOn) {
  const std::string path = Path("c.zrq");
  MakeContainer(path);
  hOBJECT c = OpenWritable(path);
  ASSERT_NE(c, nullptr);
  std::vector<tDWORD>* ids = Record(c, msgcls_OBJECT_LIFE);
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "C", 1), errOK);
  TraceTexts();
  // Injected after the test's own write, which must succeed to leave the close something to store.
  kernel().InjectFault("SeekWrite", 1, ERR_FAILED, hv::kernel::FaultMode::kPersistent);
  ObjClose(c);
  kernel().ClearFaults();
  std::vector<std::string> lines = TraceTexts();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "hv\tPosIO_SP::Flush SerializeAll failed, res = ERR_FAILED"),
            lines.end());
  // Listeners still hear of the change and the file is shown again, although storing it failed.
  EXPECT_EQ(*ids, (std::vector<tDWORD>{msg_OBJECT_CHANGED}));
  EXPECT_EQ(FileAttributes(path) & FILE_ATTR_HIDDEN, 0u);
}

TEST_F(ContainerLifecycleTest, NotificationsOfTheUnderlyingIoArePassedOnAndOthersAnsweredWithZero) {
  ASSERT_EQ(RegisterRecordingIo(root()), errOK);
  RecordingIoState state;
  hOBJECT io = NewRecordingIo(root(), &state, ACCESS_READ_WRITE);
  ASSERT_NE(io, nullptr);
  ContainerSetup setup;
  setup.hashed_io = io;
  hOBJECT c = Open(setup);
  ASSERT_NE(c, nullptr);
  // A container given an IO records no owned one; this is what keeps it from closing the creator's
  // IO at the end.
  EXPECT_EQ(D(c).m_hOwnedIO, nullptr);
  EXPECT_EQ(D(c).m_hHashedIO, io);

  std::vector<hv::kernel::Message> got;
  // Captured by reference, so the test can change the handler's reply later without subscribing
  // again.
  tERROR answer = errOK;
  kernel().Subscribe(msgcls_IO_NOTIFY, c, [&](const hv::kernel::Message& m) {
    got.push_back(m);
    return answer;
  });
  int context = 0;
  char payload[3] = {1, 2, 3};
  // Takes out the lines traced so far, so that lines[0] below belongs to the first message sent.
  TraceTexts();
  EXPECT_EQ(MsgSend(io, msgcls_IO_NOTIFY, 1, &context, payload, 3), errOK);
  EXPECT_EQ(MsgSend(io, msgcls_IO_NOTIFY, 2, &context, nullptr, 0), errOK);
  EXPECT_EQ(MsgSend(io, msgcls_IO_NOTIFY, 3, &context, nullptr, 0), errOK);
  // Three messages were sent and all were answered with errOK, but id 3 was not passed on.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msg_id, 1u);
  // The container puts itself in as sender, while context, buffer and size arrive unchanged; the
  // buffer is compared by address, so it is passed on without a copy.
  EXPECT_EQ(got[0].sender, c);
  EXPECT_EQ(got[0].ctx, &context);
  EXPECT_EQ(got[0].buffer, payload);
  EXPECT_EQ(got[0].size, 3u);
  EXPECT_EQ(got[1].msg_id, 2u);
  const std::string cls = std::to_string(msgcls_IO_NOTIFY);
  std::vector<std::string> lines = TraceTexts();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "hv\tEnter PosIO_SP::MsgReceive, cls_id = " + cls + ", msg_id = 1");
  EXPECT_EQ(lines[1],
            "hv\tLeave PosIO_SP::MsgReceive, cls_id = " + cls + ", msg_id = 1, res = errOK");

  // A failing answer goes back to the IO.
  answer = ERR_FAILED;
  EXPECT_EQ(MsgSend(io, msgcls_IO_NOTIFY, 1, nullptr, nullptr, 0), ERR_FAILED);
  answer = errOK;

  // Another sender, or another class: answered with 0 and not passed on.
  got.clear();
  // Calling MsgReceive through the internal table lets the test pick sender and class freely:
  // first the right class from the wrong sender, then the right sender with the wrong class.
  const InternalTable& internal = PosIO_SPInternalTable();
  EXPECT_EQ(internal.MsgReceive(c, msgcls_IO_NOTIFY, 1, root(), nullptr, nullptr, nullptr, 0),
            errOK);
  EXPECT_EQ(internal.MsgReceive(c, msgcls_OBJECT_LIFE, 1, io, nullptr, nullptr, nullptr, 0), errOK);
  EXPECT_TRUE(got.empty());

  ObjClose(c);
  EXPECT_EQ(ObjCheck(root(), io, IID_IO, kRecordingIoPid), errOK)
      << "an IO the creator gave stays open";
  ObjClose(io);
}

TEST_F(ContainerLifecycleTest, WritesOnTheFileAreNotifiedAsTheContainersOwn) {
  hOBJECT c = OpenNew(Path("c.zrq"));
  ASSERT_NE(c, nullptr);
  std::vector<tDWORD> ids;
  kernel().Subscribe(msgcls_IO_NOTIFY, c, [&](const hv::kernel::Message& m) {
    // Keeps just the notifications that carry the container as sender, not those the IO sends in
    // its own name.
    if (m.sender == c) ids.push_back(m.msg_id);
    return errOK;
  });
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "abc", 3), errOK);
  // One write that makes the file grow gives two notifications, the written one before the one for
  // the size.
  EXPECT_EQ(ids, (std::vector<tDWORD>{msg_IO_NOTIFY_WRITTEN, msg_IO_NOTIFY_SIZE}));
  ObjClose(c);
}

}  // namespace
}  // namespace hv::testing
