// Lossless conversion of file-name bytes to UTF-16 and back.
#include "platform/utf.h"

#include <gtest/gtest.h>

namespace hv::platform {
namespace {

TEST(UtfTest, AnyByteStringComesBackUnchanged) {
  struct Case {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"plain.txt", u"plain.txt"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},                // a pair of surrogates
      {"a\xFFz", u"a\xDCFFz"},                            // a byte that never starts UTF-8
      {"\xC3", u"\xDCC3"},                                // a sequence cut short
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},            // an encoded surrogate is not UTF-8
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                      // an overlong form
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BytesToUtf16(c.bytes), c.text) << c.bytes;
    std::string back;
    ASSERT_TRUE(Utf16ToBytes(c.text, &back)) << c.bytes;
    EXPECT_EQ(back, c.bytes);
  }
}

TEST(UtfTest, TextWithoutAByteFormIsRefused) {
  for (const std::u16string& text : {std::u16string(u"a\xD800"), std::u16string(u"\xDC00x"),
                                     std::u16string(u"\xDC7F"), std::u16string(u"\xDE00\xD800"),
                                     // escaped bytes that would spell the valid UTF-8 of "é"
                                     std::u16string(u"\xDCC3\xDCA9")}) {
    std::string out;
    EXPECT_FALSE(Utf16ToBytes(text, &out)) << text.size();
  }
}

}  // namespace
}  // namespace hv::platform
