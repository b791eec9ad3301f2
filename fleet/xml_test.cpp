/*
 * Checks ParseXml from both sides: one document is read back through Child, ChildText and
 * Children, then a table of broken ones must each give no root and a non-empty error. The tests
 * share no state.
 */
#include "fleet/xml.h"

#include <gtest/gtest.h>

namespace hv::fleet {
namespace {

TEST(XmlTest, ReadsElementsTextEntitiesAndCdata) {
  std::string error;
  // The text opens with a UTF-8 byte order mark, which has to be passed over before the
  // declaration.
  std::optional<XmlElement> root = ParseXml(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- answer -->\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><Contents><Key>a &amp; b &lt;&gt;&quot;&apos; &#x20AC;&#65;</Key></Contents>"
      "<Contents><Key><![CDATA[<raw> & ]]>tail</Key><Empty/><Empty a='1' b=\"2\" /></Contents>"
      "</ListBucketResult>\n",
      &error);
  ASSERT_TRUE(root) << error;
  EXPECT_EQ(root->name, "ListBucketResult");
  EXPECT_EQ(root->ChildText("Name"), "b");
  std::vector<const XmlElement*> contents = root->Children("Contents");
  ASSERT_EQ(contents.size(), 2u);
  // Reference x20AC becomes the UTF-8 bytes E2 82 AC, and 65 becomes A. The literal is split
  // because a hex escape swallows every hex digit after it, the A included.
  EXPECT_EQ(contents[0]->ChildText("Key"),
            "a & b <>\"' \xE2\x82\xAC"
            "A");
  EXPECT_EQ(contents[1]->ChildText("Key"), "<raw> & tail");
  EXPECT_EQ(contents[1]->Children("Empty").size(), 2u);
  EXPECT_EQ(root->Child("Missing"), nullptr);
  EXPECT_EQ(root->ChildText("Missing"), "");
}

TEST(XmlTest, RefusesMalformedDocuments) {
  // The tags balance, so the 100 levels are the one reason to refuse.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  // The numeric references include zero, a surrogate (D800) and one past the last code point
  // (110000).
  const char* cases[] = {
      "",
      "   ",
      "text",
      "<a>",
      "<a></b>",
      "<a><b></a></b>",
      "<a>x</a><b/>",
      "<a>x</a>trailing",
      "<a>&unknown;</a>",
      "<a>&amp</a>",
      "<a>&#0;</a>",
      "<a>&#xD800;</a>",
      "<a>&#x110000;</a>",
      "<a>&#xZZ;</a>",
      "<a>&#;</a>",
      "<a>x < y</a>",
      "<a b=1/>",
      "<a b=\"1/>",
      "<a b=\"<\"/>",
      "<a b/>",
      "<a b=\"1\"c=\"2\"/>",
      "<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>",
      "<a><!ENTITY e \"x\"></a>",
      "<a><![CDATA[open</a>",
      "<a><!-- open</a>",
      "<a>]]></a>",
      "<1a/>",
      "<a></a ",
      "<",
      "<?xml version=\"1.0\"",
  };
  for (const char* doc : cases) {
    std::string error;
    EXPECT_FALSE(ParseXml(doc, &error)) << doc;
    EXPECT_FALSE(error.empty()) << doc;
  }
  EXPECT_FALSE(ParseXml(deep));
  // Any prefix of a good document is refused, none read half.
  std::string good = "<R><K>v &amp; w</K><L><M/></L></R>";
  // The whole text must parse first, or the refusals below would prove nothing about the cut.
  ASSERT_TRUE(ParseXml(good));
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(ParseXml(good.substr(0, n))) << n;
}

}  // namespace
}  // namespace hv::fleet
