#include "container/scramble.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace hv::container {
namespace {

// The rule stated byte by byte: the first byte takes key byte pos mod key length, each next
// byte the next key byte, back to 0 at the key's end (also where pos + i would wrap).
std::vector<uint8_t> Reference(const std::vector<uint8_t>& key, uint64_t pos,
                               std::vector<uint8_t> data) {
  size_t k = pos % key.size();
  for (auto& b : data) {
    b ^= key[k];
    k = (k + 1) % key.size();
  }
  return data;
}

TEST(XorWithKeyTest, MatchesTheByteRuleForKeyLengthsPositionsAndSizes) {
  std::mt19937_64 rng(7);
  const size_t key_lengths[] = {1, 3, 7, 8, 9, 64, 255, 256, 257, 511, 512, 1000};
  const uint64_t positions[] = {0, 1, 5, 8, 255, 4096, 0xFFFFFFFFull + 3, ~0ull - 10};
  // 511 to 513 and 1000 sit on both sides of where short buffers take a pattern of their own.
  const size_t sizes[] = {0, 1, 7, 8, 31, 32, 33, 255, 256, 257, 511, 512, 513, 1000, 4096, 10000};
  for (size_t kl : key_lengths) {
    std::vector<uint8_t> key(kl);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (uint64_t pos : positions) {
      for (size_t n : sizes) {
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> got = data;
        XorWithKey(key.data(), key.size(), pos, got.data(), got.size());
        ASSERT_EQ(got, Reference(key, pos, data))
            << "key " << kl << " pos " << pos << " size " << n;
        // The copying form, into a buffer one byte past a word boundary, leaves its source.
        std::vector<uint8_t> copy(n + 1, 0xEE);
        const std::vector<uint8_t> source = data;
        XorCopyWithKey(key.data(), key.size(), pos, source.data(), copy.data() + 1, n);
        ASSERT_EQ(std::vector<uint8_t>(copy.begin() + 1, copy.end()), got)
            << "copy, key " << kl << " size " << n;
        ASSERT_EQ(copy[0], 0xEE);
        ASSERT_EQ(source, data);
      }
    }
  }
}

TEST(XorWithKeyTest, AnEmptyKeyCopiesAsItIs) {
  const uint8_t from[5] = {1, 2, 3, 4, 5};
  uint8_t to[5] = {};
  XorCopyWithKey(nullptr, 0, 3, from, to, sizeof(to));
  EXPECT_EQ(std::vector<uint8_t>(to, to + 5), std::vector<uint8_t>(from, from + 5));
}

TEST(XorWithKeyTest, EightByteKeyAtDataPositionTenUsesKeyByteTwo) {
  const uint8_t key[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  uint8_t b = 0;
  XorWithKey(key, 8, 10, &b, 1);
  EXPECT_EQ(b, 0x30);
}

TEST(XorWithKeyTest, EmptyKeyLeavesBytesAndTwiceRestores) {
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  XorWithKey(nullptr, 0, 3, data.data(), data.size());
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  const uint8_t key[3] = {9, 8, 7};
  XorWithKey(key, 3, 2, data.data(), data.size());
  EXPECT_NE(data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  XorWithKey(key, 3, 2, data.data(), data.size());
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace hv::container
