/*
 * Checks SafeText against a table of exact results, against every byte value at once, and with
 * tabs kept. The table pairs each kind of escape with input that triggers it, including malformed
 * UTF-8.
 */
#include "cli/escape.h"

#include <gtest/gtest.h>

namespace hvq {
namespace {

TEST(EscapeTest, ControlsAndInvalidBytesBecomeVisibleEscapes) {
  // The NUL case passes an explicit length, since building a string from a bare literal would stop
  // at the NUL.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays
      {"a\nb", "a\\nb"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"\xc3", "\\xc3"},                                    // cut sequence
      {"\xc0\xaf", "\\xc0\\xaf"},                           // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                  // surrogate
      {"\xc2\x85next", "\\u{0085}next"},                    // C1 next-line
      {"x\xe2\x80\xa8y", "x\\u{2028}y"},                    // line separator
      {"evil\xe2\x80\xaetxt.exe", "evil\\u{202e}txt.exe"},  // right-to-left override
  };
  for (const auto& c : cases) EXPECT_EQ(SafeText(c.in), c.out) << c.in;
}

TEST(EscapeTest, NoOutputLineCanBeForged) {
  std::string hostile;
  // In ascending order no lead byte is followed by a continuation byte, so each byte from 0x80 up
  // is escaped singly.
  for (int b = 0; b < 256; ++b) hostile.push_back(static_cast<char>(b));
  std::string safe = SafeText(hostile);
  for (unsigned char c : safe) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << static_cast<int>(c);
  EXPECT_TRUE(IsUtf8(safe));
}

TEST(EscapeTest, TabsStayOnlyWhenAsked) {
  EXPECT_EQ(SafeText("hv\tEnter", true), "hv\tEnter");
  // Keeping tabs must not let a newline through.
  EXPECT_EQ(SafeText("hv\tEnter\n", true), "hv\tEnter\\n");
}

}  // namespace
}  // namespace hvq
