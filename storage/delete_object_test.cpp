/*
 * Deletes stored objects through the method table and checks what the storage is left with: the
 * file and the silence after a refused delete, the total kept under a size limit, and the folder
 * position used by a get by index. The last test drives cIOObj alone, to show that a holder whose
 * Open failed still releases the IO it made.
 */
#include "storage/delete_object.h"

#include "storage/storage_ops_fixture.h"

namespace hv::testing {
namespace {

class DeleteObjectTest : public StorageOpsTest {};

TEST_F(DeleteObjectTest, AMissingOrBusyObjectIsNotDeletedAndNothingIsAnnounced) {
  EXPECT_TRUE(HV_FAILED(Methods(storage_).DeleteObject(storage_, 0x42)));
  // The trace prints the identifier in decimal, so 0x42 appears as 66.
  std::vector<std::string> failures =
      TraceStarting("hv\tHVStorage::DeleteObject, id = 66, cIOObj open file for r/w failed: ");
  EXPECT_EQ(failures.size(), 1u);

  tERROR result = ERR_UNEXPECTED;
  const tQWORD id = StoreFile("busy", "held by a writer", nullptr, &result);
  ASSERT_EQ(result, errOK);
  // Drops the messages collected so far, so that the empty check at the end speaks for the refused
  // delete and the writer's close.
  TakeSeen();
  hOBJECT writer = nullptr;
  ASSERT_EQ(Methods(storage_).GetObject(storage_, &writer, id, 1, nullptr), errOK);
  EXPECT_TRUE(HV_FAILED(Methods(storage_).DeleteObject(storage_, id)));
  EXPECT_TRUE(Stored(id));
  EXPECT_EQ(ObjClose(writer), errOK);
  EXPECT_TRUE(TakeSeen().empty());
}

TEST_F(DeleteObjectTest, UnderASizeLimitTheTotalLosesTheFileAndNeverGoesBelowZero) {
  tERROR result = ERR_UNEXPECTED;
  const tQWORD a = StoreFile("a", std::string(50, 'a'), nullptr, &result);
  ASSERT_EQ(result, errOK);
  const tQWORD b = StoreFile("b", std::string(70, 'b'), nullptr, &result);
  ASSERT_EQ(result, errOK);
  // The delete adjusts the total only while a limit is set; 1048576 bytes leaves ample room for
  // both objects.
  tQWORD limit = 1 << 20;
  ASSERT_EQ(PropSet(storage_, nullptr, PROP_HV_SIZE_LIMIT, &limit, sizeof(limit)),
            errOK);  // counts now
  HVStorageData* d = StorageData(storage_);
  ASSERT_EQ(d->m_nTotalSize, StoredSize(a) + StoredSize(b));
  const tQWORD size_b = StoredSize(b);
  ASSERT_EQ(Methods(storage_).DeleteObject(storage_, a), errOK);
  EXPECT_EQ(d->m_nTotalSize, size_b);
  // Taking a larger file from 10 would wrap the unsigned total to a value near 2^64; the delete
  // stores 0 instead.
  d->m_nTotalSize = 10;  // as if b had not been counted
  ASSERT_EQ(Methods(storage_).DeleteObject(storage_, b), errOK);
  EXPECT_EQ(d->m_nTotalSize, 0u);
}

TEST_F(DeleteObjectTest, AGetByIndexAfterADeleteSeesTheFolderAsItIsNow) {
  tERROR result = ERR_UNEXPECTED;
  const tQWORD a = StoreFile("a", "first", nullptr, &result);
  ASSERT_EQ(result, errOK);
  const tQWORD b = StoreFile("b", "second", nullptr, &result);
  ASSERT_EQ(result, errOK);
  tQWORD first = 0;
  ASSERT_EQ(Methods(storage_).GetObjectByIndex(storage_, nullptr, &first, 0, 0, nullptr), errOK);
  // The folder's enumeration order is not assumed, so either object may come first.
  ASSERT_TRUE(first == a || first == b);
  ASSERT_EQ(Methods(storage_).DeleteObject(storage_, first), errOK);
  tQWORD now = 0;
  EXPECT_EQ(Methods(storage_).GetObjectByIndex(storage_, nullptr, &now, 0, 0, nullptr), errOK);
  EXPECT_EQ(now, first == a ? b : a);  // not the deleted file the enumerator stood on
  EXPECT_EQ(Methods(storage_).GetObjectByIndex(storage_, nullptr, &now, 1, 0, nullptr),
            ERR_END_OF_LIST);
}

TEST_F(DeleteObjectTest, TheHolderNeedsAParentAndClosesWhatItOpened) {
  cIOObj none;
  // The null check comes before any creation, so the handle stays null and the destructor has
  // nothing to close.
  EXPECT_EQ(none.Open(nullptr, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_EQ(none.m_nResult, ERR_INVALID_PARAMETER);
  hOBJECT path = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &path, IID_STRING, PID_ANY, 0), errOK);
  const std::string missing = tmp() + "/missing.zrq";
  ASSERT_EQ(Str(path)->ImportFromBuffer(path, nullptr, missing.c_str(), 0, CP_NARROW, 0), errOK);
  // Taken after the path string was made and compared before it is closed, so only the IO can
  // change the number.
  const size_t before = kernel().LiveObjects();
  {
    cIOObj io;
    EXPECT_TRUE(HV_FAILED(io.Open(root(), path)));
    EXPECT_NE(io.m_hIO, nullptr);  // made but not opened: it goes with the holder
  }
  EXPECT_EQ(kernel().LiveObjects(), before);
  ObjClose(path);
}

}  // namespace
}  // namespace hv::testing
