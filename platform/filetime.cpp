// FILETIME <-> Unix time, exact at 100 ns, without wider-than-64-bit arithmetic.
#include "platform/filetime.h"

namespace hv::platform {
namespace {
constexpr uint64_t kTicksPerSecond = 10000000ull;
}

UnixTime FiletimeToUnix(uint64_t filetime) {
  UnixTime t;
  if (filetime >= kUnixEpochFiletime) {
    uint64_t d = filetime - kUnixEpochFiletime;
    t.sec = static_cast<int64_t>(d / kTicksPerSecond);
    t.nsec = static_cast<int64_t>(d % kTicksPerSecond) * 100;
  } else {
    uint64_t d = kUnixEpochFiletime - filetime;
    t.sec = -static_cast<int64_t>(d / kTicksPerSecond);
    uint64_t rem = d % kTicksPerSecond;
    t.nsec = 0;
    if (rem != 0) {
      t.sec -= 1;
      t.nsec = static_cast<int64_t>(kTicksPerSecond - rem) * 100;
    }
  }
  return t;
}

bool UnixToFiletime(UnixTime time, uint64_t* filetime) {
  if (time.nsec < 0 || time.nsec > 999999999) return false;
  uint64_t frac = static_cast<uint64_t>(time.nsec / 100);
  if (time.sec >= 0) {
    uint64_t sec = static_cast<uint64_t>(time.sec);
    // Room left above the epoch, in whole seconds and then in ticks.
    uint64_t room = UINT64_MAX - kUnixEpochFiletime;
    if (sec > room / kTicksPerSecond) return false;
    uint64_t ticks = sec * kTicksPerSecond;
    if (ticks > room - frac) return false;
    *filetime = kUnixEpochFiletime + ticks + frac;
    return true;
  }
  // Before 1970: the magnitude of the seconds, less the ticks of the fraction.
  uint64_t sec = static_cast<uint64_t>(-(time.sec + 1)) + 1;
  if (sec > kUnixEpochFiletime / kTicksPerSecond) return false;
  uint64_t below = sec * kTicksPerSecond - frac;
  if (below > kUnixEpochFiletime) return false;
  *filetime = kUnixEpochFiletime - below;
  return true;
}

}  // namespace hv::platform
