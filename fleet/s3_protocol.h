// The text of the S3 protocol, apart from any connection: how keys and query values are
// written in a URL, the times S3 writes, the XML bodies a store sends (errors, listings,
// upload ids, Object Lock settings) and those it is sent (the parts of an upload to
// complete, a retention). A malformed answer is refused, never half read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/object_store.h"

namespace hv::fleet {

// Percent-encodes s as S3 signs it: the unreserved characters A-Z a-z 0-9 - . _ ~ as they
// are, '/' too when keep_slash (an object key in a path), every other byte as %XX (upper
// case), so a space is %20 and '+' is %2B.
std::string UriEncode(std::string_view s, bool keep_slash);

// "2026-12-25T00:40:42Z" and back; the parse takes fractions of a second ("…42.924Z") and
// drops them. false for anything else.
std::string FormatIso8601(int64_t seconds);
bool ParseIso8601(std::string_view text, int64_t* seconds);
// An HTTP date ("Fri, 25 Dec 2026 00:40:42 GMT") as seconds since the epoch.
bool ParseHttpDate(std::string_view text, int64_t* seconds);

// An etag without its quotes.
std::string Unquote(std::string_view etag);

// The error of an answer with http_status and body (an S3 <Error> document, or anything
// else: then the code is empty and the message names the status). Not redacted.
StoreError ErrorOfAnswer(int http_status, std::string_view body);

// One page of ListObjectsV2.
struct ListPage {
  std::vector<ObjectInfo> objects;
  std::vector<std::string> prefixes;
  bool truncated = false;
  std::string next_token;  // NextContinuationToken when truncated
};
bool ParseListObjectsPage(std::string_view xml, ListPage* page, std::string* error);

// One page of ListParts.
struct PartsPage {
  std::vector<UploadedPart> parts;
  bool truncated = false;
  std::string next_marker;  // NextPartNumberMarker when truncated
};
bool ParsePartsPage(std::string_view xml, PartsPage* page, std::string* error);

// One page of ListMultipartUploads.
struct UploadsPage {
  std::vector<std::pair<std::string, std::string>> uploads;  // key, upload id
  bool truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
};
bool ParseUploadsPage(std::string_view xml, UploadsPage* page, std::string* error);

// The UploadId of an InitiateMultipartUploadResult.
bool ParseUploadId(std::string_view xml, std::string* upload_id, std::string* error);
// Whether an ObjectLockConfiguration says ObjectLockEnabled = Enabled.
bool ParseObjectLockEnabled(std::string_view xml, bool* enabled, std::string* error);
// A CompleteMultipartUploadResult's ETag, or the <Error> a store may send with status 200
// (then *failed holds it and the call returns true).
bool ParseCompleteResult(std::string_view xml, std::string* etag, std::optional<StoreError>* failed,
                         std::string* error);

// The body of CompleteMultipartUpload for parts (in the order given).
std::string CompleteUploadBody(const std::vector<UploadedPart>& parts);
// The body of PutObjectRetention.
std::string RetentionBody(const Retention& retention);
// "GOVERNANCE" or "COMPLIANCE", and back (false for anything else).
std::string_view RetentionModeName(Retention::Mode mode);
bool ParseRetentionMode(std::string_view text, Retention::Mode* mode);

}  // namespace hv::fleet
