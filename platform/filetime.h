// FILETIME values (100 ns units since 1601-01-01 UTC) and Unix times.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace hv::platform {

// The FILETIME of the Unix epoch, 1970-01-01 UTC.
constexpr uint64_t kUnixEpochFiletime = 116444736000000000ull;

// A Unix time: seconds (negative before 1970) and nanoseconds 0..999999999.
struct UnixTime {
  int64_t sec;
  int64_t nsec;
};

// The Unix time of a FILETIME. Exact: every FILETIME, before 1970 too, has one.
HV_PLATFORM_API UnixTime FiletimeToUnix(uint64_t filetime);

// The FILETIME of a Unix time, with the nanoseconds cut to whole 100 ns (toward the
// past, so FiletimeToUnix(UnixToFiletime(t)) <= t < that + 100 ns). False when the time
// is before 1601 or after the last FILETIME, or nsec is outside 0..999999999.
HV_PLATFORM_API bool UnixToFiletime(UnixTime time, uint64_t* filetime);

}  // namespace hv::platform
