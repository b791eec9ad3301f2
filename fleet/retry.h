// When a failed call to the central store is tried again, and after how long: exponential
// back-off with full jitter, bounded by a number of tries and by a total time.
#pragma once

#include <cstdint>
#include <string_view>

namespace hv::fleet {

struct RetryPolicy {
  int max_tries = 8;             // tries in all, the first among them
  int64_t budget_ms = 60'000;    // no try starts later than this after the first
  int64_t first_delay_ms = 100;  // the most the wait before the second try can be
  int64_t max_delay_ms = 5'000;  // the most any wait can be
};

// Whether an answer may succeed when asked again: no answer at all (http_status 0), a 5xx
// but 501 (not implemented), 429, or one of the codes stores throttle or fail briefly with.
bool RetryableAnswer(int http_status, std::string_view code);

// The wait before try number `tries` + 1 after `tries` tries failed, from random (any 64-bit
// value, uniformly drawn): uniform over [0, min(max_delay, first_delay * 2^(tries - 1))].
int64_t RetryDelayMs(const RetryPolicy& policy, int tries, uint64_t random);

// Whether another try may start: fewer than max_tries so far, and elapsed_ms (since the
// first began) plus the wait before it within the budget.
bool MayTryAgain(const RetryPolicy& policy, int tries, int64_t elapsed_ms, int64_t delay_ms);

}  // namespace hv::fleet
