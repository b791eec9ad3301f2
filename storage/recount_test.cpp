// The recount of the storage folder and the size limit that starts it.
#include "storage/recount.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/storage_object.h"
#include "storage/storage_test_fixture.h"

namespace hv {
namespace {

class RecountTest : public hv::testing::StorageTest {
 protected:
  tERROR SetLimit(hOBJECT s, tQWORD limit) {
    return PropSet(s, nullptr, PROP_HV_SIZE_LIMIT, &limit, sizeof(limit));
  }

  // How many recounts ran since the last call (each writes one cCOUNT_REFRESH line).
  size_t Recounts() { return TraceStarting("hv\tcCOUNT_REFRESH").size(); }
};

TEST_F(RecountTest, CountsVisibleObjectFilesAndRevealsFinishedHiddenOnes) {
  WriteFile(ObjectFileName(1), std::string(10, 'a'));
  WriteFile(ObjectFileName(2), std::string(20, 'b'), FILE_ATTR_SYSTEM | FILE_ATTR_READONLY);
  WriteFile(ObjectFileName(3), std::string(30, 'c'), FILE_ATTR_HIDDEN);  // its writer is gone
  WriteFile(ObjectFileName(4), std::string(40, 'd'), FILE_ATTR_HIDDEN);  // a writer holds it
  WriteFile(ObjectFileName(5), std::string(5, 'e'), FILE_ATTR_SYSTEM);
  WriteFile("notes.txt", std::string(50, 'x'));        // not an object file
  WriteFile("0123.zrq", std::string(60, 'x'));         // too short for the mask
  WriteFile("0000000000000006.zrq.tmp", std::string(70, 'x'));
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  TraceTexts();

  // A writer holds the second hidden file open: no reader may open it meanwhile.
  hOBJECT writer = nullptr;
  ASSERT_EQ(ObjCreate(root(), &writer, IID_IO, PID_NATIVE_IO, 0), errOK);
  ASSERT_EQ(PropSetStr(writer, nullptr, PROP_FULL_NAME, PathOf(ObjectFileName(4)).c_str(), 0, CP_NARROW), errOK);
  ASSERT_EQ(PropSetDword(writer, PROP_OPEN_MODE, OPEN_EXISTING_ONLY), errOK);
  ASSERT_EQ(PropSetDword(writer, PROP_ACCESS_MODE, ACCESS_READ_WRITE), errOK);
  ASSERT_EQ(ObjCreateDone(writer), errOK);
  kernel().ClearFaults();
  EXPECT_EQ(iRefreshCounters(s), errOK);
  EXPECT_EQ(kernel().CallCount("CreateIO"), 2u) << "only hidden files are opened";
  EXPECT_EQ(d->m_nCount, 4u);
  EXPECT_EQ(d->m_nSystemCount, 2u);
  EXPECT_EQ(d->m_nReadOnlyCount, 1u);
  EXPECT_EQ(d->m_nTotalSize, 65u);
  EXPECT_EQ(d->m_nCursor, kCursorLost);
  EXPECT_EQ(AttributesOf(ObjectFileName(3)) & FILE_ATTR_HIDDEN, 0u) << "made visible";
  EXPECT_NE(AttributesOf(ObjectFileName(4)) & FILE_ATTR_HIDDEN, 0u) << "still being written";
  EXPECT_EQ(TraceStarting("hv\tcCOUNT_REFRESH"),
            std::vector<std::string>{"hv\tcCOUNT_REFRESH: Total(4), TotalSize(65)"});

  // Once its writer is gone, the next recount counts it too.
  ObjClose(writer);
  EXPECT_EQ(iRefreshCounters(s), errOK);
  EXPECT_EQ(d->m_nCount, 5u);
  EXPECT_EQ(d->m_nTotalSize, 105u);
  EXPECT_EQ(AttributesOf(ObjectFileName(4)) & FILE_ATTR_HIDDEN, 0u);
  ObjClose(s);
}

TEST_F(RecountTest, AnEmptyFolderCountsZero) {
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  d->m_nCount = 9;  // a stale cache is replaced
  EXPECT_EQ(iRefreshCounters(s), errOK);
  EXPECT_EQ(d->m_nCount, 0u);
  EXPECT_EQ(d->m_nTotalSize, 0u);
  ObjClose(s);
}

TEST_F(RecountTest, AFailedResetKeepsTheCountsAndTheCursor) {
  WriteFile(ObjectFileName(1), "abc");
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  ASSERT_EQ(iRefreshCounters(s), errOK);
  d->m_nCursor = 0;
  TraceTexts();
  kernel().InjectFault("Reset", 1, ERR_FAILED);
  EXPECT_EQ(iRefreshCounters(s), ERR_FAILED);
  EXPECT_EQ(d->m_nCount, 1u);
  EXPECT_EQ(d->m_nTotalSize, 3u);
  EXPECT_EQ(d->m_nCursor, 0);
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{
                              "hv\tcCOUNT_REFRESH: Total(0), TotalSize(0)",
                              "hv\tHVStorage::iRefreshCounters failed with " + Err(ERR_FAILED)}));
  ObjClose(s);
}

TEST_F(RecountTest, AFailingNextEndsTheWalkAsTheEndOfTheFolder) {
  for (tQWORD id = 1; id <= 3; ++id) WriteFile(ObjectFileName(id), "12345");
  hOBJECT s = NewStorage();
  kernel().InjectFault("Next", 3, ERR_FAILED);
  EXPECT_EQ(iRefreshCounters(s), errOK);
  EXPECT_EQ(StorageData(s)->m_nCount, 2u);
  ObjClose(s);
}

TEST_F(RecountTest, OnlyALimitGoingFromZeroToAValueRecounts) {
  WriteFile(ObjectFileName(1), std::string(7, 'a'));
  WriteFile(ObjectFileName(2), std::string(8, 'b'));
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  TraceTexts();
  const struct {
    tQWORD limit;
    tDWORD size;
    bool recounts;
    tQWORD stored;  // the limit afterwards
  } steps[] = {
      {1, 4, false, 0},   // a buffer of other than 8 bytes changes nothing
      {1, 16, false, 0},
      {1, 8, true, 1},    // 0 to 1
      {2, 8, false, 2},   // 1 to 2
      {0, 8, false, 0},   // 2 to 0
      {50, 8, true, 50},  // 0 to 50 again
  };
  for (const auto& step : steps) {
    // The setter itself, so that an out size it leaves alone can be seen.
    tDWORD out_size = 0xEE;
    tQWORD value[2] = {step.limit, 0};
    EXPECT_EQ(SizeLimitSetter(s, &out_size, PROP_HV_SIZE_LIMIT, value, step.size), errOK)
        << step.limit << "/" << step.size;
    EXPECT_EQ(d->m_nSizeLimit, step.stored);
    EXPECT_EQ(out_size, step.size == 8 ? 8u : 0xEEu);
    EXPECT_EQ(Recounts(), step.recounts ? 1u : 0u) << step.limit << "/" << step.size;
  }
  EXPECT_EQ(d->m_nTotalSize, 15u);
  EXPECT_EQ(d->m_nCount, 2u);
  EXPECT_EQ(PropGetQword(s, PROP_HV_SIZE_LIMIT), 50u) << "the host reads the field";

  // The recount's failure is the setter's.
  ASSERT_EQ(SetLimit(s, 0), errOK);
  kernel().InjectFault("Reset", 1, ERR_FAILED);
  EXPECT_EQ(SetLimit(s, 3), ERR_FAILED);
  EXPECT_EQ(d->m_nSizeLimit, 3u);
  ObjClose(s);
}

TEST_F(RecountTest, ALimitSetBeforeCreationIsCountedOnceTheFolderIsBound) {
  WriteFile(ObjectFileName(1), std::string(11, 'a'));
  WriteFile(ObjectFileName(2), std::string(22, 'b'));
  tERROR done = ERR_UNEXPECTED;
  hOBJECT s = NewStorage(tmp(), &done, 100);  // the setter succeeds before the folder is bound
  EXPECT_EQ(done, errOK);
  HVStorageData* d = StorageData(s);
  EXPECT_EQ(d->m_nSizeLimit, 100u);
  EXPECT_EQ(d->m_nCount, 2u);
  EXPECT_EQ(d->m_nTotalSize, 33u);
  EXPECT_EQ(Recounts(), 1u);
  ObjClose(s);
}

}  // namespace
}  // namespace hv
