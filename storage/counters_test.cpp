/*
 * Asks GetCount through the storage's method table which files each type takes in, when a cached
 * count serves and what stays unwritten on failure. Files are put straight into the store folder,
 * so the storage learns of them only by a recount, and the recount's trace line tells a fresh
 * answer from a cached one.
 */
#include "storage/counters.h"

#include "storage/storage_ops_fixture.h"

namespace hv::testing {
namespace {

class CountersTest : public StorageOpsTest {
 protected:
  int Recounts() { return static_cast<int>(TraceStarting("hv\tcCOUNT_REFRESH:").size()); }
  tERROR Count(tDWORD* n, tDWORD type) { return Methods(storage_).GetCount(storage_, n, type); }
};

TEST_F(CountersTest, EachTypeAnswersFromTheCountOfVisibleObjectFiles) {
  // Sizes 10, 20 and 30 make the wanted 60. The text file does not fit the object file mask; if it
  // counted, the answers would be 4 files and 100 bytes.
  WriteFile("store/0000000000000001.zrq", std::string(10, 'a'), FILE_ATTR_READONLY);
  WriteFile("store/0000000000000002.zrq", std::string(20, 'b'),
            FILE_ATTR_SYSTEM | FILE_ATTR_READONLY);
  WriteFile("store/0000000000000003.zrq", std::string(30, 'c'));
  WriteFile("store/not-an-object.txt", std::string(40, 'd'));
  const struct {
    tDWORD type;
    tDWORD want;
  } cases[] = {
      {cCOUNT_TOTAL, 3}, {cCOUNT_READONLY, 2}, {cCOUNT_SYSTEM, 1}, {cCOUNT_TOTAL_SIZE, 60}};
  for (const auto& c : cases) {
    tDWORD n = 0xAB;
    EXPECT_EQ(Count(&n, c.type), errOK) << c.type;
    EXPECT_EQ(n, c.want) << c.type;
  }
  // A type beyond the table leaves the answer alone.
  tDWORD n = 0xAB;
  EXPECT_EQ(Count(&n, 4), ERR_INVALID_PARAMETER);
  EXPECT_EQ(n, 0xABu);
  EXPECT_EQ(Count(nullptr, cCOUNT_TOTAL), ERR_INVALID_PARAMETER);
}

TEST_F(CountersTest, ACachedCountIsKeptUntilARefreshAStoreOrADelete) {
  WriteFile("store/0000000000000001.zrq", "x");
  tDWORD n = 0;
  TraceTexts();
  ASSERT_EQ(Count(&n, cCOUNT_TOTAL), errOK);
  EXPECT_EQ(n, 1u);
  WriteFile("store/0000000000000002.zrq", "y");  // behind the storage's back
  // The cached 1 is not 0, so the folder is not read and the second file stays unseen until the
  // refresh.
  ASSERT_EQ(Count(&n, cCOUNT_TOTAL), errOK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(Recounts(), 1);
  ASSERT_EQ(Count(&n, cCOUNT_TOTAL | cCOUNT_REFRESH), errOK);
  EXPECT_EQ(n, 2u);
  // Three calls have left by now, but Recounts() above already took the earlier trace lines. The
  // type reads 0 because a successful recount drops the refresh bit.
  EXPECT_EQ(TraceStarting("hv\tLeave HVStorage::GetCount"),
            (std::vector<std::string>{
                "hv\tLeave HVStorage::GetCount, countType = 0, count = 2, res = errOK"}));
  // A delete makes the next count start again, so the deleted object is never counted.
  ASSERT_EQ(Methods(storage_).DeleteObject(storage_, 1), errOK);
  ASSERT_EQ(Count(&n, cCOUNT_TOTAL), errOK);
  EXPECT_EQ(n, 1u);
}

TEST_F(CountersTest, AnEmptyFolderIsCountedOnEveryRequest) {
  tDWORD n = 7;
  TraceTexts();
  ASSERT_EQ(Count(&n, cCOUNT_TOTAL), errOK);
  // A count of 0 means not known, so the second call recounts as well.
  ASSERT_EQ(Count(&n, cCOUNT_TOTAL), errOK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Recounts(), 2);
}

TEST_F(CountersTest, AFailingRecountIsReturnedAndTheAnswerIsNotWritten) {
  // The error ends the call before n is written; the leave line prints the preset 0xAB as 171.
  kernel().InjectFault("Reset", 1, ERR_FAILED);
  tDWORD n = 0xAB;
  EXPECT_EQ(Count(&n, cCOUNT_TOTAL | cCOUNT_REFRESH), ERR_FAILED);
  EXPECT_EQ(n, 0xABu);
  kernel().ClearFaults();
  // The leave line keeps the refresh bit when the recount failed.
  EXPECT_EQ(
      TraceStarting("hv\tLeave HVStorage::GetCount"),
      (std::vector<std::string>{
          "hv\tLeave HVStorage::GetCount, countType = 2147483648, count = 171, res = ERR_FAILED"}));
}

TEST_F(CountersTest, AnUninitialisedStorageAnswersNothing) {
  tERROR done = errOK;
  // Creation fails on the missing folder but still hands out the object, which therefore has to be
  // closed below.
  hOBJECT s = NewStorage(tmp() + "/missing", &done);
  ASSERT_TRUE(HV_FAILED(done));
  tDWORD n = 5;
  EXPECT_EQ(Methods(s).GetCount(s, &n, cCOUNT_TOTAL), ERR_NOT_INITIALIZED);
  EXPECT_EQ(n, 5u);
  ObjClose(s);
}

}  // namespace
}  // namespace hv::testing
