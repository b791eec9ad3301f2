// The storage object's life: registration, binding to its folder, its properties, the lock
// every step enters, and closing.
#include "storage/storage_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "storage/open_object.h"
#include "storage/storage_test_fixture.h"

namespace hv {
namespace {

using StorageObjectTest = hv::testing::StorageTest;

TEST_F(StorageObjectTest, RegisteredWithItsTablesAndRows) {
  // The checks in the loop run only for a matching entry, so without this flag a missing
  // registration would pass unnoticed.
  bool found = false;
  for (const auto& i : kernel().Interfaces()) {
    if (i.iid != IID_HV) continue;
    found = true;
    EXPECT_EQ(i.pid, PID_HV);
    EXPECT_EQ(i.version, 1u);
    EXPECT_EQ(i.vendor, 100u);
    EXPECT_EQ(i.internal_count, 12u);
    EXPECT_EQ(i.external_count, 7u);
    EXPECT_EQ(i.row_count, 5u);
    EXPECT_EQ(i.data_size, sizeof(HVStorageData));
  }
  EXPECT_TRUE(found);

  hOBJECT s = NewStorage();
  EXPECT_EQ(PropGetDword(s, PROP_INTERFACE_VERSION), 1u);
  EXPECT_EQ(TextProp(s, PROP_INTERFACE_COMMENT), "HV");
  // The user value lives in its field; the host reads and writes it there.
  EXPECT_EQ(PropSetDword(s, PROP_HV_USER_DWORD, 0xDEADBEEF), errOK);
  EXPECT_EQ(StorageData(s)->m_nUserValue, 0xDEADBEEFu);
  EXPECT_EQ(PropGetDword(s, PROP_HV_USER_DWORD), 0xDEADBEEFu);
  ObjClose(s);
}

TEST_F(StorageObjectTest, InitBindsTheFolderAndClosingLeavesNothing) {
  // Taken before the storage exists, so the objects of the fixture itself drop out of both
  // comparisons below.
  const size_t objects = kernel().LiveObjects();
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  EXPECT_EQ(d->m_bInitialized, 1);
  EXPECT_EQ(d->m_nCursor, kCursorReset);
  EXPECT_EQ(d->m_nCount, 0u) << "nothing is counted before it is asked for";
  EXPECT_EQ(TextProp(d->m_hFolderPtr, PROP_MASK), "????????????????.zrq");
  EXPECT_EQ(TextProp(d->m_hFolderPtr, PROP_PATH), tmp());
  // Compares the whole list, so a failure line from Init, which starts with the same text, would
  // break it as well.
  EXPECT_EQ(TraceStarting("hv\tInit"), std::vector<std::string>{"hv\tInit successed on " + tmp()});
  EXPECT_EQ(kernel().LiveObjects(), objects + 4) << "the storage, its lock, path and enumerator";
  EXPECT_EQ(ObjClose(s), errOK);
  EXPECT_EQ(kernel().LiveObjects(), objects);
}

TEST_F(StorageObjectTest, AFolderThatCannotBeBoundLeavesEveryMethodUninitialised) {
  // Gives the second case a path that exists but is no folder: ChangeTo accepts it and StepDown
  // fails. The first path does not exist, so that case already stops at ChangeTo.
  WriteFile("plain-file", "x");
  const struct {
    std::string folder;
    const char* step;
  } cases[] = {
      {tmp() + "/missing", "ChangeTo"},
      {tmp() + "/plain-file", "StepDown"},
  };
  for (const auto& c : cases) {
    tERROR done = errOK;
    hOBJECT s = NewStorage(c.folder, &done);
    // The storage is handed out although its binding failed, which is what lets the methods be
    // called on it below.
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(HV_FAILED(done)) << c.folder;
    EXPECT_EQ(StorageData(s)->m_bInitialized, 0);
    // One failure leaves two lines with the same code: Init names the step and the folder, then
    // StorageObjectInitDone reports that Init failed.
    EXPECT_EQ(TraceStarting("hv\tInit"),
              (std::vector<std::string>{"hv\tInit: " + std::string(c.step) + "(" + c.folder +
                                            ") failed with " + Err(done),
                                        "hv\tInit failed with " + Err(done)}));

    // A marker that is never followed as a pointer. Starting from null would not show whether a
    // method had written null to it.
    hOBJECT out = reinterpret_cast<hOBJECT>(0x1);
    tQWORD id = 5;
    const HVStorageTable& m = Methods(s);
    EXPECT_EQ(m.GetObject(s, &out, 1, 0, nullptr), ERR_NOT_INITIALIZED);
    EXPECT_EQ(m.GetObjectByIndex(s, &out, &id, 0, 0, nullptr), ERR_NOT_INITIALIZED);
    EXPECT_EQ(iGetObject(s, &out, 1, 1, 0, nullptr), ERR_NOT_INITIALIZED);
    EXPECT_EQ(out, reinterpret_cast<hOBJECT>(0x1))
        << "nothing is written on an uninitialised storage";
    EXPECT_EQ(id, 5u);
    // iGetObject traces its entry only.
    EXPECT_EQ(TraceStarting("hv\tLeave HVStorage::iGetObject").size(), 0u);
    ObjClose(s);
  }
}

TEST_F(StorageObjectTest, FolderPropertyReadsInBothCodePagesAndDoesNotRebind) {
  hOBJECT s = NewStorage();
  const std::string other = tmp() + "/other";
  // The other folder really exists, so the enumerator staying where it is cannot be put down to a
  // path that could not be opened.
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  char16_t wide[256] = {};
  EXPECT_EQ(PropGetStr(s, nullptr, PROP_HV_FOLDER, wide, sizeof(wide), CP_UNICODE), errOK);
  EXPECT_EQ(std::u16string(wide), std::u16string(tmp().begin(), tmp().end()));

  EXPECT_EQ(PropSetStr(s, nullptr, PROP_HV_FOLDER, other.c_str(), 0, CP_NARROW), errOK);
  EXPECT_EQ(TextProp(s, PROP_HV_FOLDER), other);
  // The enumerator stays on the folder Init bound.
  EXPECT_EQ(TextProp(StorageData(s)->m_hFolderPtr, PROP_PATH), tmp());
  ObjClose(s);
}

TEST_F(StorageObjectTest, AFailureToEnterTheLockIsReturnedAndNothingElseHappens) {
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  // Read before the first fault is set, because the folder getter enters the lock itself and would
  // use the fault up.
  const std::string before = TextProp(s, PROP_HV_FOLDER);

  kernel().InjectFault("LockEnter", 1, ERR_NOT_READY);
  char buffer[256];
  EXPECT_EQ(PropGet(s, nullptr, PROP_HV_FOLDER, buffer, sizeof(buffer)), ERR_NOT_READY);
  // A fault spoils one entry only and is set again before each step. That is also why the read of
  // the folder after this setter succeeds and can be compared with the earlier value.
  kernel().InjectFault("LockEnter", 1, ERR_NOT_READY);
  EXPECT_EQ(PropSetStr(s, nullptr, PROP_HV_FOLDER, "/elsewhere", 0, CP_NARROW), ERR_NOT_READY);
  EXPECT_EQ(TextProp(s, PROP_HV_FOLDER), before);
  kernel().InjectFault("LockEnter", 1, ERR_NOT_READY);
  tQWORD limit = 10;
  EXPECT_EQ(PropSet(s, nullptr, PROP_HV_SIZE_LIMIT, &limit, 8), ERR_NOT_READY);
  // Read straight from the data, without the lock. The setter returns before it looks at the size
  // or the buffer, so the 10 is not stored.
  EXPECT_EQ(d->m_nSizeLimit, 0u);

  // Init: nothing after the lock runs.
  kernel().InjectFault("LockEnter", 1, ERR_NOT_READY);
  EXPECT_EQ(Init(s), ERR_NOT_READY);
  EXPECT_EQ(kernel().CallCount("ChangeTo"), 0u);
  // Init clears the flag only once it holds the lock, so a failed entry leaves the existing
  // binding in use.
  EXPECT_EQ(d->m_bInitialized, 1) << "the earlier Init still stands";

  // GetObjectByIndex: the lock is not entered, so it is not left; the leave line is traced.
  TraceTexts();
  kernel().ClearFaults();
  kernel().InjectFault("LockEnter", 1, ERR_NOT_READY);
  tQWORD id = 0;
  EXPECT_EQ(GetObjectByIndex(s, nullptr, &id, 0, 0, nullptr), ERR_NOT_READY);
  // After a failed entry the guard's held() is false, so neither Leave nor the destructor calls
  // LockLeave. Leaving here would give up a lock that was not entered.
  EXPECT_EQ(kernel().CallCount("LockLeave"), 0u);
  EXPECT_EQ(TraceStarting("hv\tLeave HVStorage::GetObjectByIndex"),
            std::vector<std::string>{"hv\tLeave HVStorage::GetObjectByIndex, index = 0, res = " +
                                     Err(ERR_NOT_READY)});
  ObjClose(s);
}

TEST_F(StorageObjectTest, ObjectInitStopsAtTheFirstFailingCreation) {
  // The second ObjCreateQuick of the storage's ObjectInit (its path string) fails.
  kernel().InjectFault("ObjCreateQuick", 2, ERR_NOT_READY);
  hOBJECT s = nullptr;
  EXPECT_EQ(ObjCreate(root(), &s, IID_HV, PID_HV, 0), ERR_NOT_READY);
  EXPECT_EQ(kernel().CallCount("ObjCreateQuick"), 2u) << "the enumerator is not made";
  // A failure in StorageObjectInit yields no object at all, so there is nothing to close here,
  // unlike a failure in StorageObjectInitDone, after which the test still has a storage to close.
  EXPECT_EQ(s, nullptr);
}

TEST_F(StorageObjectTest, AFailedMessageRegistrationFailsTheCreation) {
  // Registration is the last step of Init, after the folder is bound and the lock left, yet its
  // code still becomes the result of the creation. Init writes no line of its own for this step,
  // so the general line from StorageObjectInitDone is the one to look for.
  kernel().InjectFault("MsgHandlerRegister", 1, ERR_NOT_READY);
  tERROR done = errOK;
  hOBJECT s = NewStorage(tmp(), &done);
  EXPECT_EQ(done, ERR_NOT_READY);
  EXPECT_EQ(TraceStarting("hv\tInit failed"),
            std::vector<std::string>{"hv\tInit failed with " + Err(ERR_NOT_READY)});
  ObjClose(s);
}

}  // namespace
}  // namespace hv
