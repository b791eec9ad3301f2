/*
 * Checks the retry rules with fixed inputs: which answers are repeated, the range of each delay,
 * and the limits on tries and time. Since the random draw and the elapsed time are plain
 * arguments, no test sleeps or depends on chance.
 */
#include "fleet/retry.h"

#include <gtest/gtest.h>

namespace hv::fleet {
namespace {

TEST(RetryTest, WhichAnswersAreTriedAgain) {
  // Rows with status 400 and RequestTimeout are retried for the code alone, rows with an empty
  // code for the status alone.
  struct Case {
    int status;
    const char* code;
    bool retry;
  } cases[] = {
      {0, "", true},
      {500, "InternalError", true},
      {502, "", true},
      {503, "SlowDown", true},
      {504, "", true},
      {429, "", true},
      {400, "RequestTimeout", true},
      {501, "NotImplemented", false},
      {400, "BadDigest", false},
      {403, "AccessDenied", false},
      {403, "SignatureDoesNotMatch", false},
      {404, "NoSuchKey", false},
      {409, "BucketNotEmpty", false},
      {412, "PreconditionFailed", false},
      {416, "InvalidRange", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryableAnswer(c.status, c.code), c.retry) << c.status << " " << c.code;
  }
}

TEST(RetryTest, DelaysGrowExponentiallyWithJitterUpToTheCap) {
  RetryPolicy p;
  p.first_delay_ms = 100;
  p.max_delay_ms = 1000;
  // The largest random draw gives the cap of each step; any draw stays within it.
  const int64_t caps[] = {100, 200, 400, 800, 1000, 1000, 1000};
  for (int tries = 1; tries <= 7; ++tries) {
    int64_t cap = caps[tries - 1];
    // A draw equal to the cap survives the modulo by cap + 1 unchanged, which shows that the upper
    // bound itself can be drawn.
    EXPECT_EQ(RetryDelayMs(p, tries, static_cast<uint64_t>(cap)), cap) << tries;
    EXPECT_EQ(RetryDelayMs(p, tries, 0), 0) << tries;
    for (uint64_t r : {uint64_t(7), uint64_t(123456789), UINT64_MAX}) {
      int64_t d = RetryDelayMs(p, tries, r);
      EXPECT_GE(d, 0);
      EXPECT_LE(d, cap);
    }
  }
  EXPECT_LE(RetryDelayMs(p, 1000, UINT64_MAX), 1000);  // no overflow after many tries
}

TEST(RetryTest, TriesAreBoundedInNumberAndTime) {
  RetryPolicy p;
  p.max_tries = 3;
  p.budget_ms = 1000;
  EXPECT_TRUE(MayTryAgain(p, 1, 0, 100));
  // 800 + 200 meets the budget of 1000 exactly and passes; 900 + 101 below is one over.
  EXPECT_TRUE(MayTryAgain(p, 2, 800, 200));
  EXPECT_FALSE(MayTryAgain(p, 3, 0, 0));
  EXPECT_FALSE(MayTryAgain(p, 1, 900, 101));
  EXPECT_FALSE(MayTryAgain(p, 1, 1001, 0));
}

}  // namespace
}  // namespace hv::fleet
