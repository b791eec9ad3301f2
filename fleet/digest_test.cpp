#include "fleet/digest.h"

#include <gtest/gtest.h>

namespace hv::fleet {
namespace {

TEST(DigestTest, TextFormsGoBothWays) {
  // Every padding case of base64, and bytes that are not text.
  const struct {
    std::string bytes, base64;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Of(c.bytes), c.base64);
    EXPECT_EQ(FromBase64(c.base64), c.bytes) << c.base64;
  }
  EXPECT_EQ(FromBase64("Zm9v!"), "");
  EXPECT_EQ(FromHex(Hex(std::string("\x00\x9f\xff", 3))), std::string("\x00\x9f\xff", 3));
  EXPECT_EQ(FromHex("abc"), "");
  EXPECT_EQ(FromHex("zz"), "");
  // Known digests, fed in one piece or in several.
  EXPECT_EQ(Hex(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  Digest d(Digest::Kind::kSha256);
  d.Add("ab");
  d.Add("c");
  EXPECT_EQ(Hex(d.Finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(d.Finish()), Hex(Sha256("")));  // it starts again
}

}  // namespace
}  // namespace hv::fleet
