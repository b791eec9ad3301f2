// FILETIME <-> Unix time at 100 ns, before and after 1970.
#include "platform/filetime.h"

#include <gtest/gtest.h>

namespace hv::platform {
namespace {

// Each row goes to Unix time and back. One tick before the epoch gives d = 1, so zero whole
// seconds and a remainder of 1; borrowing a second yields -1 s and (10000000 - 1) * 100 =
// 999999900 ns.
TEST(FiletimeTest, ConversionIsExactBothWays) {
  struct Case {
    uint64_t filetime;
    int64_t sec;
    int64_t nsec;
  } cases[] = {
      {kUnixEpochFiletime, 0, 0},
      {kUnixEpochFiletime + 1, 0, 100},
      {kUnixEpochFiletime - 1, -1, 999999900},
      {kUnixEpochFiletime - 10000000, -1, 0},
      {0, -11644473600, 0},                            // 1601-01-01
      {133485408001234567ull, 1704067200, 123456700},  // 2024-01-01 00:00:00.1234567
      {116444735995000000ull, -1, 500000000},          // half a second before 1970
  };
  for (const Case& c : cases) {
    UnixTime t = FiletimeToUnix(c.filetime);
    EXPECT_EQ(t.sec, c.sec) << c.filetime;
    EXPECT_EQ(t.nsec, c.nsec) << c.filetime;
    uint64_t back = 0;
    ASSERT_TRUE(UnixToFiletime(t, &back)) << c.filetime;
    EXPECT_EQ(back, c.filetime);
  }
}

// For -1 s and 999999999 ns the fraction is 9999999 ticks, which leaves 10000000 - 9999999 = 1
// tick below the epoch.
TEST(FiletimeTest, NanosecondsBelow100AreCutTowardThePast) {
  uint64_t ft = 0;
  ASSERT_TRUE(UnixToFiletime(UnixTime{0, 199}, &ft));
  EXPECT_EQ(ft, kUnixEpochFiletime + 1);
  ASSERT_TRUE(UnixToFiletime(UnixTime{-1, 999999999}, &ft));
  EXPECT_EQ(ft, kUnixEpochFiletime - 1);
}

TEST(FiletimeTest, TimesOutsideTheRangeAreRefused) {
  uint64_t ft = 0;
  EXPECT_FALSE(UnixToFiletime(UnixTime{-11644473601, 0}, &ft));  // before 1601
  EXPECT_FALSE(UnixToFiletime(UnixTime{0, -1}, &ft));
  EXPECT_FALSE(UnixToFiletime(UnixTime{0, 1000000000}, &ft));
  // Refused by comparing seconds against the room above the epoch, before a multiplication into
  // ticks could wrap.
  EXPECT_FALSE(UnixToFiletime(UnixTime{INT64_MAX, 0}, &ft));
  UnixTime last = FiletimeToUnix(UINT64_MAX);
  ASSERT_TRUE(UnixToFiletime(last, &ft));
  EXPECT_EQ(ft, UINT64_MAX);
}

}  // namespace
}  // namespace hv::platform
