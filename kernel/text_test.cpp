// The conversions between the ABI's code pages: ASCII is copied unit for unit, anything
// else goes through the lossless decoder, and both give what the decoder gives.

#include "kernel/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "host/abi/ids.h"
#include "platform/utf.h"

namespace hv::kernel {
namespace {

TEST(TextTest, WidenAndNarrowMatchTheDecoderAndRoundTrip) {
  const std::string long_ascii(300, 'a');
  const std::string cases[] = {
      "",
      "/work/store/00ab12cd34ef5678.zrq",
      "cNP_HV_FULLNAME",
      std::string("nul\0inside", 10),
      "\x7f",
      "caf\xc3\xa9",  // UTF-8 é
      "bad\xff"
      "byte",                       // a byte that does not decode
      long_ascii + "\xe2\x82\xac",  // ASCII first, then a 3-byte sequence at the end
      "\xf0\x9f\x98\x80 x",         // a pair of surrogates
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    std::u16string wide = Widen(bytes);
    EXPECT_EQ(wide, platform::BytesToUtf16(bytes));
    EXPECT_EQ(Narrow(wide), platform::Utf16ToBytesLenient(wide));
    EXPECT_EQ(Narrow(wide), bytes);
  }
}

TEST(TextTest, AnyBytesComeBackUnchanged) {
  // A string property kept in the code page it is given in relies on this: text of the same
  // code page is stored and read back without the conversion.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(random() % 24, '\0');
    for (char& c : bytes)
      c = static_cast<char>(random() % 4 == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
    EXPECT_EQ(Narrow(Widen(bytes)), bytes) << round;
  }
  for (const char* bytes :
       {"\xc0\xaf", "\xed\xa0\x80", "\xed\xb2\x80", "\xf4\x90\x80\x80", "\xe0\x80"}) {
    EXPECT_EQ(Narrow(Widen(bytes)), bytes);
  }
}

TEST(TextTest, NarrowOfUnitsAboveAsciiUsesTheirUtf8Form) {
  const std::u16string cases[] = {u"\u0080", u"x\u00e9", std::u16string(64, u'z') + u"\u20ac",
                                  u"\xdc80"};
  for (const std::u16string& text : cases) {
    EXPECT_EQ(Narrow(text), platform::Utf16ToBytesLenient(text));
  }
  EXPECT_EQ(Narrow(u"\u00e9"), "\xc3\xa9");
  EXPECT_EQ(Narrow(u"\xdc80"), "\x80");  // a lone low surrogate gives back its byte
}

TEST(TextTest, CodePagesDecodeToTheFirstNulAndEncodeWithoutIt) {
  std::u16string out;
  ASSERT_TRUE(DecodeText("abc\0def", 7, CP_NARROW, &out));
  EXPECT_EQ(out, u"abc");
  const char16_t wide[] = u"ab\0c";
  ASSERT_TRUE(DecodeText(wide, sizeof(wide), CP_UNICODE, &out));
  EXPECT_EQ(out, u"ab");
  std::string bytes;
  ASSERT_TRUE(EncodeText(u"ab\u00e9", CP_NARROW, &bytes));
  EXPECT_EQ(bytes, "ab\xc3\xa9");
  EXPECT_FALSE(EncodeText(u"ab", 437, &bytes));
}

}  // namespace
}  // namespace hv::kernel
