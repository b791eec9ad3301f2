/*
 * Pins the exact text that the size, count, time, attribute and mode functions give back, by
 * comparing each result with a literal. The two size tests walk tables of cases and print the
 * failing input; EXPECT rather than ASSERT lets the later cases run after a failure. The time test
 * builds its inputs from the Unix epoch's FILETIME, so its expected dates rest on that constant
 * too.
 */
#include "cli/format.h"

#include <gtest/gtest.h>

#include "platform/filetime.h"

namespace hvq {
namespace {

TEST(FormatTest, SizesUseBinaryUnitsWithAtMostOneDecimal) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {1075, "1 KiB"},  // 1.0498 KiB: a tenth is rounded
      {1076, "1.1 KiB"},
      {102348, "99.9 KiB"},
      {102349, "100 KiB"},  // 99.95 KiB rounds to 100: no decimal
      {(99ull << 20) + (97ull << 10), "99.1 MiB"},
      {100ull << 20, "100 MiB"},
      {(100ull << 20) + (1ull << 19), "101 MiB"},  // 100.5 MiB: no decimal from 100 on
      {(1ull << 20) - 1, "1 MiB"},                 // 1023.999 KiB rounds into the next unit
      {5ull << 30, "5 GiB"},
      {UINT64_MAX, "16 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

// The two overflows arise at different steps: 18446744073709551616 is already 2^64 as digits,
// while 16777216 fits and only 2^24 * 2^40 exceeds 64 bits.
TEST(FormatTest, ParsesSizesWithSuffixes) {
  const struct {
    const char* text;
    // An optional keeps the valid size 0 apart from a refused text.
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"100", 100},
      {"100B", 100},
      {"4k", 4096},
      {"100M", 100ull << 20},
      {"100MiB", 100ull << 20},
      {"2gb", 2ull << 30},
      {"1T", 1ull << 40},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // does not fit
      {"16777216T", std::nullopt},             // 2^64 after the shift
      {"", std::nullopt},
      {"M", std::nullopt},
      {"1.5G", std::nullopt},
      {"10X", std::nullopt},
      {"10MX", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSize(c.text), c.value) << c.text;
}

TEST(FormatTest, CountsTakeTheSingularForOne) {
  EXPECT_EQ(Plural(0, "byte"), "0 bytes");
  EXPECT_EQ(Plural(1, "byte"), "1 byte");
  EXPECT_EQ(Plural(2, "object"), "2 objects");
}

TEST(FormatTest, FiletimesAreIsoUtcWithOptionalFraction) {
  const uint64_t epoch = hv::platform::kUnixEpochFiletime;
  EXPECT_EQ(FormatFiletime(epoch, true), "1970-01-01T00:00:00Z");
  // 2024-02-29 12:34:56 UTC is 1709210096 s after the epoch.
  uint64_t leap = epoch + 1709210096ull * 10000000ull;
  EXPECT_EQ(FormatFiletime(leap, false), "2024-02-29T12:34:56Z");
  // 2500000 units of 100 ns are 0.25 s; the trailing zeros of the seven digits are dropped.
  EXPECT_EQ(FormatFiletime(leap + 2500000, true), "2024-02-29T12:34:56.25Z");
  // One unit is the smallest fraction, so its leading zeros must stay.
  EXPECT_EQ(FormatFiletime(leap + 1, true), "2024-02-29T12:34:56.0000001Z");
  EXPECT_EQ(FormatFiletime(leap + 2500000, false), "2024-02-29T12:34:56Z");
  // Before 1970, and the first FILETIME.
  EXPECT_EQ(FormatFiletime(epoch - 10000000, false), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatFiletime(0, false), "1601-01-01T00:00:00Z");
  // The last second of year 9999, and the next one: a year of five digits.
  const uint64_t last_of_9999 = 2650467743990000000ull;
  EXPECT_EQ(FormatFiletime(last_of_9999, false), "9999-12-31T23:59:59Z");
  EXPECT_EQ(FormatFiletime(last_of_9999 + 10000000, false), "10000-01-01T00:00:00Z");
}

TEST(FormatTest, AttributeLettersFollowTheBits) {
  EXPECT_EQ(AttributeLetters(0), "-");
  EXPECT_EQ(AttributeLetters(0x80), "N");
  // 0x27 is 0x01, 0x02, 0x04 and 0x20.
  EXPECT_EQ(AttributeLetters(0x27), "RHSA");
  EXPECT_EQ(AttributeLetters(0x10 | 0x2000), "DI");
  EXPECT_EQ(AttributeLetters(0x21 | 0x40000), "RA+0x40000");
}

TEST(FormatTest, ModesAsLsPrintsThem) {
  EXPECT_EQ(ModeString(0644), "rw-r--r--");
  EXPECT_EQ(ModeString(0755), "rwxr-xr-x");
  EXPECT_EQ(ModeString(04755), "rwsr-xr-x");
  // A capital S marks a set-group-ID bit without the group's execute bit beneath it.
  EXPECT_EQ(ModeString(02644), "rw-r-Sr--");
  EXPECT_EQ(ModeString(01777), "rwxrwxrwt");
  EXPECT_EQ(ModeString(01776), "rwxrwxrwT");
  EXPECT_EQ(ModeOctal(0644), "0644");
  EXPECT_EQ(ModeOctal(04755), "4755");
}

}  // namespace
}  // namespace hvq
