/*
 * Checks the S3 protocol text against literal strings, with no store or connection: encoding,
 * times, error documents, the page and id parsers, and the bodies sent. Well-formed text is
 * compared with exact results, and the parsers are also given malformed text that they must refuse
 * by returning false. The tests share no state, though inside a test the output variables are
 * reused from one call to the next.
 */
#include "fleet/s3_protocol.h"

#include <gtest/gtest.h>

namespace hv::fleet {
namespace {

// The path and query columns differ just in the rows that hold a '/', which is kept in a path and
// becomes %2F in a query. The non-ASCII row shows that encoding goes byte by byte: C3 BC becomes
// %C3%BC.
TEST(S3ProtocolTest, KeysAndQueryValuesAreEncodedAsSigned) {
  struct Case {
    // These are std::string and not char pointers, so that the row with a zero byte keeps its full
    // length of 5; a pointer would end at the zero.
    std::string in, path, query;
  } cases[] = {
      {"plain/key.zrq", "plain/key.zrq", "plain%2Fkey.zrq"},
      {"with space", "with%20space", "with%20space"},
      {"a+b", "a%2Bb", "a%2Bb"},
      {"50%", "50%25", "50%25"},
      {"~-._", "~-._", "~-._"},
      {"q?x=1&y#z", "q%3Fx%3D1%26y%23z", "q%3Fx%3D1%26y%23z"},
      {"\xC3\xBC/\xE6\x96\x87", "%C3%BC/%E6%96%87", "%C3%BC%2F%E6%96%87"},
      {"*'()!$,;:@", "%2A%27%28%29%21%24%2C%3B%3A%40", "%2A%27%28%29%21%24%2C%3B%3A%40"},
      {std::string("nul\0x", 5), "nul%00x", "nul%00x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UriEncode(c.in, true), c.path) << c.in;
    EXPECT_EQ(UriEncode(c.in, false), c.query) << c.in;
  }
}

TEST(S3ProtocolTest, TimesInAndOut) {
  EXPECT_EQ(FormatIso8601(0), "1970-01-01T00:00:00Z");
  // 20812 days of 86400 seconds make 1798156800, and 20 minutes 42 seconds add 1242, which gives
  // 1798158042.
  EXPECT_EQ(FormatIso8601(1798158042), "2026-12-25T00:20:42Z");
  int64_t t = -1;
  ASSERT_TRUE(ParseIso8601("2026-12-25T00:20:42.924Z", &t));
  EXPECT_EQ(t, 1798158042);
  // A leap day must survive the trip through seconds and back.
  ASSERT_TRUE(ParseIso8601("2024-02-29T23:59:59Z", &t));
  EXPECT_EQ(FormatIso8601(t), "2024-02-29T23:59:59Z");
  // Past the empty text, these rows lack the time, lack the Z, have month 13, a point without
  // digits, a character after the Z, a space for the T, and hour 24.
  for (const char* bad :
       {"", "2026-12-25", "2026-12-25T00:20:42", "2026-13-25T00:20:42Z", "2026-12-25T00:20:42.Z",
        "2026-12-25T00:20:42Zx", "2026-12-25 00:20:42Z", "2026-12-25T24:00:00Z"}) {
    EXPECT_FALSE(ParseIso8601(bad, &t)) << bad;
  }
  ASSERT_TRUE(ParseHttpDate("Fri, 25 Dec 2026 00:20:42 GMT", &t));
  EXPECT_EQ(t, 1798158042);
  // The zone has to be GMT: leaving it out or writing UTC is refused, as is an unknown month name.
  for (const char* bad : {"", "Fri, 25 Dec 2026 00:20:42", "Fri, 25 Foo 2026 00:20:42 GMT",
                          "Fri, 25 Dec 2026 00:20:42 UTC"}) {
    EXPECT_FALSE(ParseHttpDate(bad, &t)) << bad;
  }
}

TEST(S3ProtocolTest, ErrorsCarryTheStoresCodeAndOneLineOfMessage) {
  // The line break inside the message comes out as a space, so an error stays on one line in a
  // log.
  StoreError e = ErrorOfAnswer(
      403,
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Access\nDenied</Message>"
      "<RequestId>tx1</RequestId></Error>");
  EXPECT_EQ(e.http_status, 403);
  EXPECT_EQ(e.code, "AccessDenied");
  EXPECT_EQ(e.message, "Access Denied");
  e = ErrorOfAnswer(502, "<html>bad gateway</html>");
  EXPECT_EQ(e.code, "");
  EXPECT_EQ(e.message, "HTTP status 502");
  // A document cut off inside its code must give no code at all, not the half word "Internal",
  // since callers decide by comparing codes.
  e = ErrorOfAnswer(500, "<Error><Code>Internal");
  EXPECT_EQ(e.code, "");
}

TEST(S3ProtocolTest, ListingPages) {
  ListPage page;
  std::string error;
  ASSERT_TRUE(ParseListObjectsPage(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>tok&amp;1"
      "</NextContinuationToken><Contents><Key>h/a b</Key><Size>12</Size><ETag>&quot;abc&quot;"
      "</ETag><LastModified>2026-12-25T00:20:42.000Z</LastModified></Contents>"
      "<CommonPrefixes><Prefix>h/x/</Prefix></CommonPrefixes></ListBucketResult>",
      &page, &error))
      << error;
  // The page holds one object and one prefix. Entities are decoded in the etag and the token, and
  // the etag also loses its quotes.
  ASSERT_EQ(page.objects.size(), 1u);
  EXPECT_EQ(page.objects[0].key, "h/a b");
  EXPECT_EQ(page.objects[0].size, 12u);
  EXPECT_EQ(page.objects[0].etag, "abc");
  EXPECT_EQ(page.objects[0].last_modified, 1798158042);
  EXPECT_EQ(page.prefixes, std::vector<std::string>{"h/x/"});
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_token, "tok&1");

  // In order: a wrong root, a boolean that is neither true nor false, a truncated page without a
  // token to go on with, an object without a key, a negative size, a size with a trailing letter,
  // an unreadable time, and a document that ends early.
  for (const char* bad : {
           "<Other/>",
           "<ListBucketResult><IsTruncated>maybe</IsTruncated></ListBucketResult>",
           "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
           "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
           "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>",
           "<ListBucketResult><Contents><Key>k</Key><Size>1x</Size></Contents></ListBucketResult>",
           "<ListBucketResult><Contents><Key>k</Key><Size>1</Size><LastModified>yesterday"
           "</LastModified></Contents></ListBucketResult>",
           "<ListBucketResult><Contents><Key>k</Key>",
       }) {
    EXPECT_FALSE(ParseListObjectsPage(bad, &page, &error)) << bad;
  }
}

TEST(S3ProtocolTest, PartsUploadsAndUploadIds) {
  PartsPage parts;
  std::string error;
  ASSERT_TRUE(ParsePartsPage(
      "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>2"
      "</NextPartNumberMarker><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag><Size>5242880"
      "</Size></Part><Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag><Size>7</Size></Part>"
      "</ListPartsResult>",
      &parts, &error))
      << error;
  ASSERT_EQ(parts.parts.size(), 2u);
  EXPECT_EQ(parts.parts[1].number, 2);
  EXPECT_EQ(parts.parts[1].etag, "e2");
  EXPECT_EQ(parts.parts[0].size, 5242880u);
  EXPECT_EQ(parts.next_marker, "2");
  // Part numbers start at 1, so 0 is refused.
  EXPECT_FALSE(
      ParsePartsPage("<ListPartsResult><Part><PartNumber>0</PartNumber><Size>1</Size>"
                     "</Part></ListPartsResult>",
                     &parts, &error));
  // A truncated page without a marker would leave the caller nowhere to continue from.
  EXPECT_FALSE(
      ParsePartsPage("<ListPartsResult><IsTruncated>true</IsTruncated>"
                     "</ListPartsResult>",
                     &parts, &error));

  UploadsPage uploads;
  ASSERT_TRUE(ParseUploadsPage(
      "<ListMultipartUploadsResult><Upload><Key>k1</Key><UploadId>u1</UploadId></Upload>"
      "<Upload><Key>k2</Key><UploadId>u2</UploadId></Upload></ListMultipartUploadsResult>",
      &uploads, &error));
  EXPECT_EQ(uploads.uploads,
            (std::vector<std::pair<std::string, std::string>>{{"k1", "u1"}, {"k2", "u2"}}));
  // A missing IsTruncated means that this is the last page.
  EXPECT_FALSE(uploads.truncated);
  // An upload without its id could be neither completed nor aborted, so the whole page is refused.
  EXPECT_FALSE(
      ParseUploadsPage("<ListMultipartUploadsResult><Upload><Key>k1</Key></Upload>"
                       "</ListMultipartUploadsResult>",
                       &uploads, &error));

  std::string id;
  ASSERT_TRUE(
      ParseUploadId("<InitiateMultipartUploadResult><Bucket>b</Bucket><UploadId>2~x"
                    "</UploadId></InitiateMultipartUploadResult>",
                    &id, &error));
  EXPECT_EQ(id, "2~x");
  EXPECT_FALSE(ParseUploadId("<InitiateMultipartUploadResult/>", &id, &error));

  bool enabled = false;
  ASSERT_TRUE(ParseObjectLockEnabled(
      "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled>"
      "</ObjectLockConfiguration>",
      &enabled, &error));
  EXPECT_TRUE(enabled);
}

TEST(S3ProtocolTest, ACompletionThatFailsInsideA200IsAnError) {
  std::string etag, error;
  std::optional<StoreError> failed;
  ASSERT_TRUE(ParseCompleteResult(
      "<CompleteMultipartUploadResult><ETag>\"abc-2\"</ETag></CompleteMultipartUploadResult>",
      &etag, &failed, &error));
  EXPECT_FALSE(failed);
  EXPECT_EQ(etag, "abc-2");
  // The answer is well formed, so the call returns true although the completion failed; callers
  // must look at failed too. Being retryable, this code makes S3Store::CompleteUpload try again.
  ASSERT_TRUE(
      ParseCompleteResult("<Error><Code>InternalError</Code><Message>try again</Message></Error>",
                          &etag, &failed, &error));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, "InternalError");
  EXPECT_TRUE(failed->retryable);
  // A cut-off result and an unknown root are neither success nor a store's error, so the call
  // itself returns false.
  EXPECT_FALSE(ParseCompleteResult("<CompleteMultipartUploadResult>", &etag, &failed, &error));
  EXPECT_FALSE(ParseCompleteResult("<Other/>", &etag, &failed, &error));
}

TEST(S3ProtocolTest, BodiesSentToTheStore) {
  // The etags are held without quotes and get them back here. The part sizes, 5 and 6, are not
  // sent.
  EXPECT_EQ(CompleteUploadBody({{1, "e1", 5}, {2, "e2", 6}}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part></CompleteMultipartUpload>");
  std::string body = RetentionBody({Retention::Mode::kGovernance, 1798158042});
  EXPECT_NE(body.find("<Mode>GOVERNANCE</Mode>"), std::string::npos);
  EXPECT_NE(body.find("<RetainUntilDate>2026-12-25T00:20:42Z</RetainUntilDate>"),
            std::string::npos);
  Retention::Mode m;
  ASSERT_TRUE(ParseRetentionMode("COMPLIANCE", &m));
  EXPECT_EQ(m, Retention::Mode::kCompliance);
  // Mode names are matched with their case.
  EXPECT_FALSE(ParseRetentionMode("compliance", &m));
}

}  // namespace
}  // namespace hv::fleet
