/*
 * Checks the digits, the accepted prefixes and the three outcomes of a lookup, including an
 * identifier that is listed twice and an empty list.
 */
#include "cli/ids.h"

#include <gtest/gtest.h>

namespace hvq {
namespace {

TEST(IdsTest, FormatsSixteenLowercaseDigits) {
  EXPECT_EQ(FormatId(0), "0000000000000000");
  EXPECT_EQ(FormatId(0x0123456789ABCDEFull), "0123456789abcdef");
  EXPECT_EQ(FormatId(UINT64_MAX), "ffffffffffffffff");
}

TEST(IdsTest, PrefixesAreOneToSixteenHexDigitsOfAnyCase) {
  EXPECT_EQ(NormalizePrefix("0123ABcd"), "0123abcd");
  EXPECT_EQ(NormalizePrefix("FFFFFFFFFFFFFFFF"), "ffffffffffffffff");
  // Refused are the empty text, a non-hex letter, 18 digits, a "0x" lead, a trailing space, a sign
  // and bytes outside ASCII.
  for (const char* bad : {"", "g", "01234567890abcdef0", "0x12", "12 ", "-1", "\xc3\xa9"}) {
    EXPECT_FALSE(NormalizePrefix(bad)) << bad;
  }
}

TEST(IdsTest, MatchesUniqueAmbiguousAndUnknownPrefixes) {
  const std::vector<uint64_t> ids = {0x0123456789abcdefull, 0x0123ffff00000000ull,
                                     0xabcdef0000000000ull,
                                     0xabcdef0000000000ull /* listed twice */};
  PrefixMatch m = MatchPrefix("01234", ids);
  EXPECT_EQ(m.kind, PrefixMatch::kFound);
  EXPECT_EQ(m.id, 0x0123456789abcdefull);

  // "0123" begins two identifiers, and one more digit, as in "01234" above, settles on the first.
  m = MatchPrefix("0123", ids);
  EXPECT_EQ(m.kind, PrefixMatch::kAmbiguous);
  EXPECT_EQ(m.candidates, (std::vector<uint64_t>{0x0123456789abcdefull, 0x0123ffff00000000ull}));

  // A duplicate of one identifier is not an ambiguity.
  m = MatchPrefix("ab", ids);
  EXPECT_EQ(m.kind, PrefixMatch::kFound);
  EXPECT_EQ(m.id, 0xabcdef0000000000ull);

  EXPECT_EQ(MatchPrefix("9", ids).kind, PrefixMatch::kUnknown);
  // All 16 digits are given and only the last differs, so a near miss must not match.
  EXPECT_EQ(MatchPrefix("0123456789abcdee", ids).kind, PrefixMatch::kUnknown);
  EXPECT_EQ(MatchPrefix("0", {}).kind, PrefixMatch::kUnknown);
}

}  // namespace
}  // namespace hvq
