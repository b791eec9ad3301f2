/*
 * Checks ParseTimeSpec against a table of texts with a fixed now, so the results do not depend on
 * the clock.
 */
#include "cli/time_spec.h"

#include <gtest/gtest.h>

namespace hvq {
namespace {

TEST(TimeSpecTest, DatesTimesAndAges) {
  const int64_t now = 1798156800;  // 2026-12-25T00:00:00Z
  // Expected times are distances from midnight: 12:30 the day before is 11.5 hours back, 41400
  // seconds, and 15 seconds later leaves 41385. nullopt marks text that must be refused.
  const struct {
    const char* text;
    std::optional<int64_t> at;
  } cases[] = {
      {"2026-12-25", now},
      {"2026-12-24T12:30", now - 41400},
      {"2026-12-24T12:30:15Z", now - 41385},
      {"2026-12-24 12:30:15", now - 41385},
      {"2026-12-24T12:30:15.880Z", now - 41385},
      {"2026-12-24T12:30:15.Z", std::nullopt},
      {"2026-12-25T01:00:00+01:00", now},
      {"2026-12-24T23:00:00-01:00", now},
      {"30d", now - 30 * 86400},
      {"12h", now - 12 * 3600},
      {"90m", now - 5400},
      {"2w", now - 14 * 86400},
      {"45s", now - 45},
      {"2026-02-31", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-25T25:00", std::nullopt},
      {"2026-12-25T10", std::nullopt},
      {"2026-12-25x", std::nullopt},
      {"30", std::nullopt},
      {"d", std::nullopt},
      {"3y", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimeSpec(c.text, now), c.at) << c.text;
}

}  // namespace
}  // namespace hvq
