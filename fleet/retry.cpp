/*
 * Decides whether a failed call is repeated, how long to wait first and whether the limits still
 * allow it. The three functions keep no state: the caller supplies the count of tries, the random
 * draw and the elapsed time.
 */
#include "fleet/retry.h"

#include <algorithm>

namespace hv::fleet {

bool RetryableAnswer(int http_status, std::string_view code) {
  if (http_status == 0 || http_status == 429) return true;
  if (http_status >= 500 && http_status != 501) return true;
  return code == "SlowDown" || code == "RequestTimeout" || code == "InternalError" ||
         code == "ServiceUnavailable" || code == "Throttling" || code == "ThrottlingException";
}

int64_t RetryDelayMs(const RetryPolicy& policy, int tries, uint64_t random) {
  int64_t cap = std::max<int64_t>(policy.first_delay_ms, 0);
  // Doubling ends once the maximum is reached, so a large tries does not keep growing cap. From
  // 100 with a maximum of 1000 it goes 200, 400, 800, 1600, and the next line cuts it to 1000.
  for (int i = 1; i < tries && cap < policy.max_delay_ms; ++i) cap *= 2;
  cap = std::min(cap, policy.max_delay_ms);
  if (cap <= 0) return 0;
  return static_cast<int64_t>(random % static_cast<uint64_t>(cap + 1));
}

bool MayTryAgain(const RetryPolicy& policy, int tries, int64_t elapsed_ms, int64_t delay_ms) {
  return tries < policy.max_tries && elapsed_ms + delay_ms <= policy.budget_ms;
}

}  // namespace hv::fleet
