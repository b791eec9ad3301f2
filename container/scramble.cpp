// The bulk loop below must run in vector registers whatever the build's optimisation level.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize")
#endif

#include "container/scramble.h"

#include <cstring>

namespace hv::container {
namespace {

// At least this many bytes of repeated key are XORed per pass, so short keys still run
// through the word loop rather than one key length at a time.
constexpr size_t kPatternMin = 512;

// dst ^= src for n bytes. Written as the plain loop so that the compiler vectorises it (the
// file is compiled with the vectoriser on, see the pragma at the top).
inline void XorBytes(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

void XorWithKey(const uint8_t* key, size_t key_length, uint64_t pos, uint8_t* buffer, size_t length) {
  if (key_length == 0 || length == 0) return;

  // A short key is repeated into a pattern of whole key copies at least kPatternMin long;
  // the pattern has the key's period, so positions map onto it the same way.
  uint8_t pattern[2 * kPatternMin];  // copies * key_length < kPatternMin + key_length
  const uint8_t* source = key;
  size_t period = key_length;
  if (key_length < kPatternMin) {
    size_t copies = (kPatternMin + key_length - 1) / key_length;
    period = copies * key_length;
    for (size_t c = 0; c < copies; ++c) std::memcpy(pattern + c * key_length, key, key_length);
    source = pattern;
  }

  size_t k = static_cast<size_t>(pos % period);
  while (length > 0) {
    size_t n = period - k < length ? period - k : length;
    XorBytes(buffer, source + k, n);
    buffer += n;
    length -= n;
    k = 0;
  }
}

}  // namespace hv::container
