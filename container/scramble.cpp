// The bulk loop below must run in vector registers whatever the build's optimisation level.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize")
#endif

#include "container/scramble.h"

#include <cstring>

// On x86-64 the bulk loop is built twice, for the baseline's 16-byte vectors and for AVX2's
// 32-byte ones, and the loader picks the one the processor runs. Not in the sanitizer builds:
// the loader's choice runs before their run-time is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define HV_XOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define HV_XOR_CLONES
#endif

namespace hv::container {
namespace {

// At least this many bytes of repeated key are XORed per pass, so short keys still run
// through the word loop rather than one key length at a time. A buffer up to this size
// takes a pattern of just its own length.
constexpr size_t kPatternMin = 512;

// dst = from ^ key for n bytes, eight at a time (unaligned loads and stores through memcpy,
// which compile to single moves), the last n mod 8 one by one; dst is from itself or does
// not overlap it. Written as plain loops so that the compiler vectorises the word loop (the
// file is compiled with the vectoriser on).
inline void XorBytes(uint8_t* dst, const uint8_t* from, const uint8_t* __restrict key, size_t n) {
  const size_t words = n / sizeof(uint64_t);
  for (size_t w = 0; w < words; ++w) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, from + w * sizeof(a), sizeof(a));
    std::memcpy(&b, key + w * sizeof(b), sizeof(b));
    a ^= b;
    std::memcpy(dst + w * sizeof(a), &a, sizeof(a));
  }
  for (size_t i = words * sizeof(uint64_t); i < n; ++i) dst[i] = from[i] ^ key[i];
}

// pattern[i] = key[(phase + i) mod key_length] for i < n (phase < key_length): the key once
// from its phase, then the filled part copied behind itself, so that a short buffer costs a
// few copies rather than one per key length.
void FillPattern(const uint8_t* key, size_t key_length, size_t phase, uint8_t* pattern, size_t n) {
  size_t filled = key_length - phase < n ? key_length - phase : n;
  std::memcpy(pattern, key + phase, filled);
  if (filled < n) {
    const size_t m = phase < n - filled ? phase : n - filled;
    std::memcpy(pattern + filled, key, m);
    filled += m;
  }
  // Here filled is n or key_length: every copy below starts a whole number of key lengths on.
  while (filled < n) {
    const size_t m = filled < n - filled ? filled : n - filled;
    std::memcpy(pattern + filled, pattern, m);
    filled += m;
  }
}

}  // namespace

void XorWithKey(const uint8_t* key, size_t key_length, uint64_t pos, uint8_t* buffer,
                size_t length) {
  XorCopyWithKey(key, key_length, pos, buffer, buffer, length);
}

HV_XOR_CLONES void XorCopyWithKey(const uint8_t* key, size_t key_length, uint64_t pos,
                                  const uint8_t* from, uint8_t* buffer, size_t length) {
  if (key_length == 0) {
    if (from != buffer && length != 0) std::memcpy(buffer, from, length);
    return;
  }
  if (length == 0) return;

  // A short buffer (a property record, a piece's end) against a short key: the key bytes it
  // takes, laid out from its phase, in one pass.
  if (length <= kPatternMin && key_length < kPatternMin) {
    uint8_t pattern[kPatternMin];
    FillPattern(key, key_length, static_cast<size_t>(pos % key_length), pattern, length);
    XorBytes(buffer, from, pattern, length);
    return;
  }

  // A short key is repeated into a pattern of whole key copies at least kPatternMin long;
  // the pattern has the key's period, so positions map onto it the same way.
  uint8_t pattern[2 * kPatternMin];  // copies * key_length < kPatternMin + key_length
  const uint8_t* source = key;
  size_t period = key_length;
  if (key_length < kPatternMin) {
    const size_t copies = (kPatternMin + key_length - 1) / key_length;
    period = copies * key_length;
    FillPattern(key, key_length, 0, pattern, period);
    source = pattern;
  }

  size_t k = static_cast<size_t>(pos % period);
  while (length > 0) {
    size_t n = period - k < length ? period - k : length;
    XorBytes(buffer, from, source + k, n);
    buffer += n;
    from += n;
    length -= n;
    k = 0;
  }
}

}  // namespace hv::container
