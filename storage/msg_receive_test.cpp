/*
 * Sends object-life messages from children of the storage, and calls StorageMsgReceive directly,
 * to check what comes out as msgcls_HV_STORAGE. The messages collected by the fixture show that
 * the message id is kept, that the child becomes the context, and that a record is filled in only
 * for a deletion without a payload from a child with an object file name.
 */
#include "storage/storage_object.h"
#include "storage/storage_ops_fixture.h"

namespace hv::testing {
namespace {

class MsgReceiveTest : public StorageOpsTest {
 protected:
  // A native IO, a child of the storage, on tmp()/name.
  hOBJECT Child(const std::string& name) {
    // The file has to exist first because the IO is opened with OPEN_EXISTING_ONLY. It lies
    // outside the store folder: only its name matters to the receiver.
    WriteFile(name, "child");
    hOBJECT io = nullptr;
    EXPECT_EQ(ObjCreate(storage_, &io, IID_IO, PID_NATIVE_IO, 0), errOK);
    EXPECT_EQ(PropSetStr(io, nullptr, PROP_FULL_NAME, PathOf(name).c_str(), 0, CP_NARROW), errOK);
    EXPECT_EQ(PropSetDword(io, PROP_OPEN_MODE, OPEN_EXISTING_ONLY), errOK);
    EXPECT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ), errOK);
    EXPECT_EQ(ObjCreateDone(io), errOK);
    return io;
  }
};

TEST_F(MsgReceiveTest, ObjectLifeMessagesOfChildrenBecomeStorageMessages) {
  hOBJECT named = Child("0123456789ABCDEF.zrq");
  hOBJECT plain = Child("plain.txt");
  char payload[] = "abc";
  struct Case {
    hOBJECT sender;
    tDWORD id;
    void* buffer;
    tDWORD size;
    bool record;  // a StorageEventRecord of `object` in place of the buffer
    tQWORD object;
  };
  const Case cases[] = {
      {named, msg_OBJECT_DELETING, nullptr, 0, true, 0x0123456789ABCDEFULL},
      {named, msg_OBJECT_DELETING, payload, 3, false, 0},  // a payload is forwarded as it is
      {plain, msg_OBJECT_DELETING, nullptr, 0, false, 0},  // no identifier in the name
      {named, msg_OBJECT_CHANGED, nullptr, 0, false, 0},
      {named, 0x1234, payload, 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Empties the collection, so the single message expected below is the one sent by this case.
    TakeSeen();
    EXPECT_EQ(MsgSend(c.sender, msgcls_OBJECT_LIFE, c.id, nullptr, c.buffer, c.size), errOK);
    std::vector<Seen> seen = TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, c.id);
    EXPECT_EQ(seen[0].ctx, c.sender);
    if (c.record) {
      EXPECT_EQ(seen[0].size, SIZE_RECORD);
      EXPECT_EQ(seen[0].object, c.object);
      EXPECT_EQ(seen[0].result, errOK);
    } else {
      // Compares the pointers, not the bytes: the listener gets the sender's own buffer.
      EXPECT_EQ(seen[0].buffer, c.buffer);
      EXPECT_EQ(seen[0].size, c.size);
    }
  }
  ObjClose(named);
  ObjClose(plain);
}

TEST_F(MsgReceiveTest, OtherClassesAreAnsweredWithZeroAndAListenersFailureIsReturned) {
  EXPECT_EQ(StorageMsgReceive(storage_, msgcls_IO_NOTIFY, msg_IO_NOTIFY_WRITTEN, storage_, nullptr,
                              nullptr, nullptr, 0),
            errOK);
  EXPECT_TRUE(TakeSeen().empty());
  // Subscribed only after the first check. The listener's code comes back through MsgSend and
  // becomes the receiver's result.
  kernel().Subscribe(msgcls_HV_STORAGE, storage_,
                     [](const hv::kernel::Message&) { return ERR_ACCESS_DENIED; });
  EXPECT_EQ(StorageMsgReceive(storage_, msgcls_OBJECT_LIFE, msg_OBJECT_CHANGED, storage_, nullptr,
                              nullptr, nullptr, 0),
            ERR_ACCESS_DENIED);
}

}  // namespace
}  // namespace hv::testing
